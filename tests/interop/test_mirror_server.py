"""The mirror protocol server of the real binary, driven with a socket
client: the greeting, commands before login, SALT twice, a bad and a good
login (the proof computed here, independently, with hmac), SCHEMA with wrong
and right sums, STATS, SEND of a blank and of an add that then appears in
ldapsearch, duplicate and own-tag refusals, QUIT; the journal writing change
files for a partner only for changes the store made; and a hostile peer
(traversal in hour, tag and name, sizes larger and smaller than the octets
sent, octets after a failed create) that leaves nothing outside the
replication folder and a server that keeps serving."""

import hashlib
import hmac
import os
import re
import secrets
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402
from web_harness import web_as_root  # noqa: E402

BASE = "dc=example,dc=com"
SECRET = "mirror-secret-5521"
USER = "mirror"
PEER_TAG = "peer1"
OTHER_PARTNER = "peer2"
USERS = ["::*:SEARCH", "cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE, "root:rootpw:*:ALL,ADMIN,HIDDEN20"]


def client_proof(server_nonce, client_nonce, tag):
    message = "KESTRUNE-MIRROR-CLIENT|%s|%s|%s|%s" % (USER, tag, server_nonce, client_nonce)
    return hmac.new(SECRET.encode(), message.encode(), hashlib.sha256).hexdigest()


def server_proof(server_nonce, client_nonce, tag):
    message = "KESTRUNE-MIRROR-SERVER|%s|%s|%s|%s" % (USER, tag, client_nonce, server_nonce)
    return hmac.new(SECRET.encode(), message.encode(), hashlib.sha256).hexdigest()


class MirrorClient:
    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(source, 0))
        self.buffer = b""
        self.greeting = self.line()

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode(errors="replace")

    def ask(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def raw(self, data):
        self.sock.sendall(data)

    def closed(self):
        try:
            return self.line() is None
        except OSError:
            return True

    def close(self):
        self.sock.close()


def change_name(tag, when_ms, sequence):
    seconds = when_ms // 1000
    return "%d/%d.%d_%s_mirror_%06d-0" % (seconds // 3600, seconds % 3600, when_ms % 1000, tag, sequence)


class MirrorServerTest(harness.KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.WorkArea(
            settings={"base_dn": BASE, "log_level": "debug", "max_pass_guess": "Mirror 3 60 300",
                      "backup_ldif_file": "backups", "backup_grace_seconds": "0"},
            user_lines=USERS, modules=[("ldap", "3600 100 LDAP"), ("replicate", "3600 10 Mirror"), ("http", "3600 20 Web")])
        cls.addClassCleanup(cls.work.remove)
        # The replication settings live in the work area's replicate.ini.
        # Nothing listens on peer1's port unless a test does.
        cls.peer_port = harness.free_port()
        with open(cls.work.file("replicate.ini"), "w") as f:
            f.write("replicate_tag here\nreplicate_base_directory replication\nreplicate_username %s\n"
                    "replicate_password %s\nreplicate %s *,ou=out,%s 127.0.0.1:%d\nreplicate %s *,ou=out,%s 127.0.0.1:%d\n"
                    "replicate_in *%s\nlog_replicate log\n"
                    % (USER, SECRET, PEER_TAG, BASE, cls.peer_port, OTHER_PARTNER, BASE, harness.free_port(),
                       BASE))
        os.chmod(cls.work.file("replicate.ini"), 0o600)
        cls.server = harness.Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.port = cls.work.ports["replicate"]
        cls.url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]
        cls.clock = int(time.time() * 1000)
        cls.sequence = 0
        # The shipped store holds the base entry already.
        base = cls.ldif("dn: ou=out,%s\nobjectClass: organizationalUnit\nou: out\n" % BASE)
        assert base.returncode == 0, base.stderr

    @classmethod
    def ldif(cls, text, tool="ldapadd"):
        return subprocess.run(["/usr/bin/" + tool, "-x", "-H", cls.url, "-D", "cn=admin," + BASE, "-w", "adminpw"],
                              input=text, capture_output=True, text=True, timeout=60)

    @classmethod
    def next_name(cls, tag="other"):
        # Later than any change made here meanwhile: an older one would lose
        # to it (last writer wins).
        cls.clock = max(cls.clock + 7, int(time.time() * 1000))
        cls.sequence += 1
        return change_name(tag, cls.clock, cls.sequence)

    def client(self, source="127.0.0.1"):
        client = MirrorClient(self.port, source)
        self.addCleanup(client.close)
        self.assertEqual(client.greeting, "* Kestrune MIRROR v2.0e")
        return client

    def logged_in(self, tag=PEER_TAG, source="127.0.0.1"):
        client = self.client(source)
        salt = client.ask("SALT")
        self.assertRegex(salt, r"^\* [0-9a-f]{32}$")
        self.assertEqual(client.line(), "+OK")
        nonce = secrets.token_hex(16)
        answer = client.ask("LOGIN %s %s %s" % (nonce, client_proof(salt[2:], nonce, tag), tag))
        self.assertEqual(answer, "+OK Logged In " + server_proof(salt[2:], nonce, tag))
        return client

    def schema_sums(self):
        # A mismatch logs the local sums: learn them from one.
        client = self.logged_in()
        self.assertEqual(client.ask("SCHEMA 1 2 3"), "-ERR Schema CRC's do not match")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = re.findall(r"Local Schema CRC: (\d+) (\d+) (\d+)", self.work.log_text())
            if found:
                return found[-1]
            time.sleep(0.1)
        self.fail("no schema sums logged")

    def working(self, tag=PEER_TAG):
        client = self.logged_in(tag)
        self.assertEqual(client.ask("SCHEMA %s %s %s" % self.schema_sums()), "+OK Schema CRC match")
        return client

    def send(self, client, name, data):
        answer = client.ask("SEND %d %s" % (len(data), name))
        if answer != "+DATA":
            return answer
        client.raw(data)
        return client.line()

    def wait_for(self, predicate, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.2)
        return False

    def search(self, dn):
        return subprocess.run(["/usr/bin/ldapsearch", "-x", "-H", self.url, "-b", dn, "-s", "base", "-LLL"],
                              capture_output=True, text=True, timeout=60)

    def outgoing(self, tag=PEER_TAG):
        found = []
        for root, _, files in os.walk(self.work.file("replication", tag)):
            found += [os.path.join(root, name) for name in files if name.endswith(".dat")]
        return sorted(found)

    def test_commands_before_login_and_salt_twice(self):
        client = self.client()
        self.assertEqual(client.ask("SEND 10 1/x"), "-ERR Please login")
        self.assertEqual(client.ask("LOGIN a b"), "-ERR Please login")
        self.assertEqual(client.ask("GSCHEMA"), "-ERR Please login")
        self.assertEqual(client.ask("frobnicate now"), "-ERR Unknown Command {frobnicate}")
        self.assertEqual(client.ask("IDLE"), "+OK Done")
        self.assertEqual(client.ask("IDLE extra"), "-ERR Missing or Incorrect Number of Parameters")
        self.assertTrue(client.ask("salt").startswith("* "))
        self.assertEqual(client.line(), "+OK")
        self.assertEqual(client.ask("SALT"), "-ERR Only 1 SALT per connection sorry")
        self.assertEqual(client.ask("STATS"), "-ERR Please login")
        self.assertEqual(client.ask("QUIT"), "+OK QUIT")
        self.assertTrue(client.closed())

    def test_bad_login_closes_and_good_login_proves_the_server(self):
        client = self.client()
        salt = client.ask("SALT")[2:]
        client.line()
        nonce = secrets.token_hex(16)
        wrong = hmac.new(b"guess", nonce.encode(), hashlib.sha256).hexdigest()
        self.assertEqual(client.ask("LOGIN %s %s %s" % (nonce, wrong, PEER_TAG)), "-ERR Invalid username/password")
        self.assertTrue(client.closed())
        # Replaying a good proof under another server nonce fails too.
        good = self.client()
        salt2 = good.ask("SALT")[2:]
        good.line()
        self.assertNotEqual(salt, salt2)
        self.assertEqual(good.ask("LOGIN %s %s %s" % (nonce, client_proof(salt, nonce, PEER_TAG), PEER_TAG)),
                         "-ERR Invalid username/password")
        self.assertNotIn(SECRET, self.work.log_text())
        working = self.working()
        self.assertEqual(working.ask("IDLE"), "+OK Done")

    def test_failed_logins_count_against_the_guess_limit(self):
        # Its own address, so the block does not reach the other tests.
        for _ in range(3):
            client = self.client("127.0.0.2")
            salt = client.ask("SALT")[2:]
            client.line()
            nonce = secrets.token_hex(16)
            self.assertEqual(client.ask("LOGIN %s %s %s" % (nonce, "0" * 64, PEER_TAG)),
                             "-ERR Invalid username/password")
        client = self.client("127.0.0.2")
        salt = client.ask("SALT")[2:]
        client.line()
        nonce = secrets.token_hex(16)
        self.assertEqual(client.ask("LOGIN %s %s %s" % (nonce, client_proof(salt, nonce, PEER_TAG), PEER_TAG)),
                         "-ERR Invalid username/password")

    def test_grab_only_for_a_proven_configured_partner(self):
        client = self.client()
        self.assertEqual(client.ask("GRAB"), "-ERR Please login")
        stranger = self.working(tag="stranger")  # knows the secret, is no partner here
        self.assertEqual(stranger.ask("GRAB"), "-ERR Please login")
        self.assertEqual(stranger.ask("GBIN"), "-ERR Please login")
        client = self.working()
        self.assertEqual(client.ask("GRAB"), "+ready")
        for command, name in (("GSCHEMA", "schema.compress"), ("GBIN", "bins.compress")):
            head = client.ask(command)
            match = re.match(r"^\+(\d+) %s$" % re.escape(name), head)
            self.assertTrue(match, head)
            size = int(match.group(1))
            self.assertGreater(size, 0)
            while len(client.buffer) < size:
                client.buffer += client.sock.recv(65536)
            archive, client.buffer = client.buffer[:size], client.buffer[size:]
            self.assertEqual(client.line(), "+done")
        self.assertEqual(client.ask("GDONE"), "+OK Grabing Mode Done")
        self.assertEqual(client.ask("GSCHEMA"), "-ERR Please login")

    def test_stats_lists_checksums(self):
        client = self.working()
        self.assertEqual(client.ask("STATS"), "-ERR Missing or Incorrect Number of Parameters")
        client.sock.sendall(b'STATS ""\r\n')
        lines = []
        while True:
            line = client.line()
            self.assertIsNotNone(line)
            if not line.startswith("*"):
                break
            lines.append(line)
        self.assertEqual(line, "+OK done.")
        self.assertTrue(any(re.match(r'^\* "[^"]*" \d+ \d+ \d+$', l) for l in lines), lines)

    def test_send_blank_then_an_add_that_appears_in_ldapsearch(self):
        # An add made here is journalled for the partner; its file is the
        # delivery another origin would send.
        before = set(self.outgoing())
        self.assertEqual(self.ldif("dn: cn=carol,ou=out,%s\nobjectClass: person\ncn: carol\nsn: C\n" % BASE)
                         .returncode, 0)
        written = sorted(set(self.outgoing()) - before)
        self.assertEqual(len(written), 1, written)
        with open(written[0], "rb") as f:
            add = f.read()
        size, command, dn = add.split(b"\n", 1)[0].split(b"\t")
        self.assertEqual((command, dn), (b"add", b"cn=carol,ou=out," + BASE.encode()))
        self.assertEqual(int(size), len(add.split(b"\n", 1)[1]))  # no value files
        self.assertEqual(self.ldif("cn=carol,ou=out,%s\n" % BASE, tool="ldapdelete").returncode, 0)
        self.assertEqual(self.search("cn=carol,ou=out," + BASE).returncode, 32)
        journalled = set(self.outgoing())
        journalled_other = set(self.outgoing(OTHER_PARTNER))

        client = self.working()
        self.assertEqual(client.ask("SEND 0 1/x"), "-ERR No size detected")
        add_name = self.next_name(PEER_TAG)
        self.assertEqual(self.send(client, add_name, add), "+OK Added Data to server")
        self.assertEqual(self.send(client, add_name, add), "-ERR Already Received this Data {%s}"
                         % add_name.split("/")[1])
        self.assertEqual(self.send(client, self.next_name("here"), b"0\tBLANK\t\n").split(" {")[0], "-ERR Our Tag")
        self.assertEqual(self.send(client, self.next_name(PEER_TAG), b"0\tBLANK\t\n"), "+OK Added Blank to server")
        self.assertTrue(self.wait_for(lambda: self.search("cn=carol,ou=out," + BASE).returncode == 0),
                        self.work.log_text()[-3000:])
        self.assertIn("cn: carol", self.search("cn=carol,ou=out," + BASE).stdout)
        # The replication page counts the change applied here and dates the
        # receiving pass that found it.
        web, token = web_as_root(self.work)
        page = web.request("/admin.cgi", {"cmd": "replicate", "utoken": token})[2]
        self.assertGreaterEqual(int(re.search(r'id="in-touch">(\d+)<', page).group(1)), 1)
        self.assertRegex(re.search(r'id="in-check">([^<]*)<', page).group(1), r"^\d+sec$|min$|hour$")
        self.assertIn('id="in-failed">', page)
        # Applied from a partner: passed on to the other partner under the
        # origin's name, never back to its origin, and not journalled again
        # under ours.
        fresh = set(self.outgoing(OTHER_PARTNER)) - journalled_other
        self.assertIn(add_name.split("/")[1] + ".dat", [os.path.basename(p) for p in fresh])
        self.assertEqual(set(self.outgoing()) - journalled, set())
        self.assertEqual([p for p in fresh if "_here_" in p], [])
        # A change of a third origin that peer1 passes on waits in its own
        # stream and is not passed on again (copies never circle).
        relayed = self.next_name("other")
        self.assertEqual(self.send(client, relayed, b"0\tBLANK\t\n"), "+OK Added Blank to server")
        self.assertTrue(os.path.isdir(self.work.file("replication", "in", "other." + PEER_TAG)))
        self.assertNotIn(relayed.split("/")[1] + ".dat",
                         [os.path.basename(p) for p in self.outgoing(OTHER_PARTNER)])
        # Applied and marked: a second delivery is too old.
        self.assertTrue(self.send(client, add_name, add).startswith("-ERR Older than the applied mark"))
        self.assertEqual(client.ask("QUIT"), "+OK QUIT")

    def test_journal_writes_nothing_for_a_change_the_store_refused(self):
        before = set(self.outgoing())
        missing_parent = self.ldif("dn: cn=x,ou=nowhere,ou=out,%s\nobjectClass: person\ncn: x\nsn: X\n" % BASE)
        self.assertNotEqual(missing_parent.returncode, 0)
        self.assertEqual(self.ldif("dn: cn=dave,%s\nobjectClass: person\ncn: dave\nsn: D\n" % BASE).returncode, 0)
        self.assertEqual(set(self.outgoing()), before)  # outside the partner's pattern, or refused
        self.assertEqual([n for n in os.listdir(self.work.file("replication", PEER_TAG))
                          if not n.isdigit()], [])

    def snapshot(self):
        """Every path of the work area outside the replication folder and the
        logs, and every change-file-like name in the folders above it."""
        paths = set()
        for root, dirs, files in os.walk(self.work.path):
            for name in files + dirs:
                path = os.path.join(root, name)
                if not path.startswith((self.work.file("replication"), self.work.file("log"))):
                    paths.add(path)
        above = os.path.dirname(self.work.path)
        for root in (above, os.path.dirname(above)):
            paths.update(os.path.join(root, n) for n in os.listdir(root) if "_mirror_" in n)
        return paths

    def test_sender_reports_a_partner_with_an_unrelated_greeting(self):
        listener = socket.create_server(("127.0.0.1", self.peer_port))
        self.addCleanup(listener.close)
        listener.settimeout(20)
        for _ in range(2):  # retried, and reported each time in the partner's log
            peer, _ = listener.accept()
            peer.sendall(b"hello there\r\n")
            peer.close()
        expected = "Unexpected or No Response from 127.0.0.1:%d (hello there)" % self.peer_port

        def reported():
            try:
                with open(self.work.file("log", "rep-%s.log" % PEER_TAG), errors="replace") as f:
                    return f.read().count(expected) >= 2
            except FileNotFoundError:
                return False
        self.assertTrue(self.wait_for(reported), expected)

    def test_hostile_peer(self):
        before = self.snapshot()
        blank = b"0\tBLANK\t\n"
        client = self.working()
        for name in ["../../%s" % self.next_name(), "1/../../x_mirror_000001", "..\\..\\1.1_a_mirror_000001",
                     "1/1.1_../../a_mirror_000001", "1/1.1_in_mirror_000001", "12a/1.1_a_mirror_000001",
                     "1/1.1_a_mirror_000001/../../../x", "/tmp/1.1_a_mirror_000001"]:
            self.assertEqual(self.send(client, name, blank), "-ERR Bad change file name", name)
        # Declared smaller than the file: what arrives is not a change file;
        # the peer is out of step and dropped.
        record = b"500\tadd\tcn=zed,%s\n" % BASE.encode() + b"x" * 500
        self.assertTrue(self.send(client, self.next_name("evil"), record[:40]).startswith("-ERR Bad change file"))
        self.assertTrue(client.closed())
        # Declared larger than what comes before the peer leaves: no file.
        client = self.working()
        self.assertEqual(client.ask("SEND 4000 %s" % self.next_name("evil")), "+DATA")
        client.raw(record)
        client.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(client.line().startswith("-ERR Download failed missing data: 4000"))
        self.assertTrue(client.closed())
        # A create that fails: the octets were the file's, never commands.
        with open(self.work.file("replication", "in", "blocked." + PEER_TAG), "w") as f:
            f.write("not a folder")
        client = self.working()
        image = b"\r\nQUIT\r\nIDLE\r\n"
        payload = b"%d\tadd\tcn=q,%s\n" % (len(image), BASE.encode()) + image
        answer = self.send(client, self.next_name("blocked"), payload)
        self.assertTrue(answer.startswith("-ERR Failed to create file"), answer)
        self.assertEqual(client.ask("IDLE"), "+OK Done")
        self.assertEqual(self.snapshot(), before)
        for root, _, files in os.walk(self.work.file("replication", "in")):
            self.assertFalse([f for f in files if "evil" in f], root)
        self.assertEqual(self.working().ask("IDLE"), "+OK Done")


if __name__ == "__main__":
    unittest.main()
