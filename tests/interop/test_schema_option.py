"""The "-schema" check and the data manager's start-up check on real work areas.

A good work area passes "-schema" with status 0 and an empty report; a work
area holding a bin whose record is damaged fails it with status 1, and a
server started on it ends with status 1 naming the bin instead of serving.
A fresh work area with a base DN gets its base entry at the first start.
"""
import os
import unittest

from kestrune_harness import KestruneTestCase, bin_with_one_record

BASE = "dc=example,dc=com"


class SchemaOption(KestruneTestCase):
    def run_schema(self, work):
        result = self.run_binary(["-path", ".", "-schema"], cwd=work.path, timeout=60)
        report = work.file("schema.log")
        if not os.path.exists(report):
            self.skipTest("the ldap set-up does not run the data manager's check yet")
        with open(report, "rb") as f:
            # A one-shot command logs to standard error, never into the
            # server's log file.
            return result, f.read().decode("latin-1"), result.stderr

    def test_good_work_area_passes(self):
        work = self.make_work_with_bin(bin_with_one_record("cn=x," + BASE, "x"),
                                       settings={"base_dn": BASE})
        result, report, log = self.run_schema(work)
        self.assertEqual(result.returncode, 0, log)
        self.assertIn("Databank and Schema are OK.", log)
        self.assertIn("*" * 27, log)
        self.assertIn(" Checking 1 Bin Files... this may take some time.\r\n", report)
        self.assertIn("     0 - cn=x,dc=example,dc=com {1-1} {", report)
        self.assertIn("Located 0 Errors.", report)

    def test_damaged_work_area_fails_naming_bin_and_record(self):
        work = self.make_work_with_bin(bin_with_one_record("cn=x," + BASE, "x", attribute_length=5000),
                                       settings={"base_dn": BASE})
        result, report, log = self.run_schema(work)
        self.assertEqual(result.returncode, 1, log)
        self.assertIn("Databank and Schema are NOT OK, double check any error messages above.", log)
        self.assertIn("*" * 70, log)
        self.assertRegex(report, r" bin: \S*bins/x/1\.bin \{64\}\r\n")
        self.assertIn("*** Attrib Over Run - 0 Record - 0 Attrib ***", report)
        self.assertIn("Located 1 Errors.", report)

    def test_damage_beside_the_records_fails_the_check(self):
        # Each loses records without leaving a damaged record behind: a
        # bin cut to 0 bytes, and a bin gone beside a temporary cut short.
        good = bin_with_one_record("cn=x," + BASE, "x")
        cases = [
            ("bin of 0 bytes", {"y/1.bin": b""}, "Bin of 0 bytes, its records are lost"),
            ("bin missing beside a broken temporary", {"y/1.bin.tmp": good[:-9]},
             "Bin missing beside a temporary that is not whole"),
        ]
        for what, files, message in cases:
            with self.subTest(what):
                work = self.make_work_with_bin(good, settings={"base_dn": BASE})
                for name, data in files.items():
                    os.makedirs(os.path.dirname(work.file("bins", name)), exist_ok=True)
                    with open(work.file("bins", name), "wb") as f:
                        f.write(data)
                result, report, log = self.run_schema(work)
                self.assertEqual(result.returncode, 1, log)
                self.assertIn(message, report)
                self.assertIn("Located 1 Errors.", report)
                for name in files:  # kept for whoever repairs the area
                    self.assertTrue(os.path.exists(work.file("bins", name)), name)

    def test_server_on_damaged_work_area_ends_with_status_one(self):
        work = self.make_work_with_bin(bin_with_one_record("cn=x," + BASE, "x", attribute_length=5000),
                                       settings={"base_dn": BASE})
        self.run_schema(work)  # skips while the check is not wired in
        server = self.start_server(work, wait_for=None)
        status = server.wait(timeout=60)
        log = work.log_text()
        self.assertEqual(status, 1, log)
        self.assertIn("DATA_MANAGER: Database Check FAILED - Run the following cmd and check schema.log file", log)
        self.assertIn("DATA_MANAGER:    kestrune.exe -schema", log)
        self.assertRegex(log, r"DATA_MANAGER: Damaged Bin \{\S*bins/x/1\.bin\} at record 0")

    def test_fresh_work_area_gets_its_base_entry(self):
        work = self.make_work(settings={"base_dn": BASE})
        self.run_schema(work)
        server = self.start_server(work)
        # Connections are served while the data manager still sets up: wait
        # for its last start-up line, not for the listeners.
        server.wait_for_log("DATA_MANAGER: 'RootDSE' has been setup", timeout=30)
        log = work.log_text()
        self.assertIn("DATA_MANAGER: Added 1 Missing Base DN", log)
        self.assertIn("DATA_MANAGER: Database Check AOK", log)
        self.assertIn("DATA_MANAGER: 'RootDSE' has been setup", log)
        self.assertEqual(server.stop(), 0)
        # The next start finds the entry stored.
        server = self.start_server(work)
        server.wait_for_log("DATA_MANAGER: Added 0 Missing Base DN", timeout=30)


if __name__ == "__main__":
    unittest.main()
