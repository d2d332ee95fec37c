"""The manager console of the real binary, driven with a socket client:
greeting and login (exact password, the guess limit blocking an address,
the password kept out of the log), PROCESS listing the test's own
connection, KILL of other connections and of its own, ADMIN and STATS store
dumps, EXIT, and RELOAD (same process, a new log, a new port after a
settings change) followed by SHUTDOWN."""

import os
import re
import time
import unittest

from kestrune_harness import (KestruneTestCase, WorkArea, connect_console, free_port)

PASSWORD = "Console-Pass-7731"
CONNECTION = re.compile(r"^\*   ([ >])\s*(\d+:\d+)\s+(\S+)\s+(.*?)\s+(\d+)\s+(\d+)$")
MODULE = re.compile(r"^\* +(\w+) +(\S+):\s*(\d+)\s")


def listing(lines):
    """PROCESS lines as {module type: [(marked, tid, remote, status)]}."""
    modules, current = {}, None
    for line in lines:
        module = MODULE.match(line)
        if module:
            current = module.group(1)
            modules[current] = []
            continue
        connection = CONNECTION.match(line)
        if connection and current:
            modules[current].append((connection.group(1) == ">", connection.group(2), connection.group(3),
                                     connection.group(4).strip()))
    return modules


def console_work(**settings):
    base = {"managers_password": PASSWORD, "max_pass_guess": "Manager 3 600", "log_level": "debug",
            "base_dn": "dc=example,dc=com"}
    base.update(settings)
    return WorkArea(settings=base, modules=[("ldap", "3600 100 LDAP"), ("manager", "3600 4 Manager 127.0.0.1,127.0.0.2")])


