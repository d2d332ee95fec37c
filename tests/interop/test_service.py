"""Control of a running server from the command line and as a systemd
service: -start (detached; a second one refused), -reload through the
console (same process), -restart (a new process), SIGHUP (a reload),
-shutdown, -import through the console; the state reports systemd reads from
the notify socket; and the shipped unit file passing systemd-analyze."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from kestrune_harness import (BINARY, SOURCE_DIR, DetachedServer, KestruneTestCase, WorkArea, connect_console,
                              process_running)

PASSWORD = "Service-Pass-4410"
RUNNING_ALREADY = "Unable to start service (Kestrune) (The Kestrune service is running already)\n"


class NotifySocket:
    """A datagram socket playing systemd's notify socket."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="kestrune_notify_")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.path = os.path.join(self.folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        test.addCleanup(self.sock.close)
        self.sock.bind(self.path)
        self.sock.settimeout(60)

    def next(self):
        return self.sock.recv(4096).decode()


class CommandLineTest(KestruneTestCase):
    def command(self, work, *args, env=None):
        result = subprocess.run([BINARY, "-path", "."] + list(args), cwd=work.path, capture_output=True, text=True,
                                timeout=120, env=env)
        return result.returncode, result.stdout

    def test_start_reload_restart_hangup_shutdown(self):
        work = self.make_work(settings={"managers_password": PASSWORD, "base_dn": "dc=example,dc=com"},
                              modules=[("ldap", "3600 100 LDAP"), ("manager", "3600 4 Manager 127.0.0.1")])
        server = DetachedServer(work)
        self.addCleanup(server.stop)
        notify = NotifySocket(self)
        env = dict(os.environ, NOTIFY_SOCKET=notify.path)

        self.assertEqual(self.command(work, "-start", env=env), (0, ""))
        first = server.pid()
        self.assertTrue(process_running(first))
        self.assertEqual(notify.next(), "READY=1")
        self.assertEqual(self.command(work, "-start"), (1, RUNNING_ALREADY))
        self.assertEqual(server.pid(), first)

        # Through the console: the same process reads its settings again.
        self.assertEqual(self.command(work, "-reload"), (0, "+OK Server Reloading\n"))
        self.assertEqual((notify.next(), notify.next()), ("RELOADING=1", "READY=1"))
        self.assertEqual(server.pid(), first)

        # The import goes through the console too, confined to its folders.
        code, out = self.command(work, "-import", "/etc/hostname")
        self.assertEqual((code, out), (1, "-ERR File is outside the work area and import_path {/etc/hostname}\n"))

        self.assertEqual(self.command(work, "-restart", env=env), (0, ""))
        self.assertEqual(notify.next(), "STOPPING=1")
        self.assertFalse(process_running(first))
        second = server.pid()
        self.assertNotEqual(second, first)
        self.assertEqual(notify.next(), "READY=1")

        os.kill(second, signal.SIGHUP)
        self.assertEqual((notify.next(), notify.next()), ("RELOADING=1", "READY=1"))
        self.assertEqual(server.pid(), second)
        console = connect_console(work.ports["manager"])
        self.addCleanup(console.close)
        self.assertEqual(console.greeting, "+OK Manager Module")

        self.assertEqual(self.command(work, "-shutdown"), (0, ""))
        self.assertEqual(notify.next(), "STOPPING=1")
        self.assertFalse(process_running(second))
        self.assertFalse(os.path.exists(work.file("kestrune.pid")))
        # Nothing running: -shutdown answers at once.
        self.assertEqual(self.command(work, "-shutdown"), (0, ""))

    def test_console_commands_without_a_manager_line(self):
        work = self.make_work(modules=[("ldap", "3600 100 LDAP")])
        code, out = self.command(work, "-import", "people.ldif")
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("- Missing ini setting:\n"), out)
        self.assertIn("\t\tmodule manager all 6626 3600 2\n", out)


class UnitFileTest(unittest.TestCase):
    def test_unit_file_passes_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        with open(os.path.join(SOURCE_DIR, "dist", "kestrune.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/local/bin/kestrune ", unit)
        folder = tempfile.mkdtemp(prefix="kestrune_unit_")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "kestrune.service")
        # verify also checks that the program exists: the built one stands in
        # for the installed one, every other line is checked as shipped.
        with open(path, "w") as f:
            f.write(unit.replace("/usr/local/bin/kestrune", os.path.abspath(BINARY)))
        result = subprocess.run([analyze, "verify", path], capture_output=True, text=True, timeout=60)
        if result.returncode != 0 and "Failed to initialize manager" in result.stderr:
            self.skipTest("systemd-analyze cannot run in this container: " + result.stderr.strip())
        # Unknown keys and bad values are only warned about: any output fails.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
