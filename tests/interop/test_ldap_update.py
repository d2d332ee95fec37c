"""Updates end to end: the real binary loaded with a realistic LDIF (a few
hundred people with posix accounts, groups, units and a 40 KB photo) through
ldapadd, then ldapmodify, ldapdelete, ldapmodrdn, ldapcompare and python-ldap,
each update once by a user holding the right and once by one lacking it.

Users (user.dat; the last line of a name is consulted first):
  anonymous       SEARCH everywhere
  cn=admin        ALL with hidden level 255
  cn=reader       SEARCH only
  cn=hr           SEARCH everywhere; MODIFY (ADD and DEL) and MODRN on ou=people
  cn=hosts        SEARCH on ou=hosts only: no rights at all on people
"""

import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402
import ldap.modlist  # noqa: E402

BASE = "dc=example,dc=com"
PEOPLE = "ou=people," + BASE
GROUPS = "ou=groups," + BASE
HOSTS = "ou=hosts," + BASE
PEOPLE_COUNT = 300
PHOTO = bytes((i * 131 + 17) % 256 for i in range(40 * 1024))

USERS = [
    "::*:SEARCH",
    "cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE,
    "cn=reader,%s:readerpw:*:SEARCH" % BASE,
    "cn=hr,%s:hrpw:*:SEARCH" % BASE,
    "cn=hr,%s:hrpw:%s:SEARCH,MODIFY,MODRN" % (BASE, PEOPLE),
    "cn=hosts,%s:hostspw:%s:SEARCH" % (BASE, HOSTS),
]
PASSWORDS = {"admin": "adminpw", "reader": "readerpw", "hr": "hrpw", "hosts": "hostspw"}


def person_dn(i):
    return "uid=user%03d,%s" % (i, PEOPLE)


def realistic_ldif():
    parts = []

    def entry(dn, *lines):
        parts.append("dn: %s\n%s\n" % (dn, "".join(line + "\n" for line in lines)))

    for ou in ("people", "groups", "hosts"):
        entry("ou=%s,%s" % (ou, BASE), "objectClass: organizationalUnit", "ou: " + ou)
    for i in range(PEOPLE_COUNT):
        first, last = "First%03d" % i, "Last%03d" % (i % 37)
        lines = ["objectClass: inetOrgPerson", "objectClass: posixAccount",
                 "uid: user%03d" % i, "cn: %s %s" % (first, last), "sn: " + last, "givenName: " + first,
                 "mail: user%03d@example.com" % i, "uidNumber: %d" % (10000 + i), "gidNumber: %d" % (500 + i % 10),
                 "homeDirectory: /home/user%03d" % i, "loginShell: /bin/bash",
                 "telephoneNumber: +1 555 %04d" % i]
        if i == 0:
            lines.append("jpegPhoto:: " + base64.b64encode(PHOTO).decode())
        entry(person_dn(i), *lines)
    for g in range(10):
        members = ["member: " + person_dn(i) for i in range(g, PEOPLE_COUNT, 10)]
        entry("cn=team%d,%s" % (g, GROUPS), "objectClass: groupOfNames", "cn: team%d" % g, *members)
        entry("cn=unix%d,%s" % (g, GROUPS), "objectClass: posixGroup", "cn: unix%d" % g, "gidNumber: %d" % (500 + g),
              *["memberUid: user%03d" % i for i in range(g, PEOPLE_COUNT, 10)])
    entry("cn=gateway,%s" % HOSTS, "objectClass: device", "cn: gateway")
    return "\n".join(parts)


