"""The import pages over HTTP: an LDIF upload runs in the background and its
status page shows the counts and the feed log; the options reach the feed
(a second upload of the same file with "skip" skips every entry); the form's
refusals; a pull from a throwaway slapd copies a subtree with a binary
jpegPhoto intact; a wrong remote password is refused and never shown or
logged."""

import os
import re
import time
import unittest

import ldap
import ldap.modlist

from kestrune_harness import KestruneTestCase, Server, WorkArea
from test_web_admin import BASE, Web

try:
    import slapd_harness
    NO_SLAPD = slapd_harness.available()
except ImportError as error:  # pragma: no cover - the harness is in this folder
    NO_SLAPD = str(error)

USERS = ["root:rootpw:*:ALL,ADMIN,HIDDEN20", "manager:managerpw:*:ALL,HIDDEN255"]
PHOTO = bytes(range(256)) * 4 + b"\x00\x00\r\nend\r"
REMOTE_SUFFIX = "dc=remote,dc=test"
REMOTE_PASSWORD = "Remote-Secret-7731"


def people_ldif(count, ou="imported"):
    """An OU and `count` people below it, one with a base64 jpegPhoto."""
    import base64
    records = ["dn: ou=%s,%s\nobjectClass: organizationalUnit\nou: %s\n" % (ou, BASE, ou)]
    for n in range(count):
        record = ("dn: cn=person%05d,ou=%s,%s\nobjectClass: inetOrgPerson\ncn: person%05d\nsn: Number %d\n"
                  "mail: p%d@example.com\nmail: other%d@example.com\n" % (n, ou, BASE, n, n, n, n))
        if n == 0:
            record += "jpegPhoto:: %s\n" % base64.b64encode(PHOTO).decode()
        records.append(record)
    return "\n".join(records).encode()


def import_work():
    return WorkArea(modules=[("ldap", "3600 10 LDAP"), ("http", "3600 20 Web")], settings={"base_dn": BASE},
                    user_lines=USERS)