class ConsoleTest(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_class_server(console_work())
        cls.port = cls.work.ports["manager"]

    def console(self, login=True, **kwargs):
        console = connect_console(self.port, **kwargs)
        self.addCleanup(console.close)
        self.assertEqual(console.greeting, "+OK Manager Module")
        if login:
            self.assertEqual(console.ask("LOGIN " + PASSWORD), ["+OK Logged In"])
        return console

    def test_login_exact_and_guess_limit(self):
        console = self.console(login=False)
        self.assertEqual(console.ask("process"), ["-ERR Please login"])
        self.assertEqual(console.ask("LOGIN " + PASSWORD.lower()), ["-ERR Invalid username/password"])
        self.assertEqual(console.ask("LOGIN " + PASSWORD), ["+OK Logged In"])
        self.assertEqual(console.ask("process")[-1], "+OK Process")

        # Three failures from one address block it, the right password too;
        # another address is not affected.
        guesser = self.console(login=False, source="127.0.0.2")
        for guess in ("Guess-One-1", "Guess-Two-2", "Guess-Three-3", PASSWORD):
            self.assertEqual(guesser.ask("LOGIN " + guess), ["-ERR Invalid username/password"])
        self.assertEqual(self.console(login=False).ask("LOGIN " + PASSWORD), ["+OK Logged In"])
        self.server.wait_for_log("IP: '127.0.0.2' PassCheck Refused : Hit Max IP Rate (3 in 600sec)")
        self.server.wait_for_log("Login failed, password guesses blocked (remote=127.0.0.2)")
        log = self.work.log_text()
        self.assertIn("Got command (LOGIN)", log)
        for secret in (PASSWORD, "Guess-One-1", "Guess-Three-3"):
            self.assertNotIn(secret, log)

    def test_process_kill_and_admin(self):
        import ldap

        directory = ldap.initialize("ldap://127.0.0.1:%d" % self.work.ports["ldap"])
        directory.simple_bind_s("", "")
        console = self.console()
        other = self.console()
        modules = listing(console.ask("PROCESS"))
        consoles = modules["manager"]
        own = [c for c in consoles if c[0]]
        self.assertEqual(len(own), 1, consoles)
        self.assertEqual(own[0][2:], ("127.0.0.1", "CMD - PROCESS"))
        other_tid = [c[1] for c in listing(other.ask("PROCESS"))["manager"] if c[0]][0]
        self.assertIn(other_tid, [c[1] for c in consoles if not c[0]])
        self.assertEqual(len(modules["ldap"]), 1, modules)
        ldap_tid = modules["ldap"][0][1]

        admin = console.ask("ADMIN %s stats" % ldap_tid)
        self.assertEqual(admin[:2], ["* Pausing Module (Can take a while)", "* Module Paused - Processing CMD"])
        self.assertIn("DataBank - ./bins", admin)
        self.assertEqual(admin[-1], "+OK Thread ADMIN cmd processed")
        self.assertEqual(console.ask("ADMIN %s stats" % own[0][1]), ["-ERR Thread does not support ADMIN"])
        self.assertEqual(console.ask("ADMIN 1:1 stats"), ["-ERR Invalid Thread ID {1:1}"])

        stats = console.ask("STATS basic bin")
        self.assertIn("* DataBank - ./bins", stats)
        self.assertIn("*  BIN   Loaded     Size  Clear Blocks  Records  Read  Lock", stats)
        self.assertTrue(all(line.startswith("*") for line in stats[:-1]), stats)
        self.assertEqual(stats[-1], "+OK Stats")

        # Another console and the LDAP connection end when killed.
        self.assertEqual(console.ask("KILL %s" % other_tid), ["+OK Thread ID Killed"])
        self.assertTrue(other.closed())
        self.assertEqual(console.ask("KILL %s" % ldap_tid), ["+OK Thread ID Killed"])
        deadline = time.monotonic() + 20
        while listing(console.ask("PROCESS"))["ldap"] and time.monotonic() < deadline:
            time.sleep(0.2)
        with self.assertRaises(ldap.SERVER_DOWN):
            directory.search_s("", ldap.SCOPE_BASE)
        self.assertEqual(console.ask("KILL 1:1"), ["-ERR Invalid Thread ID {1:1}"])
        # Its own connection: answered, then closed at once.
        self.assertEqual(console.ask("KILL %s" % own[0][1]), ["+OK Thread ID Killed"])
        self.assertTrue(console.closed())
        self.assertEqual(self.console().ask("PROCESS")[-1], "+OK Process")

    def test_exit_and_quit_need_no_login(self):
        for word in ("EXIT", "quit"):
            console = self.console(login=False)
            self.assertEqual(console.ask(word), ["+OK QUIT"])
            self.assertTrue(console.closed())


class ReloadTest(KestruneTestCase):
    def test_reload_keeps_the_process_and_reads_new_settings(self):
        work = console_work()
        self.addCleanup(work.remove)
        server = self.start_server(work)
        old_port = work.ports["manager"]
        console = connect_console(old_port)
        self.assertEqual(console.ask("LOGIN " + PASSWORD), ["+OK Logged In"])

        new_port = free_port()
        ini = work.file("kestrune.ini")
        with open(ini) as f:
            text = f.read()
        with open(ini, "w") as f:
            f.write(text.replace("module manager 127.0.0.1 %d " % old_port, "module manager 127.0.0.1 %d " % new_port))
        self.assertEqual(console.ask("RELOAD"), ["+OK Server Reloading"])
        self.assertTrue(console.closed())
        console.close()

        console = connect_console(new_port)
        self.addCleanup(console.close)
        self.assertEqual(console.greeting, "+OK Manager Module")
        self.assertIsNone(server.process.poll())
        # A new run started a new log; the first run's went to kestrune1.log.
        with open(work.file("log", "kestrune1.log"), errors="replace") as f:
            first = f.read()
        self.assertIn("MODULE: 'manager' Bind to '127.0.0.1:%d'" % old_port, first)
        log = work.log_text()
        self.assertIn("MODULE: 'manager' Bind to '127.0.0.1:%d'" % new_port, log)
        self.assertNotIn("'127.0.0.1:%d'" % old_port, log)
        with open(work.file("kestrune.pid")) as f:
            self.assertEqual(f.read(), str(server.process.pid))

        self.assertEqual(console.ask("LOGIN " + PASSWORD), ["+OK Logged In"])
        self.assertEqual(console.ask("SHUTDOWN"), ["+OK Server Shutting Down"])
        self.assertEqual(server.wait(timeout=60), 0)
        self.assertIn("...Finished...", work.log_text())
        self.assertFalse(os.path.exists(work.file("kestrune.pid")))


if __name__ == "__main__":
    unittest.main()
