"""A rig of replicating servers on loopback for the replication tests.

Each server has its own work area, LDAP and mirror ports. Every link (one
server sending to one partner) runs through its own LinkProxy, a small
asyncio TCP proxy that can pass, refuse connections, cut a connection after
N bytes from the sender, or stall (hold the bytes without closing). The
model is the set of entries the acknowledged LDAP operations leave; after
quiescence every server's dump must equal it.
"""
import asyncio
import os
import re
import signal
import subprocess
import threading
import time

import kestrune_harness as harness

BASE = "dc=example,dc=com"
ADMIN = "cn=admin," + BASE
ADMIN_PASSWORD = "adminpw"
SECRET = "rig-secret-7193"
MANAGER_PASSWORD = "rig-manager-4471"
USERS = ["::*:SEARCH", "%s:%s:*:ALL,HIDDEN255" % (ADMIN, ADMIN_PASSWORD)]
PATTERN = "*" + BASE
OPERATIONAL = {"createtimestamp", "modifytimestamp", "creatorsname", "modifiersname", "entryuuid",
               "entrycsn", "structuralobjectclass", "subschemasubentry", "hassubordinates",
               "numsubordinates", "entrydn"}


class LinkProxy:
    """One TCP proxy on its own event loop thread. Modes: "pass", "refuse"
    (nothing listens), "stall" (bytes are held, nothing closes); cut_after(n)
    closes each connection once n bytes of the sender have passed."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.port = harness.free_port()
        self.mode = "pass"
        self.cut_at = None
        self.hold_after = None  # (marker, extra): replies stall once marker and extra bytes passed
        self.held = threading.Event()
        self.passed = 0  # bytes forwarded from the sender, over all connections
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._writers = set()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._call(self._listen())

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout=10)

    async def _listen(self):
        if self._server is None:
            self._server = await asyncio.start_server(self._handle, "127.0.0.1", self.port, reuse_address=True)

    async def _unlisten(self):
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None
        for writer in list(self._writers):
            writer.close()

    async def _handle(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.close()
            return
        self._writers.update((writer, up_writer))
        budget = [self.cut_at]
        hold = self.hold_after
        seen = [b""]

        async def pump(source, sink, counted):
            try:
                while True:
                    data = await source.read(4096)
                    if not data:
                        break
                    while self.mode == "stall":
                        await asyncio.sleep(0.05)
                    if not counted and hold is not None:
                        marker, extra = hold
                        seen[0] += data
                        at = seen[0].find(marker)
                        if at >= 0 and len(seen[0]) >= at + len(marker) + extra:
                            keep = len(data) - (len(seen[0]) - (at + len(marker) + extra))
                            sink.write(data[:max(keep, 0)])
                            await sink.drain()
                            self.held.set()
                            while await source.read(4096):  # held (and dropped) until the connection dies
                                pass
                            break
                    if counted:
                        if budget[0] is not None:
                            if len(data) >= budget[0]:
                                sink.write(data[:budget[0]])
                                self.passed += budget[0]
                                await sink.drain()
                                break
                            budget[0] -= len(data)
                        self.passed += len(data)
                    sink.write(data)
                    await sink.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                for w in (writer, up_writer):
                    w.close()
                    self._writers.discard(w)

        await asyncio.gather(pump(reader, up_writer, True), pump(up_reader, writer, False))

    def set_mode(self, mode):
        self.mode = mode
        if mode == "refuse":
            self._call(self._unlisten())
        else:
            self._call(self._listen())

    def cut_after(self, count):
        """Later connections close after `count` more sender bytes each
        (None: no cut); current ones are dropped now."""
        self.cut_at = count
        self.drop()

    def hold_replies_after(self, marker, extra):
        """New connections: replies stall for good once `marker` and
        `extra` more bytes have passed (None: no hold)."""
        self.hold_after = None if marker is None else (marker, extra)
        self.held.clear()

    def drop(self):
        async def close_all():
            for writer in list(self._writers):
                writer.close()
        self._call(close_all())

    def close(self):
        try:
            self._call(self._unlisten())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=5)


class RigServer(harness.Server):
    """A harness server that can start under an environment of its own
    (libfaketime) and be killed with SIGKILL."""

    def __init__(self, work, env=None):
        super().__init__(work)
        self.env = env

    def start(self, wait_for=harness.LISTENING, timeout=20):
        environment = dict(os.environ)
        environment.update(self.env or {})
        self.process = subprocess.Popen([self.binary, "-path", "."], cwd=self.work.path, env=environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        harness.stop_at_exit(self)
        if wait_for:
            self.wait_for_log(wait_for, timeout)
        return self

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        harness.forget_at_exit(self)

    def running(self):
        return self.process is not None and self.process.poll() is None


class Node:
    def __init__(self, tag, settings=None):
        self.tag = tag
        self.work = harness.WorkArea(
            settings=dict({"base_dn": BASE, "log_level": "debug", "backup_ldif_file": "backups",
                           "backup_grace_seconds": "0"}, **(settings or {})),
            user_lines=USERS, modules=[("ldap", "3600 100 LDAP"), ("replicate", "3600 10 Mirror"),
                                       ("manager", "3600 2")])
        with open(self.work.file("kestrune.ini"), "a") as f:
            f.write("managers_password %s\n" % MANAGER_PASSWORD)
        self.url = "ldap://127.0.0.1:%d" % self.work.ports["ldap"]
        self.server = None
        self.env = {}

    def write_replication(self, partners, extra=""):
        """partners: (tag, proxy port) of every server this one sends to."""
        lines = ["replicate_tag %s" % self.tag, "replicate_base_directory replication",
                 "replicate_username mirror", "replicate_password %s" % SECRET,
                 "replicate_in %s" % PATTERN, "replicate_min_send 1", "replicate_max_check 10",
                 "replicate_crc_check 3", "log_replicate log"]
        lines += ["replicate %s %s 127.0.0.1:%d" % (tag, PATTERN, port) for tag, port in partners]
        path = self.work.file("replicate.ini")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)
        os.chmod(path, 0o600)

    def start(self, timeout=30):
        """Starts (or restarts) the server and waits until it listens. The
        logs of an earlier run move to a folder of their own first, so the
        "listening" line looked for is this run's."""
        self.runs = getattr(self, "runs", 0) + 1
        folder = self.work.file("log")
        if self.runs > 1 and os.path.isdir(folder):
            kept = os.path.join(folder, "run-%d" % (self.runs - 1))
            os.makedirs(kept, exist_ok=True)
            for name in os.listdir(folder):
                if name.startswith("kestrune") and name.endswith(".log"):
                    os.rename(os.path.join(folder, name), os.path.join(kept, name))
        self.server = RigServer(self.work, self.env)
        self.server.start(timeout=timeout)

    def kill(self):
        self.server.kill()

    def stop(self):
        if self.server:
            self.server.stop()

    def ldap(self, tool, text, extra=()):
        return subprocess.run(["/usr/bin/" + tool, "-x", "-H", self.url, "-D", ADMIN, "-w", ADMIN_PASSWORD]
                              + list(extra), input=text, capture_output=True, text=True, timeout=60)

    def dump(self):
        """{normalised dn: sorted [(attribute, value)]} of the suffix, without
        operational attributes; None when the server does not answer."""
        run = subprocess.run(["/usr/bin/ldapsearch", "-x", "-H", self.url, "-D", ADMIN, "-w", ADMIN_PASSWORD,
                              "-b", BASE, "-LLL", "-o", "ldif-wrap=no", "(objectClass=*)"],
                             capture_output=True, text=True, timeout=60)
        if run.returncode not in (0, 32):
            return None
        entries = {}
        for block in run.stdout.strip().split("\n\n"):
            lines = [line for line in block.splitlines() if line and not line.startswith("#")]
            if not lines:
                continue
            dn = lines[0].split(":", 1)[1].strip().lower()
            values = []
            for line in lines[1:]:
                name, value = line.split(":", 1)
                if name.lower() in OPERATIONAL:
                    continue
                values.append((name.lower(), value.strip()))
            entries[dn] = sorted(values)
        return entries

    def log_text(self):
        return self.work.log_text()

    def all_logs(self):
        """The main log with its rotated files: counts of lines in it only
        grow, however often the log rotates."""
        text = ""
        folder = self.work.file("log")
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.startswith("kestrune") and name.endswith(".log"):
                with open(os.path.join(folder, name), errors="replace") as f:
                    text += f.read()
        return text

    def console(self, command):
        """One console command after LOGIN; its reply lines."""
        client = harness.connect_console(self.work.ports["manager"])
        try:
            assert client.ask("LOGIN %s" % MANAGER_PASSWORD)[-1].startswith("+OK")
            return client.ask(command)
        finally:
            client.close()

    def crc_log(self, partner):
        try:
            with open(self.work.file("log", "crc-%s.log" % partner), errors="replace", newline="") as f:
                return f.read(), os.path.getmtime(self.work.file("log", "crc-%s.log" % partner))
        except FileNotFoundError:
            return "", 0


