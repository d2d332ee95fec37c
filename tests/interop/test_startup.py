"""Start-up of the real binary: one-shot options, serving, and the three
ways to stop it (exit file, SIGTERM, Ctrl-C), with the pid file rules."""
import os
import shutil
import signal
import subprocess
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

    def test_usage_needs_no_settings(self):
        work = self.make_work()
        empty = self.make_work()
        os.remove(empty.file("kestrune.ini"))
        for arg, folder, path in (("-h", work, ["-path", "."]), ("-?", work, ["-path", "."]), ("-h", empty, [])):
            result = self.run_binary(path + [arg], cwd=folder.path)
            self.assertEqual(result.returncode, 0, (arg, result.stdout))
            self.assertTrue(result.stdout.startswith("Welcome to Server v2.0e\n\nLayout: server -version\n"))
            self.assertIn(" -fastimport <file.ldiff>  | This will import the ldiff file\n", result.stdout)
        self.assertFalse(os.path.exists(work.file("kestrune.pid")))
        for folder in (work, empty):
            self.assertFalse(os.path.exists(folder.file("init.log")))
            self.assertFalse(os.path.exists(folder.file("log", "kestrune.log")))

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


class OneShotBesideLiveServer(KestruneTestCase):
    """One-shot commands run against a serving work area leave its logs to
    the server: none is rotated away under it, and it keeps writing the file
    that is there."""

    def test_commands_never_rotate_the_server_logs(self):
        work = self.make_work(modules=[("ldap", "3600 100 LDAP")], settings={"base_dn": "dc=x"})
        server = self.start_server(work)
        server.wait_for_log("DATA_MANAGER: Database Check AOK")
        for _ in range(5):
            for command in ("-h", "-crc_check", "-schema"):
                result = self.run_binary(["-path", ".", command], cwd=work.path)
                self.assertNotIn("Segmentation", result.stdout)
        fd_dir = "/proc/%d/fd" % server.process.pid
        targets = [os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)]
        opened_logs = [t for t in targets if t.endswith(".log") or ".log " in t]
        self.assertTrue(any(t.endswith("kestrune.log") for t in opened_logs), targets)
        self.assertEqual([t for t in opened_logs if "(deleted)" in t], [], targets)
        # The server's own start made kestrune1.log; nothing rotated after it.
        self.assertFalse(os.path.exists(work.file("log", "kestrune2.log")))
        self.assertFalse(os.path.exists(work.file("log", "database2.log")))
        # The server's own lines still reach the current file.
        subprocess.run(["/usr/bin/ldapsearch", "-x", "-H", "ldap://127.0.0.1:%d" % work.ports["ldap"],
                        "-b", "dc=RootDSE", "-s", "base"], capture_output=True, timeout=30)
        server.wait_for_log("NLDAP:", timeout=10)


class MissingSchema(KestruneTestCase):
    def test_no_schema_folder_refuses_to_serve(self):
        work = self.make_work(modules=[("ldap", "3600 100 LDAP")], settings={"base_dn": "dc=x"})
        shutil.rmtree(work.file("schema"))
        result = self.run_binary(["-path", "."], cwd=work.path, timeout=60)
        log = work.log_text()
        self.assertIn("SCHEMA: No schema in {./schema} (schema.dat is missing): the directory cannot start "
                      "without its schema", log)
        self.assertIn("No LDAP server running", log)
        self.assertNotIn("Accepting Connections", log)
        self.assertFalse(os.path.exists(work.file("kestrune.pid")), result.stdout)


class PrivateFiles(KestruneTestCase):
    def test_everything_the_server_makes_is_private(self):
        admin = "cn=admin,dc=x"
        work = self.make_work(modules=[("ldap", "3600 100 LDAP")], user_lines=["cn=clear,dc=x:clearpw:*:SEARCH"],
                              settings={"base_dn": "dc=x", "admin_username": admin, "admin_password": "pw",
                                        "debug_socket": "socket.trace"})
        os.chmod(work.file("user.dat"), 0o644)
        before = set()
        for folder, dirs, files in os.walk(work.path):
            before.update(os.path.join(folder, name) for name in dirs + files)
        server = self.start_server(work)
        big = "x" * 3000  # stored in a value file of its own
        added = subprocess.run(["/usr/bin/ldapadd", "-x", "-H", "ldap://127.0.0.1:%d" % work.ports["ldap"],
                                "-D", admin, "-w", "pw"],
                               input="dn: cn=p,dc=x\nobjectClass: person\ncn: p\nsn: s\ndescription: %s\n" % big,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(added.returncode, 0, added.stderr)
        server.stop()
        made = []
        for folder, dirs, files in os.walk(work.path):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if path not in before:
                    made.append(path)
        self.assertTrue(any(p.endswith(".bin") for p in made), made)
        self.assertTrue(any(p.endswith(".log") for p in made), made)
        wrong = ["%s %o" % (p, os.stat(p).st_mode & 0o777) for p in made
                 if os.stat(p).st_mode & 0o777 != (0o700 if os.path.isdir(p) else 0o600)]
        self.assertEqual(wrong, [])
        # Re-encoded with its hashes: made private too.
        self.assertEqual(os.stat(work.file("user.dat")).st_mode & 0o777, 0o600)
        with open(work.file("user.dat")) as f:
            self.assertNotIn("clearpw", f.read())


class StartupCheckLog(KestruneTestCase):
    def test_check_of_many_entries_keeps_the_banner(self):
        admin = "cn=admin,dc=x"
        work = self.make_work(modules=[("ldap", "3600 100 LDAP")],
                              settings={"base_dn": "dc=x", "admin_username": admin, "admin_password": "pw"})
        server = self.start_server(work)
        ldif = "".join("dn: cn=p%03d,dc=x\nobjectClass: person\ncn: p%03d\nsn: secret-%03d\n"
                       "telephoneNumber: +1 555 %04d\n\n" % (i, i, i, i) for i in range(200))
        added = subprocess.run(["/usr/bin/ldapadd", "-x", "-H", "ldap://127.0.0.1:%d" % work.ports["ldap"],
                                "-D", admin, "-w", "pw"], input=ldif, capture_output=True, text=True, timeout=120)
        self.assertEqual(added.returncode, 0, added.stderr)
        server.stop()
        for name in os.listdir(work.file("log")):
            os.remove(work.file("log", name))
        again = self.start_server(work)
        again.wait_for_log("DATA_MANAGER: Database Check AOK")
        log = work.log_text()
        self.assertIn("Kestrune v2.0e (Build 3) is running on ", log)
        self.assertIn(LISTENING, log)
        self.assertIn("CHECK:Located 0 Errors.", log)
        # Values stay out of the log at info level.
        self.assertNotIn("secret-1", log)
        self.assertNotIn("555 0101", log)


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

    def test_fatal_signals_log_their_texts_and_the_locks(self):
        for number, text in ((signal.SIGSEGV, "Error: Detected Signal '11'... Segmentation violation\n"),
                             (signal.SIGFPE, "Error: Detected Unknown Signal '8'\n")):
            work = self.make_work(modules=MANAGER_ONLY)
            server = self.start_server(work, ["-run"])
            server.process.send_signal(number)
            self.assertNotEqual(server.wait(timeout=30), 0)
            log = work.log_text()
            self.assertRegex(log, r"Error: Detected Signal '%d'\.\.\. PID=%d:\d+\n" % (number, server.process.pid))
            self.assertIn(text, log)
            self.assertIn("Error: MUTEX: Main Mutex  - Kestrune v2.0e (Build 3)\n", log.split(text, 1)[1])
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
