"""The LDAP connection handler against real clients: the RootDSE read,
anonymous, "user.dat" and entry-password binds, rights on a subtree,
ldapwhoami, ldappasswd, abandon, refused critical controls, and malformed
input after which the server still answers a new client. Passwords must not
reach the log or the protocol traces."""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402
import ldap.modlist  # noqa: E402
from ldap.controls import LDAPControl  # noqa: E402

BASE = "dc=example,dc=com"
PEOPLE = "ou=people," + BASE
ADMIN = ("cn=admin," + BASE, "Admin-Pass-77")
READER = ("cn=reader," + BASE, "Reader-Pass-31")
MANAGER = ("cn=manager," + BASE, "Manager-Pass-52")
ALICE = ("uid=alice," + PEOPLE, "Alice-Pass-19")
SECRETS = [ADMIN[1], READER[1], MANAGER[1], ALICE[1], "Alice-New-Pass-8"]
NOTICE_OID = b"1.3.6.1.4.1.1466.20036"


class LdapBindTest(harness.KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.WorkArea(
            settings={"base_dn": BASE, "record_password": "userPassword", "admin_username": ADMIN[0],
                      "admin_password": ADMIN[1], "debug_ldap_log": "./trace/"},
            user_lines=["%s:%s:*:SEARCH" % READER, "%s:%s:%s:ALL" % (MANAGER + (PEOPLE,)), ":::SEARCH"],
            modules=[("ldap", "3600 20 LDAP")])
        os.makedirs(cls.work.file("trace"), exist_ok=True)
        cls.server = harness.Server(cls.work)
        try:
            cls.server.start()
            cls.port = cls.work.ports["ldap"]
            cls.url = "ldap://127.0.0.1:%d" % cls.port
            cls.populate()
        except BaseException:
            cls.server.stop()
            cls.work.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.work.remove()

    @classmethod
    def connect(cls, who=None):
        conn = ldap.initialize(cls.url)
        conn.set_option(ldap.OPT_NETWORK_TIMEOUT, 10)
        conn.set_option(ldap.OPT_TIMEOUT, 10)
        conn.protocol_version = 3
        if who:
            conn.simple_bind_s(*who)
        return conn

    @classmethod
    def populate(cls):
        conn = cls.connect(ADMIN)
        try:
            for dn, attrs in [
                    (BASE, {"objectClass": [b"top", b"dcObject", b"organization"], "dc": [b"example"],
                            "o": [b"Example"]}),
                    (PEOPLE, {"objectClass": [b"top", b"organizationalUnit"], "ou": [b"people"]}),
                    (ALICE[0], {"objectClass": [b"top", b"inetOrgPerson"], "uid": [b"alice"], "cn": [b"Alice"],
                                "sn": [b"Liddell"], "userPassword": [ALICE[1].encode()]})]:
                try:
                    conn.add_s(dn, ldap.modlist.addModlist(attrs))
                except ldap.ALREADY_EXISTS:
                    pass
        finally:
            conn.unbind_s()

    def tool(self, *args):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=30)

    def assert_still_serving(self):
        conn = self.connect(READER)
        self.assertEqual(conn.whoami_s(), "dn:" + READER[0])
        conn.unbind_s()

    # ---- reads and binds

    def test_root_dse(self):
        out = self.tool("ldapsearch", "-x", "-LLL", "-H", self.url, "-b", "", "-s", "base")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("supportedExtension: 1.3.6.1.4.1.4203.1.11.3", out.stdout)
        self.assertIn("supportedExtension: 1.3.6.1.4.1.4203.1.11.1", out.stdout)
        self.assertIn("supportedLDAPVersion: 3", out.stdout)
        self.assertNotIn("supportedSASLMechanisms", out.stdout)

    def test_binds(self):
        cases = [
            ("anonymous", ("", ""), None, ""),
            ("user.dat right password", READER, None, "dn:" + READER[0]),
            ("user.dat wrong password", (READER[0], "wrong"), ldap.INVALID_CREDENTIALS, None),
            ("entry password", ALICE, None, "dn:" + ALICE[0]),
            ("entry wrong password", (ALICE[0], READER[1]), ldap.INVALID_CREDENTIALS, None),
            ("name without password", (READER[0], ""), ldap.UNWILLING_TO_PERFORM, None),
        ]
        for what, who, error, identity in cases:
            with self.subTest(what):
                conn = self.connect()
                try:
                    if error:
                        with self.assertRaises(error):
                            conn.simple_bind_s(*who)
                        self.assertEqual(conn.whoami_s(), "")  # left anonymous
                    else:
                        conn.simple_bind_s(*who)
                        self.assertEqual(conn.whoami_s(), identity)
                finally:
                    conn.unbind_s()

    def test_rights_on_a_subtree(self):
        conn = self.connect(MANAGER)
        try:
            inside = "uid=bob," + PEOPLE
            conn.add_s(inside, ldap.modlist.addModlist(
                {"objectClass": [b"top", b"inetOrgPerson"], "uid": [b"bob"], "cn": [b"Bob"], "sn": [b"B"]}))
            with self.assertRaises(ldap.INSUFFICIENT_ACCESS):
                conn.add_s("ou=other," + BASE, ldap.modlist.addModlist(
                    {"objectClass": [b"top", b"organizationalUnit"], "ou": [b"other"]}))
            conn.delete_s(inside)
        finally:
            conn.unbind_s()
        reader = self.connect(READER)
        try:
            with self.assertRaises(ldap.INSUFFICIENT_ACCESS):
                reader.add_s("uid=eve," + PEOPLE, ldap.modlist.addModlist(
                    {"objectClass": [b"top", b"inetOrgPerson"], "uid": [b"eve"], "cn": [b"E"], "sn": [b"E"]}))
        finally:
            reader.unbind_s()

    def test_ldapwhoami(self):
        out = self.tool("ldapwhoami", "-x", "-H", self.url, "-D", READER[0], "-w", READER[1])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), "dn:" + READER[0])
        out = self.tool("ldapwhoami", "-x", "-H", self.url)
        self.assertEqual(out.stdout.strip(), "anonymous")
        out = self.tool("ldapwhoami", "-x", "-H", self.url, "-D", READER[0], "-w", "wrong")
        self.assertEqual(out.returncode, 49, out.stderr)

    def test_ldappasswd(self):
        dn = "uid=carol," + PEOPLE
        admin = self.connect(ADMIN)
        admin.add_s(dn, ldap.modlist.addModlist(
            {"objectClass": [b"top", b"inetOrgPerson"], "uid": [b"carol"], "cn": [b"Carol"], "sn": [b"C"],
             "userPassword": [b"Carol-Old-1"]}))
        admin.unbind_s()
        try:
            # Her own change: the old password is checked.
            out = self.tool("ldappasswd", "-x", "-H", self.url, "-D", dn, "-w", "Carol-Old-1",
                            "-a", "wrong", "-s", "Carol-New-2")
            self.assertNotEqual(out.returncode, 0)
            out = self.tool("ldappasswd", "-x", "-H", self.url, "-D", dn, "-w", "Carol-Old-1",
                            "-a", "Carol-Old-1", "-s", "Carol-New-2")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.connect((dn, "Carol-New-2")).unbind_s()
            with self.assertRaises(ldap.INVALID_CREDENTIALS):
                self.connect((dn, "Carol-Old-1"))
            # Another user's entry is refused.
            out = self.tool("ldappasswd", "-x", "-H", self.url, "-D", ALICE[0], "-w", ALICE[1],
                            "-a", "Carol-New-2", "-s", "x", dn)
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("Insufficient access", out.stdout + out.stderr)
            # The administrator resets it; with no new password one is generated.
            out = self.tool("ldappasswd", "-x", "-H", self.url, "-D", ADMIN[0], "-w", ADMIN[1], dn)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertTrue(out.stdout.startswith("New password: "), out.stdout)
            generated = out.stdout.split(":", 1)[1].strip()
            self.connect((dn, generated)).unbind_s()
            # The stored value is coded, never the clear text.
            admin = self.connect(ADMIN)
            stored = admin.search_s(dn, ldap.SCOPE_BASE, attrlist=["userPassword"])[0][1]["userPassword"][0]
            admin.unbind_s()
            self.assertTrue(stored.lower().startswith(b"{ssha}"), stored)
        finally:
            admin = self.connect(ADMIN)
            admin.delete_s(dn)
            admin.unbind_s()

    def test_abandon_and_critical_controls(self):
        conn = self.connect(READER)
        try:
            msgid = conn.search(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)")
            conn.abandon(msgid)
            self.assertEqual(conn.whoami_s(), "dn:" + READER[0])
            # Refused and not performed: the connection keeps its identity.
            with self.assertRaises(ldap.UNAVAILABLE_CRITICAL_EXTENSION):
                conn.simple_bind_s(*MANAGER, serverctrls=[LDAPControl("1.2.3.4.5.6", True)])
            self.assertEqual(conn.whoami_s(), "dn:" + READER[0])
            conn.simple_bind_s(*MANAGER, serverctrls=[LDAPControl("1.2.3.4.5.6", False)])
            self.assertEqual(conn.whoami_s(), "dn:" + MANAGER[0])
        finally:
            conn.unbind_s()

    # ---- malformed input

    def raw(self, octets, expect_notice):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            s.sendall(octets)
            if not expect_notice:
                return
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertIn(NOTICE_OID, data)
            self.assertEqual(data[:5], b"\x30" + bytes([len(data) - 2]) + b"\x02\x01\x00")  # message id 0
        finally:
            s.close()

    def test_malformed_input(self):
        inner = b"\x02\x01\x01"
        for _ in range(100):
            inner = b"\x30" + ber_length(len(inner)) + inner
        deep_body = b"\x02\x01\x07\x63" + ber_length(len(inner)) + inner
        cases = [
            ("truncated message", b"\x30\x0c\x02\x01\x01\x60\x07\x02", False),
            ("huge length", b"\x30\x84\x7f\xff\xff\xff\x02\x01\x01", True),
            ("deep nesting", b"\x30" + ber_length(len(deep_body)) + deep_body, True),
            ("unknown operation", b"\x30\x08\x02\x01\x03\x71\x03\x04\x01x", True),
        ]
        for what, octets, notice in cases:
            with self.subTest(what):
                self.raw(octets, notice)
                self.assert_still_serving()

    def test_zz_passwords_never_in_clear(self):
        # Runs last (name order): every other test has bound by then.
        self.assert_still_serving()
        self.server.wait_for_log("Command 'BIND'")
        log = self.work.log_text()
        traces = []
        for name in os.listdir(self.work.file("trace")):
            with open(self.work.file("trace", name), "rb") as f:
                traces.append(f.read())
        self.assertTrue(traces, "no trace files were written")
        for secret in SECRETS:
            self.assertNotIn(secret, log)
            for text in traces:
                self.assertNotIn(secret.encode(), text)


