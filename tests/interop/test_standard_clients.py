"""What standard clients rely on, tried with the real tools: a login as an
entry with the shipped settings (only base_dn and the administrator added),
that user's group search and its membership check by compare
(ldapcompare, as web servers check group membership), Who am I? naming
the stored entry, the writer's address hidden from everyone but
administrators, response controls sent non-critical, Unicode and spacing
in filters and DNs, a multi-valued RDN through its whole life, and schema
discovery (python-ldap's urlfetch, ldap3's get_info=ALL and ObjectDef) with
the operational attributes "+" brings."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402
import ldap.dn  # noqa: E402
from ldap.controls import SimplePagedResultsControl  # noqa: E402

BASE = "dc=example,dc=com"
PEOPLE = "ou=people," + BASE
GROUPS = "ou=groups," + BASE
ADMIN = ("cn=admin," + BASE, "Std-Admin-61")
ALICE = ("uid=alice," + PEOPLE, "Alice-Std-23")
NARROW = ("cn=narrow," + BASE, "Narrow-Std-47")  # a user.dat user with one rule for the groups
BOB_DN = "uid=bob," + PEOPLE
TEAM = "cn=team," + GROUPS

LDIF = """dn: {people}
objectClass: organizationalUnit
ou: people

dn: {groups}
objectClass: organizationalUnit
ou: groups

dn: {alice}
objectClass: inetOrgPerson
uid: alice
cn: Alice Anders
sn: Anders
userPassword: {password}

dn: {bob}
objectClass: inetOrgPerson
uid: bob
cn: Bob Bauer
sn: Bauer

dn: cn=Zoë Ångström,{people}
objectClass: inetOrgPerson
cn: Zoë Ångström
sn: Ångström
telephoneNumber: +1 555 0101

