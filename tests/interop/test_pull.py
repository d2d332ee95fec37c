"""The directory pull over its transports and its partial answers, started
from the import page: over ldaps:// from another Kestrune's LDAPS module,
trusted through tls_client_ca_file, binary values intact; refused when the
source's certificate is not trusted; and a source that answers
sizeLimitExceeded (a slapd with a size limit) is reported as a failure in
the counts and the feed log, never as a complete pull."""

import os
import re
import shutil
import tempfile
import time
import unittest

import ldap
import ldap.modlist

from kestrune_harness import KestruneTestCase, Server, WorkArea, make_signed_certificate
from test_web_admin import Web

try:
    import slapd_harness
    NO_SLAPD = slapd_harness.available()
except ImportError as error:  # pragma: no cover - the harness is in this folder
    NO_SLAPD = str(error)

SUFFIX = "dc=remote,dc=test"
PEOPLE = "ou=people," + SUFFIX
USERS = ["root:rootpw:*:ALL,ADMIN,HIDDEN20", "manager:managerpw:*:ALL,HIDDEN255",
         "cn=admin,%s:Source-Secret-5521:*:ALL,HIDDEN255" % SUFFIX]
SECRET = "Source-Secret-5521"
PHOTO = bytes(range(256)) * 3 + b"\x00\r\n\x00tail"
NAMES = ["ann", "bob", "cid", "dan"]


def fill(conn):
    conn.add_s(PEOPLE, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"people"]}))
    for name in NAMES:
        conn.add_s("cn=%s,%s" % (name, PEOPLE), ldap.modlist.addModlist(
            {"objectClass": [b"inetOrgPerson"], "cn": [name.encode()], "sn": [b"Remote"],
             "jpegPhoto": [PHOTO + name.encode()]}))


class PullTestCase(KestruneTestCase):
    def puller(self, settings=None):
        """A Kestrune with the import page; its LDAP connection and page token."""
        work = WorkArea(modules=[("ldap", "3600 10 LDAP"), ("http", "3600 20 Web")],
                        settings=dict({"base_dn": SUFFIX}, **(settings or {})), user_lines=USERS[:2])
        self.addCleanup(work.remove)
        server = Server(work)
        self.addCleanup(server.stop)
        server.start()
        web = Web(work.ports["http"])
        token, _ = web.login("root", "rootpw")
        local = ldap.initialize("ldap://127.0.0.1:%d" % work.ports["ldap"])
        local.simple_bind_s("root", "rootpw")
        return work, web, token, local

    def pull(self, web, token, server, rootdn=None):
        """Starts a whole pull of PEOPLE; the first page's text and, when it
        started, the status page once the feed has ended."""
        _, _, first = web.request("/admin.cgi", {
            "cmd": "do_suck", "utoken": token, "suck_server": server, "suck_dn": PEOPLE,
            "suck_id": rootdn or "cn=admin," + SUFFIX, "suck_pass": SECRET, "suck_whole": "on",
            "suck_exists": "on"})
        if "Failed to connect" in first:
            return first, None
        deadline = time.monotonic() + 30
        text = first
        while "Import finished." not in text:
            self.assertLess(time.monotonic(), deadline, text)
            time.sleep(0.3)
            _, _, text = web.request("/admin.cgi", {"cmd": "suck", "utoken": token}, "GET")
        return first, text

    def count(self, text, name):
        return int(re.search(r'id="count-%s">(\d+)<' % name, text).group(1))


class LdapsPullTest(PullTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrune-pull-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.ca, cert, key = make_signed_certificate(cls.folder)
        cls.source = WorkArea(modules=[("ldap", "3600 10 LDAP"), ("ldaps", "3600 10 LDAPS")], user_lines=USERS,
                              settings={"base_dn": SUFFIX, "tls_cert_file": cert, "tls_key_file": key})
        cls.addClassCleanup(cls.source.remove)
        server = Server(cls.source)
        cls.addClassCleanup(server.stop)
        server.start()
        conn = ldap.initialize("ldap://127.0.0.1:%d" % cls.source.ports["ldap"])
        conn.simple_bind_s("cn=admin," + SUFFIX, SECRET)
        fill(conn)
        cls.url = "ldaps://127.0.0.1:%d" % cls.source.ports["ldaps"]

    def test_pull_over_ldaps_from_a_trusted_source(self):
        work, web, token, local = self.puller({"tls_client_ca_file": self.ca})
        _, text = self.pull(web, token, self.url)
        self.assertIsNotNone(text, "the pull did not start")
        self.assertEqual((self.count(text, "added"), self.count(text, "failed")), (1 + len(NAMES), 0), text)
        for name in NAMES:
            copied = local.search_s("cn=%s,%s" % (name, PEOPLE), ldap.SCOPE_BASE)[0][1]
            self.assertEqual(copied["jpegPhoto"], [PHOTO + name.encode()])
        self.assertNotIn(SECRET, work.log_text())

    def test_an_untrusted_source_certificate_is_refused(self):
        # The test authority is in no system store.
        work, web, token, local = self.puller()
        first, _ = self.pull(web, token, self.url)
        self.assertIn("Failed to connect to LDAP server.", first)
        self.assertEqual(local.search_s(SUFFIX, ldap.SCOPE_ONELEVEL, attrlist=["1.1"]), [])
        self.assertNotIn(SECRET, work.log_text())


@unittest.skipIf(NO_SLAPD, NO_SLAPD)
class SizeLimitedSourceTest(PullTestCase):
    def test_size_limit_exceeded_is_a_failure_in_the_counts(self):
        slapd = slapd_harness.Slapd(SUFFIX, "cn=admin," + SUFFIX, SECRET, size_limit=2)
        self.addCleanup(slapd.stop)
        slapd.start()
        remote = ldap.initialize(slapd.uri)
        remote.simple_bind_s("cn=admin," + SUFFIX, SECRET)
        remote.add_s(SUFFIX, ldap.modlist.addModlist({"objectClass": [b"dcObject", b"organization"],
                                                      "dc": [b"remote"], "o": [b"Remote"]}))
        fill(remote)
        # The size limit binds every user but the rootdn: pull as a plain entry.
        reader = "cn=reader," + SUFFIX
        remote.add_s(reader, ldap.modlist.addModlist({"objectClass": [b"person"], "cn": [b"reader"],
                                                      "sn": [b"reader"], "userPassword": [SECRET.encode()]}))
        work, web, token, local = self.puller()
        _, text = self.pull(web, token, slapd.uri, reader)
        self.assertIsNotNone(text, "the pull did not start")
        self.assertGreaterEqual(self.count(text, "failed"), 1, text)
        with open(work.file("log", "suck.log")) as log:
            self.assertIn("Search on '%s' - Exceeded Size Limit (Got only 2)" % PEOPLE, log.read())


if __name__ == "__main__":
    unittest.main()
