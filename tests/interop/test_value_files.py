"""Large values kept in value files beside the bins, end to end.

A work area named by an absolute "workarea" and then moved keeps serving
its large values (the records name value files relative to the bins
folder). A value file cut short is reported by "-schema" (status 1), and a
server on that work area still serves the entry, without that value, and
names the file in its log. A server killed with SIGKILL the moment an add
with large values is acknowledged, many times over, serves every one of
those values whole after the restart.
"""
import os
import re
import shutil
import signal
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402

BASE = "dc=example,dc=com"
DN = "cn=big," + BASE
PHOTO = bytes((i * 131 + 17) % 256 for i in range(40 * 1024))
NOTE = ("n" * 3000).encode()
KILL_CHAINS = 8  # work areas killed side by side
KILL_ROUNDS = 3  # kills on each


def round_values(chain, number):
    """A photo and a note of their own for each round, so a value file of
    another round (or a cut one) cannot pass for this round's."""
    seed = chain * KILL_ROUNDS + number
    photo = bytes((i * 131 + 17 * seed + (i >> 8)) % 256 for i in range(40 * 1024 + seed * 97))
    note = ("round %d " % seed).encode() * 400
    return photo, note


class ValueFilesTest(harness.KestruneTestCase):
    def make(self):
        work = self.make_work(settings={"base_dn": BASE, "log_size": "50000000"},
                              user_lines=["cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE],
                              modules=[("ldap", "3600 100 LDAP")])
        self.point_at(work, work.path)
        return work

    @staticmethod
    def point_at(work, path):
        """The settings name the work area by its absolute path."""
        ini = work.file("kestrune.ini")
        with open(ini) as f:
            text = f.read()
        with open(ini, "w") as f:
            f.write(re.sub(r"(?m)^workarea .*$", "workarea " + path, text))

    def connect(self, work):
        connection = ldap.initialize("ldap://127.0.0.1:%d" % work.ports["ldap"])
        connection.simple_bind_s("cn=admin," + BASE, "adminpw")
        self.addCleanup(connection.unbind_s)
        return connection

    def store_big_entry(self, work):
        server = self.start_server(work)
        self.connect(work).add_s(DN, [("objectClass", [b"inetOrgPerson"]), ("cn", [b"big"]), ("sn", [b"b"]),
                                      ("jpegPhoto", [PHOTO]), ("description", [NOTE])])
        self.assertEqual(server.stop(), 0)

    def read_big_entry(self, work):
        found = self.connect(work).search_s(DN, ldap.SCOPE_BASE, "(objectClass=*)", ["jpegPhoto", "description", "sn"])
        return found[0][1]

    @staticmethod
    def value_files(work):
        return [os.path.join(folder, name) for folder, _, names in os.walk(work.file("bins"))
                for name in names if name.endswith(".value")]

    def test_moved_work_area_serves_its_large_values(self):
        work = self.make()
        self.store_big_entry(work)
        self.assertEqual(len(self.value_files(work)), 2)
        moved = work.path + "-moved"
        shutil.copytree(work.path, moved)
        self.addCleanup(shutil.rmtree, moved, True)
        shutil.rmtree(work.file("bins"))  # nothing may still be read from the old place
        work.path = moved
        self.point_at(work, moved)
        os.remove(work.file("log", "kestrune.log"))
        self.start_server(work)
        entry = self.read_big_entry(work)
        self.assertEqual(entry["jpegPhoto"], [PHOTO])
        self.assertEqual(entry["description"], [NOTE])
        for path in self.value_files(work):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)

    def test_value_file_cut_short_is_reported_and_left_out(self):
        work = self.make()
        self.store_big_entry(work)
        photo = [path for path in self.value_files(work) if "jpegPhoto" in path][0]
        with open(photo, "r+b") as f:
            f.truncate(1000)
        checked = self.run_binary(["-path", ".", "-schema"], cwd=work.path, timeout=60)
        self.assertEqual(checked.returncode, 1, checked.stdout)
        with open(work.file("schema.log"), "rb") as f:
            report = f.read().decode("latin-1")
        self.assertIn("*** Value File Damaged - " + DN, report)
        os.remove(work.file("log", "kestrune.log"))
        self.start_server(work)
        entry = self.read_big_entry(work)
        self.assertNotIn("jpegPhoto", entry)
        self.assertEqual(entry["description"], [NOTE])
        self.assertEqual(entry["sn"], [b"b"])
        self.assertIn(os.path.basename(photo), work.log_text())

    def kill_after_each_add(self, work, chain, faults):
        """Rounds on one work area: check the entries of the earlier rounds,
        add this round's, SIGKILL the server the moment the add is
        acknowledged, start it again."""
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        server = self.start_server(work)
        for number in range(KILL_ROUNDS):
            connection = ldap.initialize(url)
            connection.simple_bind_s("cn=admin," + BASE, "adminpw")
            for earlier in range(number):
                photo, note = round_values(chain, earlier)
                found = connection.search_s("cn=r%d,%s" % (earlier, BASE), ldap.SCOPE_BASE, "(objectClass=*)",
                                            ["jpegPhoto", "description"])
                if found[0][1].get("jpegPhoto") != [photo] or found[0][1].get("description") != [note]:
                    faults.append("work area %d round %d: values of round %d not whole" % (chain, number, earlier))
            photo, note = round_values(chain, number)
            connection.add_s("cn=r%d,%s" % (number, BASE),
                             [("objectClass", [b"inetOrgPerson"]), ("cn", [b"r%d" % number]), ("sn", [b"r"]),
                              ("jpegPhoto", [photo]), ("description", [note])])
            server.process.send_signal(signal.SIGKILL)
            server.process.wait()
            server.stop()
            os.remove(work.file("log", "kestrune.log"))
            server = self.start_server(work)
        server.stop()

    def test_large_values_whole_after_sigkill_right_after_the_add(self):
        # Every start pauses a few seconds before it serves, so the kills run
        # on several work areas at once.
        works = [self.make() for _ in range(KILL_CHAINS)]
        faults = []
        errors = []

        def run(chain):
            try:
                self.kill_after_each_add(works[chain], chain, faults)
            except Exception as error:  # reported below, on the test's own thread
                errors.append("work area %d: %r" % (chain, error))

        threads = [threading.Thread(target=run, args=(chain,)) for chain in range(KILL_CHAINS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=300)
        self.assertEqual(errors, [])
        self.assertEqual(faults, [])
        for work in works:
            checked = self.run_binary(["-path", ".", "-schema"], cwd=work.path, timeout=60)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertEqual(len(self.value_files(work)), 2 * KILL_ROUNDS)
            for path in self.value_files(work):
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)

if __name__ == "__main__":
    unittest.main()
