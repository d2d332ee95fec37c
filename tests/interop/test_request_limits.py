"""What one request may cost, against the real binary: over-long DNs answer
invalidDNSyntax, over-size filters, attribute lists and control lists
unwillingToPerform, a message over ldap_max_pdu ends the connection, and a
request trickled in a byte at a time is cut off after ldap_request_timeout so
the module's connections stay free for others. Each refusal leaves the
connection serving."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402
from ldap.controls import LDAPControl  # noqa: E402

BASE = "dc=example,dc=com"
ADMIN = ("cn=admin," + BASE, "Admin-Pass-77")
# A simple bind of cn=x with password y, message id 1.
BIND = b"\x30\x11\x02\x01\x01\x60\x0c\x02\x01\x03\x04\x04cn=x\x80\x01y"


class RequestLimitsTest(harness.KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.WorkArea(
            settings={"base_dn": BASE, "admin_username": ADMIN[0], "admin_password": ADMIN[1],
                      "ldap_max_pdu": "300000", "ldap_request_timeout": "2", "ldap_max_filter_items": "50",
                      "ldap_max_attributes": "40", "ldap_max_controls": "4"},
            user_lines=["::*:SEARCH"], modules=[("ldap", "3600 3 LDAP")])
        cls.addClassCleanup(cls.work.remove)
        cls.server = harness.Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]

    def connect(self, who=None):
        conn = ldap.initialize(self.url)
        conn.set_option(ldap.OPT_NETWORK_TIMEOUT, 10)
        conn.set_option(ldap.OPT_TIMEOUT, 10)
        conn.protocol_version = 3
        if who:
            conn.simple_bind_s(*who)
        self.addCleanup(conn.unbind_s)
        return conn

    def test_long_dns_answer_invalid_dn_syntax(self):
        conn = self.connect()
        cases = [
            ("1,025 short RDNs", "a=1," * 1024 + BASE, ldap.INVALID_DN_SYNTAX),
            ("40,000 RDNs", "a=1," * 40000 + BASE, ldap.INVALID_DN_SYNTAX),
            ("one RDN over 64 KiB", "cn=" + "x" * (64 * 1024) + "," + BASE, ldap.INVALID_DN_SYNTAX),
            ("1,000 RDNs is allowed", "a=1," * 1000 + BASE, ldap.NO_SUCH_OBJECT),
            ("escaped commas are not RDNs", "cn=" + "\\," * 1500 + "," + BASE, ldap.NO_SUCH_OBJECT),
        ]
        for what, dn, error in cases:
            with self.subTest(what):
                with self.assertRaises(error):
                    conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)")
        with self.assertRaises(ldap.INVALID_DN_SYNTAX):
            conn.compare_s("a=1," * 2000 + BASE, "cn", b"x")
        self.assertTrue(conn.search_s(BASE, ldap.SCOPE_BASE, "(objectClass=*)"))

    def test_oversize_filters_attribute_lists_and_controls(self):
        conn = self.connect()
        many = "(|" + "".join("(cn=a%d)" % i for i in range(60)) + ")"
        few = "(|" + "".join("(cn=a%d)" % i for i in range(40)) + ")"
        nested = "(!" * 30 + "(cn=a)" + ")" * 30
        substrings = "(cn=" + "a*" * 60 + "b)"
        for what, call, refused in [
                ("60 tests", lambda: conn.search_s(BASE, ldap.SCOPE_BASE, many), True),
                ("40 tests", lambda: conn.search_s(BASE, ldap.SCOPE_BASE, few), False),
                ("30 nots and a test", lambda: conn.search_s(BASE, ldap.SCOPE_BASE, nested), False),
                ("60 substring parts", lambda: conn.search_s(BASE, ldap.SCOPE_BASE, substrings), True),
                ("41 attributes", lambda: conn.search_s(BASE, ldap.SCOPE_BASE, attrlist=["cn%d" % i for i in range(41)]),
                 True),
                ("40 attributes", lambda: conn.search_s(BASE, ldap.SCOPE_BASE, attrlist=["cn%d" % i for i in range(40)]),
                 False),
                ("5 controls", lambda: conn.search_ext_s(BASE, ldap.SCOPE_BASE, serverctrls=[
                    LDAPControl("1.2.3.%d" % i, False) for i in range(5)]), True),
                ("4 controls", lambda: conn.search_ext_s(BASE, ldap.SCOPE_BASE, serverctrls=[
                    LDAPControl("1.2.3.%d" % i, False) for i in range(4)]), False)]:
            with self.subTest(what):
                if refused:
                    with self.assertRaises(ldap.UNWILLING_TO_PERFORM):
                        call()
                else:
                    call()
        self.server.wait_for_log("refused: Filter of more than 50 items", timeout=10)

    def test_message_over_max_pdu_ends_the_connection(self):
        admin = self.connect(ADMIN)
        admin.add_s("cn=small," + BASE, [("objectClass", [b"person"]), ("cn", [b"small"]), ("sn", [b"x" * 1000]),
                                              ("description", [b"y" * 250000])])
        with self.assertRaises((ldap.SERVER_DOWN, ldap.PROTOCOL_ERROR, ldap.CONNECT_ERROR)):
            admin.add_s("cn=big," + BASE, [("objectClass", [b"person"]), ("cn", [b"big"]), ("sn", [b"x" * 310000])])
        self.server.wait_for_log("Message Too Large (", timeout=10)
        self.assertTrue(self.connect().search_s("cn=small," + BASE, ldap.SCOPE_BASE))

    def test_trickled_requests_time_out_and_free_the_module(self):
        # Three connections (the module's limit) each trickle a bind that
        # never ends; once they are cut off a new client is served.
        stop = threading.Event()
        sockets = []

        def trickle(s):
            try:
                for octet in BIND[:-1]:
                    if stop.is_set():
                        return
                    s.sendall(bytes([octet]))
                    time.sleep(0.4)
            except OSError:
                pass

        threads = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", self.work.ports["ldap"]), timeout=10)
            sockets.append(s)
            t = threading.Thread(target=trickle, args=(s,), daemon=True)
            t.start()
            threads.append(t)
        self.addCleanup(lambda: [s.close() for s in sockets])
        self.addCleanup(stop.set)
        served = False
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not served:
            try:
                conn = ldap.initialize(self.url)
                conn.set_option(ldap.OPT_NETWORK_TIMEOUT, 2)
                conn.set_option(ldap.OPT_TIMEOUT, 2)
                served = bool(conn.search_s(BASE, ldap.SCOPE_BASE))
                conn.unbind_s()
            except ldap.LDAPError:
                time.sleep(0.3)
        self.assertTrue(served, "no client served while the trickled requests were pending")
        self.server.wait_for_log("Request not complete in time", timeout=10)
        # The trickled bytes got no answer except the notice of disconnection.
        for s in sockets:
            s.settimeout(5)
            data = b""
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            self.assertIn(b"1.3.6.1.4.1.1466.20036", data)


if __name__ == "__main__":
    unittest.main()
