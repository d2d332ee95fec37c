"""TLS end to end: StartTLS with ldapsearch -ZZ and python-ldap, ldaps://
with LDAPTLS_REQCERT=never, curl -k on https, StartTLS twice on one
connection (operationsError), require_tls_for_bind, and a certificate path
that does not exist (the TLS modules are refused, the others serve)."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from kestrune_harness import KestruneTestCase, Server, WorkArea

BASE_DN = "dc=example,dc=com"
ADMIN = "cn=admin," + BASE_DN
PASSWORD = "tls-secret"

# ExtendedRequest { requestName [0] "1.3.6.1.4.1.1466.20037" }, message id 1.
START_TLS = bytes([0x30, 0x1D, 0x02, 0x01, 0x01, 0x77, 0x18, 0x80, 0x16]) + b"1.3.6.1.4.1.1466.20037"


def make_certificate(folder):
    """A throwaway self-signed certificate and key made with the openssl tool."""
    cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True, timeout=60)
    return cert, key


def read_ldap_message(stream):
    """One BER envelope from a socket-like object (short-form or long-form length)."""
    def take(count):
        data = b""
        while len(data) < count:
            chunk = stream.recv(count - len(data))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return data
    head = take(2)
    length = head[1]
    if length & 0x80:
        length = int.from_bytes(take(length & 0x7F), "big")
    return take(length)


def result_code(envelope):
    """Result code of an LDAPResult inside an envelope body (messageID, [APPLICATION n] ...)."""
    at = 2 + envelope[1]  # skip the message id
    at += 1               # the operation tag
    length = envelope[at]
    at += 1 + (length & 0x7F if length & 0x80 else 0)
    assert envelope[at] == 0x0A, envelope
    return envelope[at + 2]


class TlsTest(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrune_tls_")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cert, key = make_certificate(cls.folder)
        cls.work = WorkArea(
            settings={"base_dn": BASE_DN, "tls_cert_file": cert, "tls_key_file": key, "require_tls_for_bind": "yes"},
            user_lines=["%s:%s:*:ALL,ADMIN" % (ADMIN, PASSWORD), ":::SEARCH"],
            modules=[("ldap", "3600 20 LDAP"), ("ldaps", "3600 20 LDAPS"), ("https", "3600 20 WebTLS")])
        cls.addClassCleanup(cls.work.remove)
        cls.server = Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.env = dict(os.environ, LDAPTLS_REQCERT="never")

    def ldapsearch(self, *args):
        return subprocess.run(["/usr/bin/ldapsearch", "-x", "-LLL"] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=60)

    def test_start_tls_and_ldaps_with_ldapsearch(self):
        plain = "ldap://127.0.0.1:%d" % self.work.ports["ldap"]
        secure = "ldaps://127.0.0.1:%d" % self.work.ports["ldaps"]
        for args in (["-ZZ", "-H", plain], ["-H", secure]):
            result = self.ldapsearch(*args, "-D", ADMIN, "-w", PASSWORD, "-b", "", "-s", "base", "supportedExtension")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("supportedExtension: 1.3.6.1.4.1.1466.20037", result.stdout)
        # A password bind without TLS is refused with confidentialityRequired.
        result = self.ldapsearch("-H", plain, "-D", ADMIN, "-w", PASSWORD, "-b", "", "-s", "base")
        self.assertEqual(result.returncode, 13, result.stdout + result.stderr)

    def test_https_with_curl(self):
        result = subprocess.run(["curl", "-s", "-S", "-k", "--max-time", "10",
                                 "https://127.0.0.1:%d/" % self.work.ports["https"]],
                                capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"<h1>Kestrune v2.0e</h1>", result.stdout)
        # A client that speaks plain HTTP to the TLS port gets nothing served.
        with socket.create_connection(("127.0.0.1", self.work.ports["https"]), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            self.assertNotIn(b"Kestrune", s.recv(4096))

    def test_start_tls_twice_is_an_operations_error(self):
        with socket.create_connection(("127.0.0.1", self.work.ports["ldap"]), timeout=10) as raw:
            raw.sendall(START_TLS)
            self.assertEqual(result_code(read_ldap_message(raw)), 0)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with context.wrap_socket(raw) as tls:
                self.assertIn(tls.version(), ("TLSv1.2", "TLSv1.3"))
                tls.sendall(START_TLS.replace(b"\x02\x01\x01", b"\x02\x01\x02", 1))
                self.assertEqual(result_code(read_ldap_message(tls)), 1)  # operationsError
                # The connection still works over TLS after the refusal.
                tls.sendall(bytes([0x30, 0x05, 0x02, 0x01, 0x03, 0x42, 0x00]))  # unbind

    def test_python_ldap_start_tls_bind(self):
        import ldap
        connection = ldap.initialize("ldap://127.0.0.1:%d" % self.work.ports["ldap"])
        self.addCleanup(connection.unbind_s)
        connection.set_option(ldap.OPT_X_TLS_REQUIRE_CERT, ldap.OPT_X_TLS_NEVER)
        connection.set_option(ldap.OPT_X_TLS_NEWCTX, 0)
        with self.assertRaises(ldap.CONFIDENTIALITY_REQUIRED):
            connection.simple_bind_s(ADMIN, PASSWORD)
        connection.start_tls_s()
        connection.simple_bind_s(ADMIN, PASSWORD)
        self.assertEqual(connection.whoami_s().lower(), "dn:" + ADMIN)


class WrongCertificateTest(KestruneTestCase):
    def test_tls_modules_refused_others_serve(self):
        work = self.make_work(
            settings={"base_dn": BASE_DN, "tls_cert_file": "/nonexistent/server.crt",
                      "tls_key_file": "/nonexistent/server.key"},
            modules=[("ldap", "3600 20 LDAP"), ("ldaps", "3600 20 LDAPS"), ("http", "3600 20 Web"),
                     ("https", "3600 20 WebTLS")])
        self.start_server(work)
        log = work.log_text()
        self.assertIn("NLDAPS: Failed to setup TLS: tls_cert_file '/nonexistent/server.crt' cannot be used", log)
        self.assertIn("MODULE: 'ldaps' Failed to setup correctly", log)
        self.assertIn("MODULE: 'https' Failed to setup correctly", log)
        self.assertIn("NLDAP: StartTLS not offered", log)
        for kind in ("ldaps", "https"):
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", work.ports[kind]), timeout=5).close()
        result = subprocess.run(["/usr/bin/ldapsearch", "-x", "-LLL", "-H", "ldap://127.0.0.1:%d" % work.ports["ldap"],
                                 "-b", "", "-s", "base", "namingContexts"], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = subprocess.run(["curl", "-s", "--max-time", "10", "http://127.0.0.1:%d/" % work.ports["http"]],
                                capture_output=True, timeout=30)
        self.assertIn(b"Kestrune", result.stdout)
        # StartTLS on the plain port: the server has no certificate to offer.
        result = subprocess.run(["/usr/bin/ldapsearch", "-x", "-ZZ", "-H", "ldap://127.0.0.1:%d" % work.ports["ldap"],
                                 "-b", "", "-s", "base"], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("unavailable", (result.stderr + result.stdout).lower())


if __name__ == "__main__":
    unittest.main()
