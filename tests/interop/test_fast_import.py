"""-fastimport on a stopped work area: the bench LDIF (with the edge cases
of the LDIF import test) gives the same directory as ldapadd into a running
server; a damaged file is refused with its line number and no bin changes
(unless -force); a running server's work area is refused."""

import glob
import hashlib
import os
import subprocess
import sys
import time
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

        # A pid file naming a live process is a server holding the work area.
        holder = subprocess.Popen(["sleep", "60"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        with open(work.file("kestrune.pid"), "w") as f:
            f.write("%d\n" % holder.pid)
        before = bins_digest(work)
        refused = self.fastimport(work, "bad.ldif", damaged, "-force")
        self.assertNotEqual(refused.returncode, 0, refused.stdout[-2000:])
        self.assertIn("A running server holds the work area", refused.stdout)
        self.assertEqual(bins_digest(work), before)

    def test_fast_import_while_the_server_runs_is_refused(self):
        work = self.work()
        server = self.start_server(work)
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        # The log of the first start already says it listens: wait for answers.
        deadline = time.monotonic() + 60
        while subprocess.run(["/usr/bin/ldapsearch", "-x", "-H", url, "-b", BASE, "-s", "base", "1.1"],
                             capture_output=True, timeout=30).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the server does not answer")
            time.sleep(0.2)
        before = bins_digest(work)
        good = "dn: ou=late,%s\nobjectClass: organizationalUnit\nou: late\n" % BASE
        refused = self.fastimport(work, "late.ldif", good, "-force")
        self.assertNotEqual(refused.returncode, 0, refused.stdout[-2000:])
        self.assertIn("A running server holds the work area", refused.stdout)
        self.assertNotIn("Phase 2", refused.stdout)
        self.assertEqual(bins_digest(work), before)
        self.assertIsNone(server.process.poll())
        self.assertEqual(open(work.file("kestrune.pid")).read().strip(), str(server.process.pid))
        found = subprocess.run(["/usr/bin/ldapsearch", "-x", "-LLL", "-H", url, "-b", BASE, "-s", "one", "1.1"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertNotIn("ou=late", found.stdout)

    def test_a_server_does_not_start_while_a_fast_import_holds_the_work_area(self):
        work = self.work()
        # The import reads its file from a pipe, so it waits with the work
        # area held until the test writes the records.
        os.mkfifo(work.file("slow.ldif"))
        importing = subprocess.Popen([harness.BINARY, "-path", ".", "-fastimport", "slow.ldif", "-yes", "-nostart"],
                                     cwd=work.path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(importing.kill)
        deadline = time.monotonic() + 30
        while not (os.path.exists(work.file("kestrune.pid")) and
                   open(work.file("kestrune.pid")).read().strip() == str(importing.pid)):
            self.assertLess(time.monotonic(), deadline, "the import does not hold the work area")
            time.sleep(0.05)
        started = self.run_binary(["-path", "."], cwd=work.path, timeout=60)
        self.assertNotEqual(started.returncode, 0)
        self.assertIn("not started", started.stdout + started.stderr)
        with open(work.file("slow.ldif"), "w") as f:
            f.write("dn: ou=late,%s\nobjectClass: organizationalUnit\nou: late\n" % BASE)
        output, _ = importing.communicate(timeout=120)
        self.assertEqual(importing.returncode, 0, output[-2000:])
        self.assertFalse(os.path.exists(work.file("kestrune.pid")))
        server = self.start_server(work)
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        deadline = time.monotonic() + 60
        while True:
            found = subprocess.run(["/usr/bin/ldapsearch", "-x", "-LLL", "-H", url, "-b", "ou=late," + BASE,
                                    "-s", "base", "1.1"], capture_output=True, text=True, timeout=30)
            if found.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(found.stdout.strip(), "dn: ou=late," + BASE)
        self.assertIsNone(server.process.poll())


if __name__ == "__main__":
    unittest.main()