class WebImportTest(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = import_work()
        cls.addClassCleanup(cls.work.remove)
        cls.server = Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.web = Web(cls.work.ports["http"])
        cls.token, _ = cls.web.login("root", "rootpw")
        cls.ldap = ldap.initialize("ldap://127.0.0.1:%d" % cls.work.ports["ldap"])
        cls.ldap.simple_bind_s("root", "rootpw")

    def page(self, fields, files=None, method=None):
        fields = dict(fields, utoken=self.token)
        status, _, text = self.web.request("/admin.cgi", fields, method, files)
        self.assertEqual(status, 200, text)
        return text

    def finished_status(self):
        """The status page once the feed has ended (it refreshes while running)."""
        deadline = time.monotonic() + 60
        while True:
            text = self.page({"cmd": "suck"}, method="GET")
            if "Import finished." in text:
                return text
            self.assertIn('http-equiv="refresh"', text, "a running import's page refreshes")
            self.assertLess(time.monotonic(), deadline, text)
            time.sleep(0.3)

    def counts(self, text):
        return {name: int(re.search(r'id="count-%s">(\d+)<' % name, text).group(1))
                for name in ("added", "deleted", "skipped", "failed")}

    def below(self, dn):
        try:
            return self.ldap.search_s(dn, ldap.SCOPE_ONELEVEL, attrlist=["1.1"])
        except ldap.NO_SUCH_OBJECT:
            return []

    def test_upload_runs_in_the_background_and_reports_its_counts(self):
        self.assertIn('name="ldif_file"', self.page({"cmd": "new_suck"}, method="GET"))
        started = self.page({"cmd": "do_ldif"}, files={"ldif_file": ("people.ldif", people_ldif(300))})
        self.assertIn("Import status", started)
        self.assertIn("people.ldif", started)
        done = self.finished_status()
        self.assertEqual(self.counts(done), {"added": 301, "deleted": 0, "skipped": 0, "failed": 0})
        self.assertIn("301 Records added", done)
        self.assertIn("LDIF Feed Finished: {people.ldif}", done)
        self.assertEqual(len(self.below("ou=imported," + BASE)), 300)
        first = self.ldap.search_s("cn=person00000,ou=imported," + BASE, ldap.SCOPE_BASE)[0][1]
        self.assertEqual(first["jpegPhoto"], [PHOTO])
        self.assertEqual(sorted(first["mail"]), [b"other0@example.com", b"p0@example.com"])
        # The feed removed its copy of the upload.
        leftovers = [name for _, _, names in os.walk(self.work.path) for name in names if name.endswith(".feed")]
        self.assertEqual(leftovers, [])

        # The options reach the feed: the same file again, skipping what exists.
        self.page({"cmd": "do_ldif", "suck_ignore": "on"}, files={"ldif_file": ("again.ldif", people_ldif(20))})
        again = self.finished_status()
        self.assertEqual(self.counts(again), {"added": 0, "deleted": 0, "skipped": 21, "failed": 0})
        self.assertIn("DN already exists &#39;cn=person00019,ou=imported," + BASE, again.replace("'", "&#39;"))
        # The last run's log is kept as suck2.log.
        with open(self.work.file("log", "suck2.log")) as log:
            self.assertIn("301 Records added", log.read())

        # Without "go on after a failure" the first failure stops the run.
        bad = b"dn: cn=nobody,ou=missing," + BASE.encode() + b"\nobjectClass: person\ncn: nobody\nsn: x\n\n" + \
            people_ldif(3, ou="after")
        self.page({"cmd": "do_ldif"}, files={"ldif_file": ("bad.ldif", bad)})
        stopped = self.finished_status()
        self.assertEqual(self.counts(stopped)["failed"], 1)
        self.assertEqual(self.counts(stopped)["added"], 0)
        self.assertIn("Failed to Add record &#39;cn=nobody", stopped.replace("'", "&#39;"))
        self.assertEqual(self.below("ou=after," + BASE), [])

    def test_markup_in_the_feed_log_is_shown_as_text(self):
        hostile = b"dn: cn=<script>window.__x=1</script>,ou=nowhere," + BASE.encode() + \
            b"\nobjectClass: person\ncn: x\nsn: y\n"
        self.page({"cmd": "do_ldif", "suck_exists": "on"}, files={"ldif_file": ("<b>x</b>.ldif", hostile)})
        text = self.finished_status()
        self.assertNotIn("<script>window", text)
        self.assertNotIn("<b>x</b>", text)
        self.assertIn("&lt;script&gt;window.__x=1&lt;/script&gt;", text)

    def test_form_refusals(self):
        cases = [
            ({"cmd": "do_ldif"}, ["Please enter LDIF file"]),
            ({"cmd": "do_suck"}, ["Please enter password", "Please enter a valid Mangers DN",
                                  "Please enter a valid Base DN", "Please enter LDAP Server"]),
            ({"cmd": "do_suck", "suck_server": "ldap://127.0.0.1:1", "suck_dn": BASE, "suck_id": "cn=x",
              "suck_pass": "Secret-Never-Shown"},
             # The form comes back with what was typed, but never the password.
             ["Failed to connect to LDAP server.", 'value="ldap://127.0.0.1:1"', 'value="%s"' % BASE]),
            ({"cmd": "do_suck", "suck_server": "bad host", "suck_dn": BASE, "suck_id": "cn=x", "suck_pass": "p"},
             ["Please enter a valid LDAP Server and port"]),
            ({"cmd": "do_suck", "suck_server": "127.0.0.1", "suck_port": "99999", "suck_dn": BASE,
              "suck_id": "cn=x", "suck_pass": "p"}, ["Please enter a valid LDAP Server and port"]),
        ]
        for fields, texts in cases:
            with self.subTest(fields=fields):
                text = self.page(fields)
                for expected in texts:
                    self.assertIn(expected, text)
                self.assertNotIn("Secret-Never-Shown", text)
        # A state change is refused from a link.
        self.assertIn("only runs from a form sent with POST", self.page({"cmd": "do_ldif"}, method="GET"))
        # Only an administrator reaches the import pages.
        status, _, text = self.web.request("/admin.cgi", {"cmd": "new_suck"}, "GET")
        self.assertNotIn('name="ldif_file"', text)

    def test_wrong_remote_password_is_refused_and_never_shown_or_logged(self):
        secret = "Wrong-Remote-Password-93"
        text = self.page({"cmd": "do_suck", "suck_server": "127.0.0.1", "suck_port": str(self.work.ports["ldap"]),
                          "suck_dn": BASE, "suck_id": "cn=admin," + BASE, "suck_pass": secret})
        self.assertIn("Failed to connect to LDAP server or Manager ID/Password failure.", text)
        self.assertNotIn(secret, text)
        self.assertNotIn(secret, self.work.log_text())


class WebImportRestartTest(KestruneTestCase):
    def test_a_finished_import_is_on_disk(self):
        work = import_work()
        self.addCleanup(work.remove)
        server = Server(work)
        self.addCleanup(server.stop)
        server.start()
        web = Web(work.ports["http"])
        token, _ = web.login("root", "rootpw")
        web.request("/admin.cgi", {"cmd": "do_ldif", "utoken": token}, files={"ldif_file": ("p.ldif", people_ldif(40))})
        deadline = time.monotonic() + 30
        while "Import finished." not in web.request("/admin.cgi", {"cmd": "suck", "utoken": token}, "GET")[2]:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        # Killed, not stopped: only what the feed wrote out survives.
        server.process.kill()
        server.process.wait(timeout=20)
        server = Server(work)
        self.addCleanup(server.stop)
        server.start()
        conn = ldap.initialize("ldap://127.0.0.1:%d" % work.ports["ldap"])
        conn.simple_bind_s("root", "rootpw")
        self.assertEqual(len(conn.search_s("ou=imported," + BASE, ldap.SCOPE_ONELEVEL, attrlist=["1.1"])), 40)


@unittest.skipIf(NO_SLAPD, NO_SLAPD)
class WebPullTest(KestruneTestCase):
    def test_pull_copies_a_subtree_with_binary_values(self):
        slapd = slapd_harness.Slapd(REMOTE_SUFFIX, "cn=admin," + REMOTE_SUFFIX, REMOTE_PASSWORD)
        self.addCleanup(slapd.stop)
        slapd.start()
        remote = ldap.initialize(slapd.uri)
        remote.simple_bind_s("cn=admin," + REMOTE_SUFFIX, REMOTE_PASSWORD)
        remote.add_s(REMOTE_SUFFIX, ldap.modlist.addModlist({"objectClass": [b"dcObject", b"organization"],
                                                             "dc": [b"remote"], "o": [b"Remote"]}))
        people = "ou=people," + REMOTE_SUFFIX
        remote.add_s(people, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"people"]}))
        remote.add_s("ou=staff," + people, ldap.modlist.addModlist(
            {"objectClass": [b"organizationalUnit"], "ou": [b"staff"]}))
        for name in ["ann", "bob"]:
            remote.add_s("cn=%s,ou=staff,%s" % (name, people), ldap.modlist.addModlist(
                {"objectClass": [b"inetOrgPerson"], "cn": [name.encode()], "sn": [b"Remote"],
                 "jpegPhoto": [PHOTO + name.encode()]}))

        work = WorkArea(modules=[("ldap", "3600 10 LDAP"), ("http", "3600 20 Web")],
                        settings={"base_dn": REMOTE_SUFFIX}, user_lines=USERS)
        self.addCleanup(work.remove)
        server = Server(work)
        self.addCleanup(server.stop)
        server.start()
        web = Web(work.ports["http"])
        token, _ = web.login("root", "rootpw")
        local = ldap.initialize("ldap://127.0.0.1:%d" % work.ports["ldap"])
        local.simple_bind_s("root", "rootpw")

        _, _, text = web.request("/admin.cgi", {
            "cmd": "do_suck", "utoken": token, "suck_server": slapd.uri, "suck_dn": people,
            "suck_id": "cn=admin," + REMOTE_SUFFIX, "suck_pass": REMOTE_PASSWORD, "suck_whole": "on"})
        self.assertNotIn(REMOTE_PASSWORD, text)
        deadline = time.monotonic() + 30
        while "Import finished." not in text:
            self.assertLess(time.monotonic(), deadline, text)
            time.sleep(0.3)
            _, _, text = web.request("/admin.cgi", {"cmd": "suck", "utoken": token}, "GET")
        self.assertIn('id="count-added">4<', text)
        self.assertIn("Sucking Feed Finished: {127.0.0.1:%d}" % slapd.port, text)
        for name in ["ann", "bob"]:
            copied = local.search_s("cn=%s,ou=staff,%s" % (name, people), ldap.SCOPE_BASE)[0][1]
            self.assertEqual(copied["jpegPhoto"], [PHOTO + name.encode()])
        self.assertNotIn(REMOTE_PASSWORD, work.log_text())
        with open(work.file("log", "suck.log")) as log:
            self.assertNotIn(REMOTE_PASSWORD, log.read())


if __name__ == "__main__":
    unittest.main()
