"""Replication between real servers on loopback, each link through its own
proxy (replication_rig.py): adds, modifies, renames and deletes made on all
three servers reach the others; after every fault the servers converge on
the model of the acknowledged operations, and the checksum reports say
"CRC's ok."."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402
import replication_rig as rig  # noqa: E402

BASE = rig.BASE


def person(cn, ou="people"):
    return "cn=%s,ou=%s,%s" % (cn, ou, BASE)


class ThreeServers(harness.KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.rig = rig.Rig(["alpha", "beta", "gamma"])
        cls.addClassCleanup(cls.rig.close)
        cls.rig.start()
        if os.environ.get("RIG_TIMES"):
            print("started in %.1fs" % (time.monotonic() - started), file=sys.stderr)
        cls.model = rig.Model(cls.rig.nodes["alpha"].dump())
        cls.add("alpha", "ou=people," + BASE, [("objectClass", "organizationalUnit"), ("ou", "people")])
        cls.settle()

    @classmethod
    def add(cls, tag, dn, attributes):
        text = "dn: %s\n" % dn + "".join("%s: %s\n" % pair for pair in attributes)
        result = cls.rig.nodes[tag].ldap("ldapadd", text)
        assert result.returncode == 0, (tag, dn, result.stderr)
        cls.model.add(dn, attributes)

    @classmethod
    def settle(cls, timeout=60):
        dumps = cls.rig.converge(cls.model, timeout)
        if dumps is not None:
            raise AssertionError("no convergence: %r\nmodel %r\nlogs %s" % (
                dumps, cls.model.entries, {t: n.log_text()[-3000:] for t, n in cls.rig.nodes.items()}))

    def check_crc_ok(self, since):
        started = time.monotonic()
        bad = self.rig.crc_all_ok(since)
        if os.environ.get("RIG_TIMES"):
            print("crc ok in %.1fs" % (time.monotonic() - started), file=sys.stderr)
        if bad is not None:
            notes = {tag: [line for line in node.log_text().splitlines()
                           if "CRC" in line or "retrying" in line or "Failed" in line][-15:]
                     for tag, node in self.rig.nodes.items()}
            self.fail("crc logs %r\n%r" % (bad, notes))

    def add_person(self, tag, cn, sn="S"):
        self.add(tag, person(cn), [("objectClass", "person"), ("cn", cn), ("sn", sn)])

    def modify(self, tag, dn, name, value):
        text = "dn: %s\nchangetype: modify\nreplace: %s\n%s: %s\n" % (dn, name, name, value)
        result = self.rig.nodes[tag].ldap("ldapmodify", text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.model.replace(dn, name, [value])

    def delete(self, tag, dn):
        result = self.rig.nodes[tag].ldap("ldapdelete", dn + "\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.model.delete(dn)

    def rename(self, tag, cn, new_cn):
        text = "dn: %s\nchangetype: modrdn\nnewrdn: cn=%s\ndeleteoldrdn: 1\n" % (person(cn), new_cn)
        result = self.rig.nodes[tag].ldap("ldapmodify", text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.model.rename(person(cn), "cn=" + new_cn, "cn", cn, new_cn)

    def check_converged(self):
        started = time.monotonic()
        self.settle()
        if os.environ.get("RIG_TIMES"):
            print("converged in %.1fs" % (time.monotonic() - started), file=sys.stderr)

    def test_steady_state_all_operations_on_all_servers(self):
        for tag in self.rig.nodes:
            for i in range(3):
                self.add_person(tag, "%s-%d" % (tag, i))
        self.check_converged()
        self.modify("alpha", person("beta-0"), "sn", "changed on alpha")
        self.modify("beta", person("gamma-0"), "sn", "changed on beta")
        self.modify("gamma", person("alpha-0"), "sn", "changed on gamma")
        self.rename("beta", "alpha-1", "alpha-1-renamed")
        self.rename("gamma", "beta-1", "beta-1-renamed")
        self.delete("alpha", person("gamma-2"))
        self.delete("gamma", person("beta-2"))
        started = time.time()
        self.check_converged()
        self.check_crc_ok(started)
        for tag, node in self.rig.nodes.items():
            self.assertTrue(os.path.exists(node.work.file("log", "rep-%s.log" % ("beta" if tag != "beta" else "alpha"))))


if __name__ == "__main__":
    unittest.main()
