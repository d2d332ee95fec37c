"""Listener modules end to end: the real binary with "module" lines on
loopback shows bind retry once a port is freed, max connections 0, allow
lists with "!" items, per-address rate limits with their log lines, and a
clean close of every module on stop."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("KESTRUNE_BINARY", "build/kestrune")


def free_ports(count):
    ports, holders = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        holders.append(s)
        ports.append(s.getsockname()[1])
    for s in holders:
        s.close()
    return ports


# An LDAP unbind request (message id 1): an admitted LDAP connection closes
# on it, so admitted and refused connections both end without a reply.
LDAP_UNBIND = bytes([0x30, 0x05, 0x02, 0x01, 0x01, 0x42, 0x00])


def closed_without_reply(source, port, greeting=b""):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    try:
        if greeting:
            try:
                s.sendall(greeting)
            except (BrokenPipeError, ConnectionResetError):
                return True
        return s.recv(16) == b""
    except ConnectionResetError:
        return True
    finally:
        s.close()


def http_answered(source, port):
    """True when an admitted web connection answers a request."""
    with socket.socket() as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return s.recv(16).startswith(b"HTTP/1.0 ")


class ModulesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrune-modules-")
        os.mkdir(os.path.join(self.work, "log"))
        # The ldap line needs a schema to start its store.
        source = os.environ.get("KESTRUNE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        shutil.copytree(os.path.join(source, "dist", "schema"), os.path.join(self.work, "schema"))
        self.log_path = os.path.join(self.work, "log", "kestrune.log")
        self.server = None

    def tearDown(self):
        if self.server is not None and self.server.poll() is None:
            self.server.kill()
            self.server.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def log(self):
        try:
            with open(self.log_path, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, limit=30):
        end = time.time() + limit
        while time.time() < end:
            if text in self.log():
                return True
            time.sleep(0.2)
        return False

    def test_modules(self):
        ldap_port, busy_port, zero_port, allow_port = free_ports(4)
        busy = socket.socket()
        busy.bind(("127.0.0.1", busy_port))
        busy.listen(1)
        with open(os.path.join(self.work, "kestrune.ini"), "w") as f:
            f.write(
                "workarea ./\nlog_path ./log/\nlog_level debug\n"
                "html_path ./\nhtml_error ./\ntpl_path ./\ntemp_path ./tmp/\n"
                f"module ldap 127.0.0.1 {ldap_port} 3600 10 main\n"
                f"module http 127.0.0.1 {busy_port} 3600 10 web\n"
                f"module manager 127.0.0.1 {zero_port}\n"
                f"module http 127.0.0.1 {allow_port} 3600 10 guarded 127.*,!127.0.0.1\n"
                "max_ip_rate main 2 600 600\n"
            )
        self.server = subprocess.Popen(
            [os.path.abspath(BINARY), "-path", "."], cwd=self.work,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(self.wait_for_log("Server Now Listening for Connections"), self.log())
        self.assertIn(
            f"MODULE: 'http' Failed to Bind to '127.0.0.1:{busy_port}' {{Connection to Socket Failed.}} ",
            self.log())

        busy.close()
        self.assertTrue(self.wait_for_log(f"MODULE: 'http' Bind to '127.0.0.1:{busy_port}'"), self.log())

        # No fifth token: every connection is accepted and closed at once.
        self.assertTrue(closed_without_reply("127.0.0.1", zero_port))

        # Allow list: the last matching item decides.
        self.assertTrue(closed_without_reply("127.0.0.1", allow_port))
        self.assertTrue(http_answered("127.0.0.2", allow_port))
        self.assertTrue(self.wait_for_log("Connected (remote=127.0.0.2)"), self.log())
        self.assertNotIn("Connected (remote=127.0.0.1)", self.log())

        # Rate limit: the third connection in the window is refused and blocks.
        for _ in range(4):
            self.assertTrue(closed_without_reply("127.0.0.3", ldap_port, LDAP_UNBIND))
        self.assertTrue(self.wait_for_log("IP: '127.0.0.3' Refused : Hit Max IP Rate (2 in 600sec)"), self.log())
        self.assertTrue(self.wait_for_log("IP: '127.0.0.3' Refused : IP Blocked for "), self.log())
        self.assertEqual(self.log().count("Connected (remote=127.0.0.3"), 2)

        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=60), 0)
        text = self.log()
        for module_type in ("ldap", "http", "manager"):
            self.assertIn(f"Module Closed {{{module_type}}}", text)


if __name__ == "__main__":
    unittest.main()
