"""A full disk under the bins: writes answer 80 (other) with the reason, a
delete still works (it clears bytes the bin already has instead of writing
a new copy of it), and once room is made again everything goes on as before,
across a restart. The bins folder gets a small tmpfs of its own, so the test
needs the right to mount one and is skipped without it.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402

BASE = "dc=example,dc=com"
UNIT = "ou=people," + BASE


def person(name):
    return [("objectClass", [b"person"]), ("cn", [name.encode()]), ("sn", [b"s"]),
            ("description", [b"d" * 200])]


class DiskFullTest(harness.KestruneTestCase):
    def test_full_disk_answers_80_and_deletes_still_work(self):
        work = self.make_work(settings={"base_dn": BASE, "log_size": "50000000"},
                              user_lines=["cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE],
                              modules=[("ldap", "3600 100 LDAP")])
        bins = work.file("bins")
        os.makedirs(bins, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=400k", "tmpfs", bins], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small file system here: " + mounted.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", "-l", bins], capture_output=True)
        server = self.start_server(work)
        connection = ldap.initialize("ldap://127.0.0.1:%d" % work.ports["ldap"])
        connection.simple_bind_s("cn=admin," + BASE, "adminpw")
        connection.add_s(UNIT, [("objectClass", [b"organizationalUnit"]), ("ou", [b"people"])])
        for i in range(20):
            connection.add_s("cn=p%d,%s" % (i, UNIT), person("p%d" % i))

        filler = os.path.join(bins, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 1024)
            except OSError:
                pass

        refusals = [
            ("add", lambda: connection.add_s("cn=late," + UNIT, person("late"))),
            ("modify", lambda: connection.modify_s("cn=p1," + UNIT, [(ldap.MOD_REPLACE, "sn", [b"changed"])])),
        ]
        for what, change in refusals:
            with self.subTest(what):
                with self.assertRaises(ldap.OTHER) as refused:
                    change()
                self.assertIn("no space left in the work area", refused.exception.args[0].get("info", ""))

        connection.delete_s("cn=p2," + UNIT)
        os.remove(filler)
        connection.add_s("cn=late," + UNIT, person("late"))
        connection.unbind_s()

        self.assertEqual(server.stop(), 0)
        os.remove(work.file("log", "kestrune.log"))
        self.start_server(work)
        again = ldap.initialize("ldap://127.0.0.1:%d" % work.ports["ldap"])
        again.simple_bind_s("cn=admin," + BASE, "adminpw")
        found = {dn for dn, _ in again.search_s(UNIT, ldap.SCOPE_ONELEVEL, "(objectClass=*)", ["cn"])}
        expected = {"cn=p%d,%s" % (i, UNIT) for i in range(20) if i != 2} | {"cn=late," + UNIT}
        self.assertEqual(found, expected)
        sn = again.search_s("cn=p1," + UNIT, ldap.SCOPE_BASE, "(objectClass=*)", ["sn"])[0][1]["sn"]
        self.assertEqual(sn, [b"s"])
        again.unbind_s()


if __name__ == "__main__":
    unittest.main()
