"""Starts the real kestrune binary in a temporary work area for interop tests.

A work area is a copy of dist/ whose module lines are moved to free loopback
ports. Every server started here is stopped (SIGTERM, then SIGKILL) when the
test ends, even when it fails, and at interpreter exit as a last resort.
"""
import atexit
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get(
    "KESTRUNE_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("KESTRUNE_BINARY", os.path.join(SOURCE_DIR, "build", "kestrune"))
LISTENING = "Server Now Listening for Connections...."

_running = []


_handed_out = set()


def free_port():
    """A loopback port free now and never handed out before by this process:
    the kernel may offer a released port again, and two work areas made
    before their servers start would then share it (one server fails to
    bind and its clients reach the other)."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


def make_signed_certificate(folder):
    """A throwaway certificate authority and a server certificate it signed
    for localhost and 127.0.0.1, made with the openssl tool in `folder`:
    (ca_file, cert_file, key_file). Peers that trust ca_file accept the
    server; peers that do not must refuse it."""
    ca, ca_key = os.path.join(folder, "ca.crt"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
    subprocess.run(["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-subj", "/CN=Test-CA"],
                   check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "req", "-x509"] + ec + ["-keyout", key, "-out", cert, "-subj", "/CN=localhost",
                                                       "-CA", ca, "-CAkey", ca_key, "-addext",
                                                       "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return ca, cert, key


def stop_at_exit(process):
    """Has `process` (anything with stop()) stopped at interpreter exit if it
    is still listed then: the last resort when a test run dies."""
    _running.append(process)


def forget_at_exit(process):
    """`process` has ended or been stopped: nothing is left to stop at exit."""
    if process in _running:
        _running.remove(process)


def terminate(process, timeout):
    """Ends a subprocess still running: SIGTERM, then SIGKILL after `timeout`
    seconds, so a server that ignores the request cannot hang the run."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _stop_all():
    for process in list(_running):
        process.stop()


atexit.register(_stop_all)


class WorkArea:
    """A temporary copy of dist/ with its module lines on free ports.

    modules: None keeps dist's lines (moved to free ports); a list of
    (type, extra) replaces them, e.g. [("manager", "3600 2")].
    ports maps each module type to its port.
    """

    def __init__(self, settings=None, user_lines=None, modules=None):
        self.path = tempfile.mkdtemp(prefix="kestrune_work_")
        shutil.copytree(os.path.join(SOURCE_DIR, "dist"), self.path, dirs_exist_ok=True)
        os.makedirs(os.path.join(self.path, "log"), exist_ok=True)
        self.ports = {}
        ini = os.path.join(self.path, "kestrune.ini")
        with open(ini) as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            m = re.match(r"^module\s+(\S+)\s+\S+\s+\d+(.*)$", line)
            if m:
                if modules is None:
                    port = free_port()
                    self.ports[m.group(1)] = port
                    out.append("module %s 127.0.0.1 %d%s" % (m.group(1), port, m.group(2)))
                continue
            out.append(line)
        for kind, extra in modules or []:
            port = free_port()
            self.ports[kind] = port
            out.append("module %s 127.0.0.1 %d %s" % (kind, port, extra))
        for name, value in (settings or {}).items():
            out.append("%s %s" % (name, value))
        with open(ini, "w") as f:
            f.write("\n".join(out) + "\n")
        if user_lines:
            with open(os.path.join(self.path, "user.dat"), "a") as f:
                f.write("\n".join(user_lines) + "\n")

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def log_text(self):
        try:
            with open(self.file("log", "kestrune.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Server:
    def __init__(self, work, args=(), binary=BINARY):
        self.work = work
        self.args = list(args)
        self.binary = binary
        self.process = None
        self.output = ""
        self.log_start = 0
        self.log_file = None

    def log_identity(self):
        try:
            return os.stat(self.work.file("log", "kestrune.log")).st_ino
        except FileNotFoundError:
            return None

    def start(self, wait_for=LISTENING, timeout=20):
        # A work area started before holds the same lines from its last run:
        # only what this run writes counts.
        self.log_start = len(self.work.log_text())
        self.log_file = self.log_identity()
        self.process = subprocess.Popen(
            [self.binary, "-path", "."] + self.args, cwd=self.work.path,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        stop_at_exit(self)
        if wait_for:
            self.wait_for_log(wait_for, timeout)
        return self

    def log_of_this_run(self):
        text = self.work.log_text()
        # A rotated log is a new file that starts again from nothing; it may
        # have grown past the old one's length already.
        if self.log_identity() != self.log_file or len(text) < self.log_start:
            return text
        return text[self.log_start:]

    def wait_for_log(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_of_this_run():
                return True
            if self.process.poll() is not None:
                return text in self.log_of_this_run()
            time.sleep(0.1)
        raise AssertionError("%r not in the log after %ss:\n%s" % (text, timeout, self.work.log_text()))

    def wait_for_port(self, port, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def wait(self, timeout=30):
        try:
            out, _ = self.process.communicate(timeout=timeout)
            self.output += out or ""
        except subprocess.TimeoutExpired:
            raise AssertionError("server did not end within %ss" % timeout)
        forget_at_exit(self)
        return self.process.returncode

    def stop(self, timeout=20):
        """SIGTERM, then SIGKILL after `timeout`; returns the exit status."""
        if self.process is None:
            return None
        terminate(self.process, timeout)
        try:
            out, _ = self.process.communicate(timeout=5)
            self.output += out or ""
        except (subprocess.TimeoutExpired, ValueError):
            pass
        forget_at_exit(self)
        # A sanitizer build reports on the server's own output: make such a
        # report fail the test that started the server.
        if "Sanitizer" in self.output:
            raise AssertionError("sanitizer report from the server:\n" + self.output[-4000:])
        return self.process.returncode


class ConsoleClient:
    """A manager console connection: the greeting is read on connect;
    ask() sends one line and returns the reply lines up to the final
    "+OK"/"-ERR" line. `source` picks the local address (127.0.0.x)."""

    def __init__(self, port, source="127.0.0.1", timeout=30):
        self.sock = socket.socket()
        self.sock.settimeout(timeout)
        try:
            self.sock.bind((source, 0))
            self.sock.connect(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.reader = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        """One line without its line end; None once the server has closed."""
        try:
            raw = self.reader.readline()
        except ConnectionResetError:
            return None
        return raw.decode("latin-1").rstrip("\r\n") if raw else None

    def ask(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        lines = []
        while True:
            line = self.line()
            if line is None:
                return lines
            lines.append(line)
            if line.startswith("+OK") or line.startswith("-ERR"):
                return lines

    def closed(self):
        """True when the server ends the connection (nothing more to read)."""
        return self.line() is None

    def close(self):
        self.reader.close()
        self.sock.close()


def connect_console(port, timeout=30, **kwargs):
    """A ConsoleClient once the port accepts and greets (the server serves
    after its start-up pause)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return ConsoleClient(port, **kwargs)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def process_running(pid):
    """True while `pid` exists and has not ended (an unreaped zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


class DetachedServer:
    """A server started with -start, which is no child of the test: it is
    found through its pid file and stopped (SIGTERM, then SIGKILL)."""

    def __init__(self, work):
        self.work = work
        stop_at_exit(self)

    def pid(self):
        try:
            with open(self.work.file("kestrune.pid")) as f:
                return int(f.read().strip() or 0)
        except (FileNotFoundError, ValueError):
            return 0

    def stop(self, timeout=20):
        pid = self.pid()
        if pid and process_running(pid):
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + timeout
            while process_running(pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if process_running(pid):
                os.kill(pid, signal.SIGKILL)
        forget_at_exit(self)


def u32(value):
    """A bin file's 4-byte length or count (big-endian)."""
    return struct.pack(">I", value)


def bin_with_one_record(dn, value, attribute_length=None):
    """A bin file holding one record of `dn` with a cn value; a given
    attribute_length overrides the block's true length (damage)."""
    values = u32(len(value) + 1) + value.encode() + b"\0" + u32(0)
    field_id = bytes([2, 5, 4, 3])  # [2.5.4.3]cn of the shipped schema
    block = bytes([len(field_id)]) + field_id + u32(len(values)) + values
    length = len(block) if attribute_length is None else attribute_length
    body = b"\x01\x01" + u32(len(dn) + 1) + dn.encode() + b"\0" + u32(length) + block + u32(0)
    return u32(len(body)) + body + u32(0)


class KestruneTestCase(unittest.TestCase):
    """Gives each test helpers that clean up after themselves."""

    def make_work(self, **kwargs):
        work = WorkArea(**kwargs)
        self.addCleanup(work.remove)
        return work

    def make_work_with_bin(self, data, **kwargs):
        """A work area (as make_work) whose store holds one bin, bins/x/1.bin, of `data`."""
        work = self.make_work(**kwargs)
        os.makedirs(work.file("bins", "x"), exist_ok=True)
        with open(work.file("bins", "x", "1.bin"), "wb") as f:
            f.write(data)
        return work

    @classmethod
    def start_class_server(cls, work):
        """Class set-up: cls.work and cls.server, started; the server is
        stopped and the work area removed at class clean-up."""
        cls.work = work
        cls.addClassCleanup(work.remove)
        cls.server = Server(work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    def start_test_server(self, work):
        """A started server of `work`; it is stopped and `work` removed when
        the test ends."""
        self.addCleanup(work.remove)
        server = Server(work)
        self.addCleanup(server.stop)
        server.start()
        return server

    def start_server(self, work, args=(), wait_for=LISTENING, timeout=20):
        server = Server(work, args)
        self.addCleanup(server.stop)
        return server.start(wait_for=wait_for, timeout=timeout)

    def run_binary(self, args, cwd=None, timeout=30):
        return subprocess.run([BINARY] + list(args), cwd=cwd, capture_output=True, text=True, timeout=timeout)


class LdapDirectoryTestCase(KestruneTestCase):
    """A class of tests against one server with an LDAP module, started once
    for the class. Subclasses set BASE_DN and PASSWORDS: a user `who` binds
    as "cn=<who>,<BASE_DN>" with PASSWORDS[who]; who None is anonymous."""

    BASE_DN = ""
    PASSWORDS = {}

    @classmethod
    def start_ldap_server(cls, user_lines):
        """Class set-up: cls.work and cls.server (stopped and removed at class
        clean-up) with `user_lines` added to user.dat; cls.url is the server."""
        cls.start_class_server(WorkArea(settings={"base_dn": cls.BASE_DN}, user_lines=user_lines,
                                        modules=[("ldap", "3600 100 LDAP")]))
        cls.url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]

    @classmethod
    def write_class_ldif(cls, text):
        """`text` in a temporary LDIF file removed at class clean-up; its path."""
        with tempfile.NamedTemporaryFile("w", suffix=".ldif", delete=False) as f:
            f.write(text)
        cls.addClassCleanup(os.unlink, f.name)
        return f.name

    @classmethod
    def tool(cls, tool, who, *args, stdin=None):
        """Runs an OpenLDAP client tool (ldapadd, ldapsearch, ...) on cls.url."""
        command = ["/usr/bin/" + tool, "-x", "-H", cls.url]
        if who:
            command += ["-D", "cn=%s,%s" % (who, cls.BASE_DN), "-w", cls.PASSWORDS[who]]
        return subprocess.run(command + list(args), input=stdin, capture_output=True, text=True, timeout=120)

    def bound(self, who=None):
        """A python-ldap connection bound as `who`, unbound when the test ends."""
        import ldap  # only the LDAP tests need python-ldap

        conn = ldap.initialize(self.url)
        conn.protocol_version = 3
        if who:
            conn.simple_bind_s("cn=%s,%s" % (who, self.BASE_DN), self.PASSWORDS[who])
        self.addCleanup(conn.unbind_s)
        return conn
