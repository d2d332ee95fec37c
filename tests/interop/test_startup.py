"""Start-up of the real binary: one-shot options, serving, and the three
ways to stop it (exit file, SIGTERM, Ctrl-C), with the pid file rules."""
import os
import signal
import time
import unittest

from kestrune_harness import KestruneTestCase, LISTENING

# A manager line serves the accept loop with -run whatever else is built.
MANAGER_ONLY = [("manager", "3600 2 Manager 127.0.0.1")]


class OneShotOptions(KestruneTestCase):
    def test_version_needs_no_settings_and_exits_zero(self):
        empty = self.make_work()
        os.remove(empty.file("kestrune.ini"))
        for arg in ("-version", "-VERSION", "-versionx"):
            result = self.run_binary([arg], cwd=empty.path)
            self.assertEqual(result.returncode, 0, arg)
            lines = result.stdout.splitlines()
            self.assertEqual(lines[0], "Version: Kestrune v2.0e")
            self.assertEqual(lines[1], "System Build: 3")
            self.assertTrue(lines[2].startswith("Operating System: "), lines)
        self.assertFalse(os.path.exists(empty.file("init.log")))

    def test_usage(self):
        work = self.make_work()
        for arg in ("-h", "-?"):
            result = self.run_binary(["-path", ".", arg], cwd=work.path)
            self.assertEqual(result.returncode, 0)
            self.assertTrue(result.stdout.startswith("Welcome to Server v2.0e\n\nLayout: server -version\n"))
            self.assertIn(" -fastimport <file.ldiff>  | This will import the ldiff file\n", result.stdout)
        self.assertFalse(os.path.exists(work.file("kestrune.pid")))

    def test_path_without_value(self):
        result = self.run_binary(["-path"])
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "-path requires parameter 'path'\n")

    def test_missing_settings_file_fails(self):
        work = self.make_work()
        os.remove(work.file("kestrune.ini"))
        if os.path.exists("/etc/kestrune/kestrune.ini"):
            self.skipTest("a system settings file exists on this machine")
        result = self.run_binary(["-path", ".", "-run"], cwd=work.path)
        self.assertNotEqual(result.returncode, 0)
        with open(work.file("init.log")) as f:
            self.assertIn("Failed to locate default ini file", f.read())


class Serving(KestruneTestCase):
    def test_banner_exit_file_and_pid_file(self):
        work = self.make_work(modules=MANAGER_ONLY)
        server = self.start_server(work, ["-run"])
        log = work.log_text()
        self.assertIn("Kestrune v2.0e (Build 3) is running on ", log)
        self.assertIn("=" * 73, log)
        with open(work.file("kestrune.pid")) as f:
            self.assertEqual(f.read(), str(server.process.pid))
        open(work.file("kestrune.exit"), "w").close()
        self.assertEqual(server.wait(timeout=60), 0)
        log = work.log_text()
        self.assertIn("Exiting LDAP Server", log)
        self.assertIn("...Finished...", log)
        self.assertFalse(os.path.exists(work.file("kestrune.exit")))
        self.assertFalse(os.path.exists(work.file("kestrune.pid")))
        # The main thread is in the registry with its status, and the lock
        # table is dumped when the locks are freed and again at the end.
        self.assertRegex(log, r"Info: THREAD_LIST: \d+:\d+\s+- Kestrune - Main Thread - Starting\n")
        self.assertRegex(log, r"Info: THREAD_LIST: \d+:\d+\s+- Kestrune - Main Thread - Exiting\n")
        self.assertEqual(log.count("Info: MUTEX: Main Mutex  - Kestrune v2.0e (Build 3)"), 2)
        self.assertLess(log.index("MUTEX: Mutex Strings"), log.index("...Finished..."))

    def test_sigterm_and_ctrl_c_stop_cleanly(self):
        for number, message in ((signal.SIGTERM, "Detected Kill Signal... Closing server down please wait"),
                                (signal.SIGINT, "Detected control-break... Closing server down please wait")):
            work = self.make_work(modules=MANAGER_ONLY)
            server = self.start_server(work, ["-run"])
            server.process.send_signal(number)
            self.assertEqual(server.wait(timeout=30), 0)
            log = work.log_text()
            self.assertIn("Detected Signal '%d'" % number, log)
            self.assertIn(message, log)
            # The signal thread lists the threads at error level, and dumps
            # the locks: at debug level for Ctrl-C, at error level for SIGTERM.
            self.assertRegex(log, r"Error: THREAD_LIST: \d+:\d+\s+- Kestrune - Main Thread - ")
            if number == signal.SIGTERM:
                self.assertIn("Error: MUTEX: Main Mutex  - Kestrune v2.0e (Build 3)", log)
            self.assertIn("...Finished...", log)
            self.assertFalse(os.path.exists(work.file("kestrune.pid")))

    def test_socket_trace_opens_in_the_log_folder(self):
        work = self.make_work(modules=MANAGER_ONLY, settings={"debug_socket": "socket.trace"})
        with open(work.file("log", "socket.trace"), "w") as f:
            f.write("left from an earlier run\n")
        server = self.start_server(work, ["-run"])
        server.stop()
        with open(work.file("log", "socket.trace")) as f:
            self.assertNotIn("left from an earlier run", f.read())

    def test_stale_pid_file_is_replaced(self):
        work = self.make_work(modules=MANAGER_ONLY)
        with open(work.file("kestrune.pid"), "w") as f:
            f.write("2147483000")
        server = self.start_server(work, ["-run"])
        self.assertIn("Possible other Kestrune server running (PID=2147483000)", work.log_text())
        with open(work.file("kestrune.pid")) as f:
            self.assertEqual(f.read(), str(server.process.pid))
        server.stop()

    def test_live_pid_file_refused_without_force(self):
        work = self.make_work(modules=MANAGER_ONLY)
        with open(work.file("kestrune.pid"), "w") as f:
            f.write(str(os.getpid()))
        result = self.run_binary(["-path", ".", "-run"], cwd=work.path)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("To override enter: ", work.log_text())
        with open(work.file("kestrune.pid")) as f:
            self.assertEqual(f.read(), str(os.getpid()))
        server = self.start_server(work, ["-run", "-force"])
        with open(work.file("kestrune.pid")) as f:
            self.assertEqual(f.read(), str(server.process.pid))

    def test_no_ldap_module_without_run(self):
        work = self.make_work(modules=MANAGER_ONLY)
        result = self.run_binary(["-path", "."], cwd=work.path)
        self.assertEqual(result.returncode, 0)
        log = work.log_text()
        self.assertIn(LISTENING, log)
        self.assertIn("No LDAP server running", log)

    def test_settings_level_applies_and_debug_option_echoes(self):
        work = self.make_work(modules=MANAGER_ONLY, settings={"log_level": "debug"})
        server = self.start_server(work, ["-run"])
        server.stop()
        self.assertIn("Debug: ", work.log_text())
        self.assertNotIn("Debug: ", server.output)
        work2 = self.make_work(modules=MANAGER_ONLY)
        server2 = self.start_server(work2, ["-run", "-debug"])
        server2.stop()
        # Echoed lines leave out the day: they start with the time.
        self.assertRegex(server2.output, r"(?m)^\d\d:\d\d:\d\d \[.*\] Debug: ")


if __name__ == "__main__":
    unittest.main()
