"""-emptydb on a work area the server has filled: "n" (or no answer) keeps
everything; -yes moves the bins and the schema index files into a dated
folder and the next start is empty; -nobackup deletes them; a running
server is stopped first and, without -nostart, started again."""

import glob
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

BASE = "dc=example,dc=com"
USERS = ["::*:SEARCH", "cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE]


class EmptyDatabaseTest(harness.KestruneTestCase):
    def filled_work(self):
        work = self.make_work(settings={"base_dn": BASE}, user_lines=USERS, modules=[("ldap", "3600 10 LDAP")])
        server = harness.Server(work)
        server.start(timeout=90)  # a loaded CI machine starts slowly
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        added = subprocess.run(["/usr/bin/ldapadd", "-x", "-H", url, "-D", "cn=admin," + BASE, "-w", "adminpw"],
                               input="dn: ou=kept,%s\nobjectClass: organizationalUnit\nou: kept\n" % BASE,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(added.returncode, 0, added.stderr)
        server.stop()
        return work

    def emptydb(self, work, *options, answer=None):
        return subprocess.run([harness.BINARY, "-path", ".", "-emptydb"] + list(options), cwd=work.path,
                              input=answer, capture_output=True, text=True, timeout=120)

    def entries(self, work):
        server = harness.Server(work)
        server.start(timeout=90)  # a loaded CI machine starts slowly
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        # The data manager makes a missing base entry just after the start.
        deadline = time.monotonic() + 30
        while True:
            found = subprocess.run(["/usr/bin/ldapsearch", "-x", "-LLL", "-H", url, "-b", BASE, "(objectClass=*)",
                                    "1.1"], capture_output=True, text=True, timeout=30)
            if found.returncode != 32 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        server.stop()
        return sorted(line for line in found.stdout.splitlines() if line.startswith("dn:"))

    def test_no_answer_changes_nothing_and_yes_keeps_a_backup(self):
        work = self.filled_work()
        bins = sorted(glob.glob(work.file("bins", "**", "*.bin"), recursive=True))
        self.assertTrue(bins)
        refused = self.emptydb(work, "-nostart", answer="n\n")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("Are you sure you want to empty the database", refused.stdout)
        self.assertEqual(sorted(glob.glob(work.file("bins", "**", "*.bin"), recursive=True)), bins)
        # The default answer is no; "q" aborts the run.
        for answer, said in (("\n", "[y/N] ?"), ("q\n", "Aborting Installation..")):
            kept = self.emptydb(work, "-nostart", answer=answer)
            self.assertNotEqual(kept.returncode, 0, answer)
            self.assertIn(said, kept.stdout)
            self.assertEqual(sorted(glob.glob(work.file("bins", "**", "*.bin"), recursive=True)), bins, answer)

        emptied = self.emptydb(work, "-yes", "-nostart")
        self.assertEqual(emptied.returncode, 0, emptied.stdout)
        self.assertIn("Phase 2. Removal of Complete Database.", emptied.stdout)
        self.assertFalse(os.path.exists(work.file("bins")))
        self.assertEqual(glob.glob(work.file("schema", "*.id*")), [])
        kept = glob.glob(work.file("emptied-*"))
        self.assertEqual(len(kept), 1)
        self.assertTrue(glob.glob(os.path.join(kept[0], "bins", "**", "*.bin"), recursive=True))
        self.assertTrue(glob.glob(os.path.join(kept[0], "schema", "*.idx")))
        self.assertEqual(self.entries(work), ["dn: " + BASE])

    def test_a_typed_yes_empties_without_the_option(self):
        work = self.filled_work()
        # An answer that is neither yes nor no asks again.
        emptied = self.emptydb(work, "-nostart", answer="maybe\ny\n")
        self.assertEqual(emptied.returncode, 0, emptied.stdout)
        self.assertEqual(emptied.stdout.count("[y/N] ?"), 2)
        self.assertIn("Phase 2. Removal of Complete Database.", emptied.stdout)
        self.assertFalse(os.path.exists(work.file("bins")))
        self.assertEqual(len(glob.glob(work.file("emptied-*"))), 1)
        self.assertEqual(self.entries(work), ["dn: " + BASE])

    def test_nobackup_deletes_and_a_running_server_is_stopped_and_started(self):
        work = self.filled_work()
        detached = harness.DetachedServer(work)
        self.addCleanup(detached.stop)
        started = subprocess.run([harness.BINARY, "-path", ".", "-start"], cwd=work.path, capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(started.returncode, 0, started.stdout)
        first_pid = detached.pid()
        self.assertTrue(harness.process_running(first_pid))
        emptied = self.emptydb(work, "-yes", "-nobackup")
        self.assertEqual(emptied.returncode, 0, emptied.stdout)
        self.assertFalse(harness.process_running(first_pid))  # stopped by the command
        self.assertIn("Phase 3: Restarting Server.", emptied.stdout)
        self.assertEqual(glob.glob(work.file("emptied-*")), [])
        self.assertNotEqual(detached.pid(), first_pid)
        detached.stop(timeout=60)
        self.assertEqual(self.entries(work), ["dn: " + BASE])


if __name__ == "__main__":
    unittest.main()