class Model:
    """The entries the acknowledged operations leave, as dump() shows them."""

    def __init__(self, initial):
        self.entries = dict(initial)

    @staticmethod
    def key(dn):
        return re.sub(r"\s*,\s*", ",", dn.strip().lower())

    def add(self, dn, attributes):
        self.entries[self.key(dn)] = sorted((name.lower(), value) for name, value in attributes)

    def replace(self, dn, name, values):
        kept = [(n, v) for n, v in self.entries[self.key(dn)] if n != name.lower()]
        self.entries[self.key(dn)] = sorted(kept + [(name.lower(), v) for v in values])

    def delete(self, dn):
        del self.entries[self.key(dn)]

    def rename(self, dn, new_rdn, rdn_name, old_value, new_value):
        old = self.entries.pop(self.key(dn))
        parent = dn.split(",", 1)[1]
        kept = [(n, v) for n, v in old if not (n == rdn_name and v == old_value)]
        self.entries[self.key(new_rdn + "," + parent)] = sorted(kept + [(rdn_name, new_value)])


class Rig:
    """`tags` servers, each sending to every other through its own proxy."""

    def __init__(self, tags, node_settings=None, links=None):
        self.nodes = {tag: Node(tag, (node_settings or {}).get(tag)) for tag in tags}
        self.proxies = {}
        for sender in tags:
            for receiver in tags:
                if sender != receiver and (links is None or (sender, receiver) in links):
                    self.proxies[(sender, receiver)] = LinkProxy(self.nodes[receiver].work.ports["replicate"])
        for sender, node in self.nodes.items():
            node.write_replication([(receiver, proxy.port) for (s, receiver), proxy in self.proxies.items()
                                    if s == sender])

    def start(self):
        for node in self.nodes.values():
            node.start()

    def close(self):
        for node in self.nodes.values():
            try:
                node.stop()
            except AssertionError:
                pass
        for proxy in self.proxies.values():
            proxy.close()
        for node in self.nodes.values():
            node.work.remove()

    def link(self, sender, receiver):
        return self.proxies[(sender, receiver)]

    def cut(self, a, b, mode="refuse"):
        """Both directions between a and b."""
        self.link(a, b).set_mode(mode)
        self.link(b, a).set_mode(mode)

    def heal(self):
        for proxy in self.proxies.values():
            proxy.cut_after(None)
            proxy.set_mode("pass")

    def converge(self, model, timeout=60):
        """Waits until every server's dump equals the model; returns the
        dumps of the last look (for the failure message)."""
        deadline = time.monotonic() + timeout
        dumps = {}
        while time.monotonic() < deadline:
            dumps = {tag: node.dump() for tag, node in self.nodes.items()}
            if all(dump == model.entries for dump in dumps.values()):
                return None
            time.sleep(0.5)
        return dumps

    def crc_all_ok(self, since, timeout=60):
        """Waits for a crc log from every link written after `since` whose
        lines all say "CRC's ok."; returns the logs that did not."""
        deadline = time.monotonic() + timeout
        bad = {}
        while time.monotonic() < deadline:
            bad = {}
            for (sender, receiver) in self.proxies:
                text, mtime = self.nodes[sender].crc_log(receiver)
                lines = [line for line in text.split("\r\n") if line]
                if mtime <= since or len(lines) < 2 or not lines[0].startswith("CRC Log - Dated: ") or \
                        any(not line.endswith(": CRC's ok.") for line in lines[1:]):
                    bad[(sender, receiver)] = text
            if not bad:
                return None
            time.sleep(0.5)
        return bad