dn: {team}
objectClass: groupOfNames
cn: team
member: UID=Alice, ou=People, dc=example, dc=com
""".format(people=PEOPLE, groups=GROUPS, alice=ALICE[0], password=ALICE[1], bob=BOB_DN, team=TEAM)


class StandardClientsTest(harness.LdapDirectoryTestCase):
    BASE_DN = BASE

    @classmethod
    def setUpClass(cls):
        # The shipped kestrune.ini as it is (record_password included) with a
        # suffix and its administrator, and an anonymous line that lets
        # anyone search, as the README suggests.
        cls.work = harness.WorkArea(settings={"base_dn": BASE, "admin_username": ADMIN[0],
                                              "admin_password": ADMIN[1]},
                                    user_lines=["::*:SEARCH", "%s:%s:%s:SEARCH,MODIFY" % (NARROW + (GROUPS,))], modules=[("ldap", "3600 100 LDAP")])
        cls.addClassCleanup(cls.work.remove)
        cls.server = harness.Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]
        added = cls.run_tool("ldapadd", ADMIN, "-f", cls.write_class_ldif(LDIF))
        assert added.returncode == 0, added.stderr

    @classmethod
    def run_tool(cls, tool, who, *args):
        command = ["/usr/bin/" + tool, "-x", "-H", cls.url]
        if who:
            command += ["-D", who[0], "-w", who[1]]
        return subprocess.run(command + list(args), capture_output=True, text=True, timeout=60)

    def connect(self, who=None):
        conn = ldap.initialize(self.url)
        conn.protocol_version = 3
        if who:
            conn.simple_bind_s(*who)
        self.addCleanup(conn.unbind_s)
        return conn

    def test_entry_logs_in_and_whoami_names_the_stored_entry(self):
        for spelling in (ALICE[0], "UID=alice, OU=People, dc=example, dc=com"):
            done = self.run_tool("ldapwhoami", (spelling, ALICE[1]))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.strip(), "dn:" + ALICE[0], spelling)
        wrong = self.run_tool("ldapwhoami", (ALICE[0], "not-the-password"))
        self.assertEqual(wrong.returncode, 49, wrong.stderr)

    def test_bound_user_keeps_the_anonymous_rights(self):
        conn = self.connect(ALICE)
        found = conn.search_s(GROUPS, ldap.SCOPE_SUBTREE, "(member=%s)" % ALICE[0], ["cn"])
        self.assertEqual([dn for dn, _ in found], [TEAM])
        # Its own entry it may read as before.
        self.assertEqual(conn.search_s(ALICE[0], ldap.SCOPE_BASE, "(objectClass=*)", ["uid"])[0][1]["uid"],
                         [b"alice"])
        # A user.dat user keeps exactly its own rules (only entry binds join
        # the anonymous line): this one may edit the groups and nothing else.
        narrow = self.connect(NARROW)
        narrow.modify_s(TEAM, [(ldap.MOD_REPLACE, "description", [b"edited by a group manager"])])
        with self.assertRaises(ldap.INSUFFICIENT_ACCESS):
            narrow.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=bob)", ["1.1"])

    def test_ldapcompare_checks_membership_by_dn(self):
        # ldapcompare exits with the result code: 6 TRUE, 5 FALSE, 16 no such attribute.
        cases = [
            ("member:" + ALICE[0], 6),
            ("member:uid=ALICE,ou=people,dc=example,dc=com", 6),
            ("member:" + BOB_DN, 5),
            ("member:not a dn", 5),
            ("seeAlso:" + ALICE[0], 16),
            ("cn:TEAM", 6),
        ]
        for assertion, code in cases:
            done = self.run_tool("ldapcompare", ALICE, TEAM, assertion)
            self.assertEqual(done.returncode, code, "%s: %s%s" % (assertion, done.stdout, done.stderr))

    def test_writer_address_is_for_administrators_only(self):
        for who, sees in ((None, False), (ALICE, False), (ADMIN, True)):
            entry = self.connect(who).search_s(BOB_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["+"])[0][1]
            names = {name.lower() for name in entry}
            self.assertIn("createtimestamp", names, who)
            self.assertEqual("entryip" in names, sees, who)
            asked = self.connect(who).search_s(BOB_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["entryIP"])[0][1]
            self.assertEqual("entryIP" in asked, sees, who)

    def test_base_object_answer_names_the_stored_entry(self):
        found = self.connect().search_s("UID=BOB,OU=PEOPLE,DC=EXAMPLE,DC=COM", ldap.SCOPE_BASE, "(objectClass=*)",
                                        ["uid"])
        self.assertEqual([dn for dn, _ in found], [BOB_DN])

    def test_response_controls_are_not_critical(self):
        conn = self.connect(ADMIN)
        paging = SimplePagedResultsControl(True, size=2, cookie=b"")
        msgid = conn.search_ext(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["1.1"], serverctrls=[paging])
        _, _, _, controls = conn.result3(msgid)
        self.assertEqual([c.controlType for c in controls], [SimplePagedResultsControl.controlType])
        self.assertFalse(controls[0].criticality)


    def test_unicode_case_and_insignificant_spaces(self):
        conn = self.connect(ADMIN)
        zoe = "cn=Zoë Ångström," + PEOPLE
        cases = [
            ("(cn=ZOË ÅNGSTRÖM)", [zoe]),
            ("(sn=ångström)", [zoe]),
            ("(cn=zoë*STRÖM)", [zoe]),
            ("(cn= Alice  Anders )", [ALICE[0]]),
            ("(telephoneNumber=+15550101)", [zoe]),
            ("(telephoneNumber=+1-555-0101)", [zoe]),
            ("(cn=Zoe Angstrom)", []),
        ]
        for filter_text, dns in cases:
            found = conn.search_s(PEOPLE, ldap.SCOPE_SUBTREE, filter_text, ["1.1"])
            self.assertEqual(sorted(dn for dn, _ in found), dns, filter_text)
        # A base DN in another case and spacing finds the entry, named as stored.
        found = conn.search_s("CN=ZOË  ÅNGSTRÖM, ou=People,dc=example,dc=com", ldap.SCOPE_BASE)
        self.assertEqual([dn for dn, _ in found], [zoe])
        # The same name in another case is the same entry.
        with self.assertRaises(ldap.ALREADY_EXISTS):
            conn.add_s("cn=ZOË ÅNGSTRÖM," + PEOPLE, [("objectClass", [b"person"]), ("sn", [b"x"])])

    def test_multi_valued_rdn_added_found_renamed_deleted(self):
        conn = self.connect(ADMIN)
        # Neither naming value is sent: the server puts both in (RFC 4512 2.3).
        conn.add_s("cn=Multi+sn=Valued," + PEOPLE, [("objectClass", [b"person"]), ("description", [b"two AVAs"])])
        stored = "cn=Multi+sn=Valued," + PEOPLE
        for spelling in ("sn=Valued+cn=Multi," + PEOPLE, "SN=valued + CN=multi," + PEOPLE, stored):
            found = conn.search_s(spelling, ldap.SCOPE_BASE, "(objectClass=*)", ["cn", "sn"])
            self.assertEqual(len(found), 1, spelling)
            self.assertEqual(ldap.dn.str2dn(found[0][0]), ldap.dn.str2dn(stored), spelling)
            self.assertEqual((found[0][1]["cn"], found[0][1]["sn"]), ([b"Multi"], [b"Valued"]), spelling)
        self.assertEqual(len(conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(&(cn=multi)(sn=valued))", ["1.1"])), 1)
        # Renamed with the old RDN deleted: cn changes, the kept sn value stays.
        done = self.run_tool("ldapmodrdn", ADMIN, "-r", "sn=Valued+cn=Multi," + PEOPLE, "cn=Renamed+sn=Valued")
        self.assertEqual(done.returncode, 0, done.stderr)
        renamed = conn.search_s("sn=Valued+cn=Renamed," + PEOPLE, ldap.SCOPE_BASE, "(objectClass=*)", ["cn", "sn"])
        self.assertEqual((renamed[0][1]["cn"], renamed[0][1]["sn"]), ([b"Renamed"], [b"Valued"]))
        with self.assertRaises(ldap.NO_SUCH_OBJECT):
            conn.search_s(stored, ldap.SCOPE_BASE)
        # The naming value cannot be taken out by a modify.
        with self.assertRaises(ldap.NOT_ALLOWED_ON_RDN):
            conn.modify_s("cn=Renamed+sn=Valued," + PEOPLE, [(ldap.MOD_DELETE, "sn", [b"Valued"])])
        conn.delete_s("SN=VALUED+CN=RENAMED," + PEOPLE)
        with self.assertRaises(ldap.NO_SUCH_OBJECT):
            conn.search_s("cn=Renamed+sn=Valued," + PEOPLE, ldap.SCOPE_BASE)


    def test_python_ldap_reads_the_subschema(self):
        import ldap.schema

        for who in (None, ALICE):
            conn = self.connect(who)
            root = conn.search_s("", ldap.SCOPE_BASE, "(objectClass=*)", ["subschemaSubentry"])[0][1]
            self.assertEqual(root["subschemaSubentry"], [b"cn=schema,dc=RootDSE"])
        dn, schema = ldap.schema.urlfetch(self.url)
        self.assertEqual(dn, "cn=schema,dc=RootDSE")
        person = schema.get_obj(ldap.schema.ObjectClass, "inetOrgPerson")
        self.assertIsNotNone(person)
        self.assertIn("organizationalPerson", person.sup)
        must, may = schema.attribute_types(["inetOrgPerson"])
        self.assertIn("cn", {a.names[0] for a in must.values()})
        member = schema.get_obj(ldap.schema.AttributeType, "member")
        self.assertEqual((member.equality, member.syntax), ("2.5.13.1", "1.3.6.1.4.1.1466.115.121.1.12"))
        phone = schema.get_obj(ldap.schema.AttributeType, "telephoneNumber")
        self.assertEqual(phone.equality, "2.5.13.20")
        self.assertIsNotNone(schema.get_obj(ldap.schema.MatchingRule, "caseIgnoreMatch"))
        self.assertIsNotNone(schema.get_obj(ldap.schema.LDAPSyntax, "1.3.6.1.4.1.1466.115.121.1.15"))
        self.assertIn("cn", schema.get_obj(ldap.schema.AttributeType, "commonName").names)

    def test_ldap3_discovers_the_schema(self):
        try:
            import ldap3
        except ImportError:
            self.skipTest("python3-ldap3 is not installed")
        server = ldap3.Server("127.0.0.1", port=self.work.ports["ldap"], get_info=ldap3.ALL)
        conn = ldap3.Connection(server, ALICE[0], ALICE[1], auto_bind=True)
        self.addCleanup(conn.unbind)
        self.assertIsNotNone(server.schema)
        self.assertIn("inetOrgPerson", server.schema.object_classes)
        self.assertIn("member", server.schema.attribute_types)
        person = ldap3.ObjectDef("inetOrgPerson", conn)
        self.assertIn("sn", person)
        self.assertTrue(person.sn.mandatory)
        self.assertFalse(person.mail.mandatory)
        reader = ldap3.Reader(conn, person, PEOPLE, "uid:=alice")
        self.assertEqual([str(e.cn) for e in reader.search()], ["Alice Anders"])

    def test_operational_attributes_for_plus(self):
        conn = self.connect(ADMIN)
        before = conn.search_s(BOB_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["+"])[0][1]
        self.assertEqual(before["entryDN"], [BOB_DN.encode()])
        self.assertEqual(before["structuralObjectClass"], [b"inetOrgPerson"])
        self.assertEqual(before["hasSubordinates"], [b"FALSE"])
        self.assertEqual(before["subschemaSubentry"], [b"cn=schema,dc=RootDSE"])
        uuid = before["entryUUID"][0]
        self.assertRegex(uuid.decode(), r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        people = conn.search_s(PEOPLE, ldap.SCOPE_BASE, "(objectClass=*)", ["hasSubordinates"])[0][1]
        self.assertEqual(people["hasSubordinates"], [b"TRUE"])
        # None of them comes with the user attributes.
        self.assertNotIn("entryUUID", conn.search_s(BOB_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["*"])[0][1])
        # The UUID is the entry's for life: kept by a modify and a rename.
        conn.modify_s(BOB_DN, [(ldap.MOD_REPLACE, "description", [b"renamed soon"])])
        conn.rename_s(BOB_DN, "uid=robert", delold=0)
        moved = "uid=robert," + PEOPLE
        after = conn.search_s(moved, ldap.SCOPE_BASE, "(objectClass=*)", ["entryUUID", "entryDN"])[0][1]
        self.assertEqual(after["entryUUID"], [uuid])
        self.assertEqual(after["entryDN"], [moved.encode()])
        conn.rename_s(moved, "uid=bob", delold=1)


if __name__ == "__main__":
    unittest.main()