class UpdateTest(harness.LdapDirectoryTestCase):
    BASE_DN = BASE
    PASSWORDS = PASSWORDS

    @classmethod
    def setUpClass(cls):
        cls.start_ldap_server(USERS)
        cls.ldif = cls.write_class_ldif(realistic_ldif())
        cls.load = cls.tool("ldapadd", "admin", "-f", cls.ldif)

    # ---- helpers ----

    def modify(self, who, ldif):
        return self.tool("ldapmodify", who, stdin=ldif)

    def compare(self, who, dn, assertion):
        return self.tool("ldapcompare", who, dn, assertion).returncode

    # ---- the load ----

    def test_realistic_ldif_loads(self):
        self.assertEqual(self.load.returncode, 0, self.load.stderr)
        for dn, assertion in [(person_dn(0), "uid:user000"), (person_dn(299), "uidNumber:10299"),
                              ("cn=team3," + GROUPS, "cn:team3"),
                              ("cn=unix4," + GROUPS, "memberUid:user294"), ("cn=gateway," + HOSTS, "cn:gateway")]:
            self.assertEqual(self.compare("reader", dn, assertion), 6, (dn, assertion))
        # Loading the same entries again meets every one of them.
        again = self.tool("ldapadd", "admin", "-c", "-f", self.ldif)
        self.assertEqual(again.returncode, 68, again.stderr[-500:])

    def test_photo_of_forty_kilobytes_reads_back_whole(self):
        conn = self.bound("admin")
        try:
            conn.search_s(BASE, ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"])
        except (ldap.UNAVAILABLE, ldap.UNWILLING_TO_PERFORM):
            self.skipTest("this build does not serve searches yet")
        [(dn, attributes)] = conn.search_s(person_dn(0), ldap.SCOPE_BASE, "(objectClass=*)", ["jpegPhoto"])
        self.assertEqual(attributes["jpegPhoto"], [PHOTO])
        # Replaced through modify and read back, still byte for byte.
        photo = bytes(reversed(PHOTO))
        conn.modify_s(person_dn(0), [(ldap.MOD_REPLACE, "jpegPhoto", [photo])])
        [(dn, attributes)] = conn.search_s(person_dn(0), ldap.SCOPE_BASE, "(objectClass=*)", ["jpegPhoto"])
        self.assertEqual(attributes["jpegPhoto"], [photo])

    # ---- add ----

    def test_add_with_and_without_the_right(self):
        new = "uid=newhire,%s" % PEOPLE
        ldif = ("dn: %s\nobjectClass: inetOrgPerson\nuid: newhire\ncn: New Hire\nsn: Hire\n" % new)
        for who, code in [(None, 50), ("reader", 50), ("hosts", 50), ("hr", 0)]:
            result = self.tool("ldapadd", who, stdin=ldif)
            self.assertEqual(result.returncode, code, (who, result.stderr))
        self.assertEqual(self.compare("reader", new, "cn:New Hire"), 6)
        # hr may add below people only.
        outside = "dn: cn=rogue,%s\nobjectClass: groupOfNames\ncn: rogue\nmember: %s\n" % (GROUPS, new)
        self.assertEqual(self.tool("ldapadd", "hr", stdin=outside).returncode, 50)

    def test_add_refusals(self):
        unknown = "dn: uid=odd,%s\nobjectClass: inetOrgPerson\nuid: odd\ncn: Odd\nsn: Odd\nfavouriteColour: red\n" % PEOPLE
        result = self.tool("ldapadd", "hr", stdin=unknown)
        self.assertEqual(result.returncode, 17, result.stderr)
        self.assertIn("Unknown Field {favouriteColour}", result.stderr)
        orphan = "dn: uid=x,ou=nowhere,%s\nobjectClass: inetOrgPerson\nuid: x\ncn: x\nsn: x\n" % PEOPLE
        result = self.tool("ldapadd", "hr", stdin=orphan)
        self.assertEqual(result.returncode, 32, result.stderr)
        self.assertIn("matched DN: " + PEOPLE, result.stderr)

    # ---- modify ----

    def test_modify_with_and_without_the_right(self):
        dn = person_dn(10)
        change = "dn: %s\nchangetype: modify\nreplace: telephoneNumber\ntelephoneNumber: +1 555 9999\n" % dn
        for who, code in [(None, 50), ("reader", 50), ("hosts", 50), ("hr", 0)]:
            self.assertEqual(self.modify(who, change).returncode, code, who)
        self.assertEqual(self.compare("reader", dn, "telephoneNumber:+1 555 9999"), 6)
        # A group is outside hr's rule.
        group = "dn: cn=team0,%s\nchangetype: modify\nadd: description\ndescription: x\n" % GROUPS
        self.assertEqual(self.modify("hr", group).returncode, 50)

    def test_modify_value_semantics(self):
        dn = person_dn(11)
        steps = [
            ("add: mail\nmail: second@example.com\n", 0),
            ("add: mail\nmail: SECOND@example.com\n", 20),
            ("delete: mail\nmail: nobody@example.com\n", 16),
            ("delete: mail\nmail: user011@example.com\n", 0),
            ("delete: description\n", 16),
            ("delete: uid\nuid: user011\n", 67),
            ("replace: sn\nsn: Renamed\n", 0),
            ("add: favouriteColour\nfavouriteColour: red\n", 17),
        ]
        for body, code in steps:
            result = self.modify("hr", "dn: %s\nchangetype: modify\n%s" % (dn, body))
            self.assertEqual(result.returncode, code, (body, result.stderr))
        self.assertEqual(self.compare("reader", dn, "mail:second@example.com"), 6)
        self.assertEqual(self.compare("reader", dn, "mail:user011@example.com"), 5)
        self.assertEqual(self.compare("reader", dn, "sn:Renamed"), 6)
        self.assertEqual(self.compare("reader", dn, "uid:user011"), 6)

    def test_modify_increment(self):
        dn = person_dn(12)
        result = self.modify("hr", "dn: %s\nchangetype: modify\nincrement: uidNumber\nuidNumber: 5\n" % dn)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.compare("reader", dn, "uidNumber:10017"), 6)
        conn = self.bound("hr")
        conn.modify_s(dn, [(ldap.MOD_INCREMENT, "uidNumber", [b"-17"])])
        self.assertEqual(self.compare("reader", dn, "uidNumber:10000"), 6)
        with self.assertRaises(ldap.CONSTRAINT_VIOLATION):
            conn.modify_s(dn, [(ldap.MOD_INCREMENT, "cn", [b"1"])])

    def test_modify_of_a_missing_entry(self):
        conn = self.bound("hr")
        with self.assertRaises(ldap.NO_SUCH_OBJECT) as caught:
            conn.modify_s("uid=ghost," + PEOPLE, [(ldap.MOD_REPLACE, "sn", [b"x"])])
        self.assertEqual(caught.exception.args[0].get("matched"), PEOPLE)

    # ---- delete ----

    def test_delete_with_and_without_the_right(self):
        dn = person_dn(20)
        for who, code in [(None, 50), ("reader", 50), ("hosts", 50)]:
            self.assertEqual(self.tool("ldapdelete", who, dn).returncode, code, who)
        self.assertEqual(self.compare("reader", dn, "uid:user020"), 6)
        self.assertEqual(self.tool("ldapdelete", "hr", dn).returncode, 0)
        self.assertEqual(self.compare("reader", dn, "uid:user020"), 32)
        self.assertEqual(self.tool("ldapdelete", "hr", dn).returncode, 32)
        # An entry with children stays, whoever asks.
        self.assertEqual(self.tool("ldapdelete", "admin", PEOPLE).returncode, 66)

    # ---- modify DN ----

    def test_modrdn_with_and_without_deleteoldrdn(self):
        old, renamed = person_dn(30), "uid=renamed030," + PEOPLE
        for who in (None, "reader", "hosts"):
            self.assertEqual(self.tool("ldapmodrdn", who, "-r", old, "uid=renamed030").returncode, 50, who)
        self.assertEqual(self.tool("ldapmodrdn", "hr", "-r", old, "uid=renamed030").returncode, 0)
        self.assertEqual(self.compare("reader", old, "uid:user030"), 32)
        self.assertEqual(self.compare("reader", renamed, "uid:renamed030"), 6)
        self.assertEqual(self.compare("reader", renamed, "uid:user030"), 5)

        old, kept = person_dn(31), "uid=kept031," + PEOPLE
        self.assertEqual(self.tool("ldapmodrdn", "hr", old, "uid=kept031").returncode, 0)
        self.assertEqual(self.compare("reader", kept, "uid:kept031"), 6)
        self.assertEqual(self.compare("reader", kept, "uid:user031"), 6)

    def test_modrdn_with_a_new_superior(self):
        dn = person_dn(32)
        # hr has MODRN on people, not on the new superior.
        result = self.tool("ldapmodrdn", "hr", "-r", "-s", HOSTS, dn, "uid=user032")
        self.assertEqual(result.returncode, 50, result.stderr)
        self.assertEqual(self.compare("reader", dn, "uid:user032"), 6)
        result = self.tool("ldapmodrdn", "admin", "-r", "-s", HOSTS, dn, "uid=user032")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.compare("reader", "uid=user032," + HOSTS, "uid:user032"), 6)
        self.assertEqual(self.compare("reader", dn, "uid:user032"), 32)

    # ---- compare ----

    def test_compare_true_false_and_without_rights(self):
        dn = person_dn(40)
        self.assertEqual(self.compare(None, dn, "mail:user040@example.com"), 6)
        self.assertEqual(self.compare("reader", dn, "mail:USER040@example.com"), 6)
        self.assertEqual(self.compare("reader", dn, "mail:other@example.com"), 5)
        self.assertEqual(self.compare("hosts", dn, "mail:user040@example.com"), 50)
        self.assertEqual(self.compare("reader", dn, "favouriteColour:red"), 17)
        conn = self.bound("reader")
        self.assertTrue(conn.compare_s(dn, "uidNumber", b"10040"))
        self.assertFalse(conn.compare_s(dn, "uidNumber", b"10041"))

    def test_compare_is_no_password_oracle(self):
        dn = person_dn(41)
        conn = self.bound("admin")
        conn.modify_s(dn, [(ldap.MOD_ADD, "userPassword", [b"guessable"])])
        for who in ("reader", "admin"):
            self.assertEqual(self.compare(who, dn, "userPassword:guessable"), 50, who)
            self.assertEqual(self.compare(who, dn, "userPassword:wrong"), 50, who)


if __name__ == "__main__":
    unittest.main()
