"""Answers that describe where data lives and what time it is, through real
clients: a search at or below a referral rule's DN answers referral (10)
with the URL pointing at the base on the other server, as add, compare and
delete do; the RootDSE shows the time of each read."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402

BASE = "dc=example,dc=com"
REMOTE = "ou=remote," + BASE
MOVED = "ou=moved," + BASE


class ReferralsAndRootDseTest(harness.LdapDirectoryTestCase):
    BASE_DN = BASE

    @classmethod
    def setUpClass(cls):
        # Two "referral" lines: setting names ignore case, and the settings
        # dict needs two keys.
        cls.work = harness.WorkArea(
            settings={"base_dn": BASE,
                      "referral": "ldap://other.example:389 " + REMOTE,
                      "Referral": "ldap://new.example:389/ou=people,dc=new,dc=example " + MOVED},
            user_lines=["::*:SEARCH"], modules=[("ldap", "3600 100 LDAP")])
        cls.addClassCleanup(cls.work.remove)
        cls.server = harness.Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]

    def test_search_at_or_below_a_referral_answers_10_with_the_url(self):
        cases = [
            (REMOTE, "base", "ldap://other.example:389/" + REMOTE),
            (REMOTE, "sub", "ldap://other.example:389/" + REMOTE),
            ("cn=a," + REMOTE, "base", "ldap://other.example:389/cn=a," + REMOTE),
            ("cn=b,cn=a," + MOVED, "one", "ldap://new.example:389/cn=b,cn=a,ou=people,dc=new,dc=example"),
        ]
        for base, scope, url in cases:
            with self.subTest(base=base, scope=scope):
                out = self.tool("ldapsearch", None, "-b", base, "-s", scope, "(objectClass=*)")
                self.assertEqual(out.returncode, 10, out.stdout + out.stderr)
                self.assertIn("ref: " + url, out.stdout)
        # The base entry itself is local: it still answers.
        out = self.tool("ldapsearch", None, "-b", BASE, "-s", "base", "(objectClass=*)")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_rootdse_current_time_is_live(self):
        def read():
            out = self.tool("ldapsearch", None, "-b", "", "-s", "base", "(objectClass=*)", "currentTime")
            self.assertEqual(out.returncode, 0, out.stderr)
            lines = [line for line in out.stdout.splitlines() if line.startswith("currentTime: ")]
            self.assertEqual(len(lines), 1, out.stdout)
            return lines[0].split(": ", 1)[1]

        first = read()
        time.sleep(1.5)
        second = read()
        self.assertRegex(first, r"^\d{14}\.0Z$")
        self.assertGreater(second, first)
        now = time.strftime("%Y%m%d%H%M", time.gmtime())
        self.assertTrue(second.startswith(now[:10]), (second, now))


if __name__ == "__main__":
    unittest.main()
