"""-fastimport on a stopped work area: the bench LDIF (with the edge cases
of the LDIF import test) gives the same directory as ldapadd into a running
server; a damaged file is refused with its line number and no bin changes
(unless -force); a running server's work area is refused."""

import glob
import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402
from test_ldif_import import BASE, EDGE_CASES, USERS, dump, generated_ldif  # noqa: E402


def bins_digest(work):
    digest = hashlib.sha256()
    for path in sorted(glob.glob(work.file("bins", "**", "*.bin"), recursive=True)):
        with open(path, "rb") as f:
            digest.update(path.encode() + f.read())
    return digest.hexdigest()


class FastImportTest(harness.KestruneTestCase):
    def work(self):
        work = self.make_work(settings={"base_dn": BASE}, user_lines=USERS, modules=[("ldap", "3600 100 LDAP")])
        # A first start creates the store, then it is stopped.
        server = harness.Server(work)
        server.start()
        server.stop()
        return work

    def fastimport(self, work, name, text, *options):
        with open(work.file(name), "w") as f:
            f.write(text)
        return subprocess.run([harness.BINARY, "-path", ".", "-fastimport", name, "-yes", "-nostart"] + list(options),
                              cwd=work.path, capture_output=True, text=True, timeout=300)

    def test_fast_import_gives_the_directory_of_ldapadd(self):
        text = EDGE_CASES + "\n" + generated_ldif(300) + "\n"
        imported = self.work()
        ran = self.fastimport(imported, "people.ldif", text)
        self.assertEqual(ran.returncode, 0, ran.stdout[-3000:])
        for phase in ("Phase 2: Load and Verify Schema", "Databank and Schema are OK.", "Phase 3: Importing File",
                      "Phase 4: Verify Database Changes", "Phase 5: Write All bins out to disk"):
            self.assertIn(phase, ran.stdout)
        self.assertEqual(glob.glob(imported.file("bins", "**", "*.tmp"), recursive=True), [])

        added = self.make_work(settings={"base_dn": BASE}, user_lines=USERS, modules=[("ldap", "3600 100 LDAP")])
        self.start_server(added)
        url = "ldap://127.0.0.1:%d" % added.ports["ldap"]
        loaded = subprocess.run(["/usr/bin/ldapadd", "-x", "-c", "-H", url, "-D", "cn=admin," + BASE, "-w", "adminpw"],
                                input=text, capture_output=True, text=True, timeout=300)
        self.assertEqual(loaded.returncode, 0, loaded.stderr[-2000:])
        self.start_server(imported)
        self.assertEqual(dump("ldap://127.0.0.1:%d" % imported.ports["ldap"]), dump(url))

    def test_damaged_file_writes_nothing_unless_forced_and_a_running_server_is_refused(self):
        work = self.work()
        before = bins_digest(work)
        damaged = "dn: ou=good,%s\nobjectClass: organizationalUnit\nou: good\n\ndn: ou=bad,%s\nou:< file:///x\n" % (
            BASE, BASE)
        ran = self.fastimport(work, "bad.ldif", damaged)
        self.assertNotEqual(ran.returncode, 0)
        self.assertIn("line 6: values given by URL", ran.stdout)
        self.assertIn("Import Errors Located Database changes will not be saved", ran.stdout)
        self.assertEqual(bins_digest(work), before)

        forced = self.fastimport(work, "bad.ldif", damaged, "-force")
        self.assertEqual(forced.returncode, 0, forced.stdout[-2000:])
        self.assertNotEqual(bins_digest(work), before)

        # The running server may itself rewrite bins (its data manager), so
        # the proof that nothing was imported is that no phase ran.
        self.start_server(work)
        refused = self.fastimport(work, "bad.ldif", damaged, "-force")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("A running server holds the work area", refused.stdout)
        self.assertNotIn("Phase 2", refused.stdout)


if __name__ == "__main__":
    unittest.main()