class ShippedGuessLimitTest(harness.KestruneTestCase):
    """The shipped settings (dist's module lines and limits, unchanged): good
    logins never count, the eleventh failure within a minute blocks the
    address, and then even the right password is refused."""

    def test_guess_limit_with_shipped_settings(self):
        work = self.make_work(settings={"base_dn": BASE, "record_password": "userPassword",
                                        "admin_username": ADMIN[0], "admin_password": ADMIN[1]})
        server = self.start_server(work)
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]

        def bind(who):
            conn = ldap.initialize(url)
            conn.set_option(ldap.OPT_NETWORK_TIMEOUT, 10)
            try:
                conn.simple_bind_s(*who)
                return True
            except ldap.INVALID_CREDENTIALS:
                return False
            finally:
                conn.unbind_s()

        admin = ldap.initialize(url)
        admin.simple_bind_s(*ADMIN)
        admin.add_s(PEOPLE, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"people"]}))
        admin.add_s(ALICE[0], ldap.modlist.addModlist(
            {"objectClass": [b"inetOrgPerson"], "uid": [b"alice"], "cn": [b"Alice"], "sn": [b"L"],
             "userPassword": [ALICE[1].encode()]}))
        admin.unbind_s()
        # Good logins through user.dat and through the entry's password: none counts.
        for _ in range(12):
            self.assertTrue(bind(ADMIN))
            self.assertTrue(bind(ALICE))
        for i in range(9):
            self.assertFalse(bind((ALICE[0], "wrong-%d" % i)), i)
        self.assertTrue(bind(ADMIN), "nine failures are within the limit")
        self.assertFalse(bind((ADMIN[0], "wrong")))
        self.assertFalse(bind(ADMIN), "ten failures block the address: even the right password is refused")
        self.assertFalse(bind(ALICE))
        server.wait_for_log("PassCheck Refused : Hit Max IP Rate (10 in 60sec)", timeout=10)


def ber_length(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return b"\x81" + bytes([n])
    return b"\x82" + n.to_bytes(2, "big")


if __name__ == "__main__":
    unittest.main()
