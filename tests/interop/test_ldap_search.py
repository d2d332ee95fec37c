"""Searches end to end: the real binary loaded through ldapadd with a
realistic LDIF (two hundred people with posix accounts, groups, units,
hosts and a 40 KB photo), then a table of searches through ldapsearch and
python-ldap - every filter form, each scope, size limits, attribute lists
with "*", "+", "1.1" and absent attributes, hidden attributes, rights per
entry, server-side sort both ways, virtual list views by offset and by
value, and paged results to the end - each compared with the DNs and values
the data says.

Users (user.dat; the last line of a name is consulted first):
  anonymous     SEARCH everywhere
  cn=admin      ALL with hidden level 255
  cn=people     SEARCH below ou=people only
  cn=nohosts    SEARCH everywhere but ou=hosts
"""

import base64
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402
from ldap.controls import SimplePagedResultsControl  # noqa: E402
from ldap.controls.sss import SSSRequestControl, SSSResponseControl  # noqa: E402
from ldap.controls.vlv import VLVRequestControl, VLVResponseControl  # noqa: E402

BASE = "dc=example,dc=com"
PEOPLE = "ou=people," + BASE
GROUPS = "ou=groups," + BASE
HOSTS = "ou=hosts," + BASE
COUNT = 200
PHOTO = bytes((i * 131 + 17) % 256 for i in range(40 * 1024))
SURNAMES = ["Smith", "Smyth", "Jones", "Brown", "Taylor", "Wilson", "Davies", "Evans", "Thomas", "Johnson",
            "Roberts", "Walker", "Wright", "Robinson", "Thompson", "White", "Hughes", "Edwards", "Green", "Hall",
            "Wood", "Harris", "Lewis"]
SHELLS = ["/bin/bash", "/bin/zsh", "/bin/sh"]

USERS = [
    "::*:SEARCH",
    "cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE,
    "cn=people,%s:peoplepw:*%s:SEARCH" % (BASE, PEOPLE),
    "cn=nohosts,%s:nohostspw:*:SEARCH" % BASE,
    "cn=nohosts,%s:nohostspw:*%s:NONE" % (BASE, HOSTS),
]
PASSWORDS = {"admin": "adminpw", "people": "peoplepw", "nohosts": "nohostspw"}


def person(i):
    """The attributes of person i, as loaded."""
    given = "Given%03d" % i
    sn = SURNAMES[i % len(SURNAMES)]
    a = {"objectClass": ["inetOrgPerson", "posixAccount"], "uid": ["user%03d" % i], "cn": ["%s %s" % (given, sn)],
         "sn": [sn], "givenName": [given], "mail": ["user%03d@example.com" % i], "uidNumber": [str(20000 + i)],
         "gidNumber": [str(600 + i % 5)], "homeDirectory": ["/home/user%03d" % i], "loginShell": [SHELLS[i % 3]]}
    if i % 2 == 0:
        a["description"] = ["even person %d" % i]
    if i % 4 == 0:
        a["telephoneNumber"] = ["+1 555 %04d" % i]
    if i < 3:
        a["userPassword"] = ["secret%d" % i]
    return a


def pdn(i):
    return "uid=user%03d,%s" % (i, PEOPLE)


def realistic_ldif():
    parts = []

    def entry(dn, attributes):
        lines = ["dn: " + dn]
        for name, values in attributes.items():
            for value in values:
                lines.append("%s: %s" % (name, value))
        parts.append("\n".join(lines) + "\n")

    entry(BASE, {"objectClass": ["dcObject", "organization"], "dc": ["example"], "o": ["Example"]})
    for ou in ("people", "groups", "hosts"):
        entry("ou=%s,%s" % (ou, BASE), {"objectClass": ["organizationalUnit"], "ou": [ou]})
    for i in range(COUNT):
        entry(pdn(i), person(i))
    parts[4] = parts[4].rstrip("\n") + "\njpegPhoto:: " + base64.b64encode(PHOTO).decode() + "\n"
    for g in range(5):
        entry("cn=team%d,%s" % (g, GROUPS), {"objectClass": ["groupOfNames"], "cn": ["team%d" % g],
                                             "member": [pdn(i) for i in range(g, COUNT, 5)]})
        entry("cn=unix%d,%s" % (g, GROUPS), {"objectClass": ["posixGroup"], "cn": ["unix%d" % g],
                                             "gidNumber": [str(600 + g)],
                                             "memberUid": ["user%03d" % i for i in range(g, COUNT, 5)]})
    for h in ("gateway", "printer"):
        entry("cn=%s,%s" % (h, HOSTS), {"objectClass": ["device"], "cn": [h]})
    return "\n".join(parts)


def people(predicate):
    return sorted(pdn(i).lower() for i in range(COUNT) if predicate(i, person(i)))


class SearchTest(harness.LdapDirectoryTestCase):
    BASE_DN = BASE
    PASSWORDS = PASSWORDS

    @classmethod
    def setUpClass(cls):
        cls.start_ldap_server(USERS)
        cls.ldif = cls.write_class_ldif(realistic_ldif())
        # -c: the base entry may have been created by the store already.
        load = cls.tool("ldapadd", "admin", "-c", "-f", cls.ldif)
        if load.returncode not in (0, 68):
            raise AssertionError("ldapadd: %d %s" % (load.returncode, load.stderr[-800:]))

    # ---- helpers ----

    def search(self, base, scope, filterstr, attributes=None, who=None, controls=None, sizelimit=0):
        """(result code, [(dn, attributes)], response controls) of one search."""
        conn = self.bound(who)
        msgid = conn.search_ext(base, scope, filterstr, attributes, serverctrls=controls or [], sizelimit=sizelimit)
        entries = []
        try:
            while True:
                rtype, rdata, _, rctrls = conn.result3(msgid, all=0)
                if rtype == ldap.RES_SEARCH_ENTRY:
                    entries.extend(rdata)
                elif rtype == ldap.RES_SEARCH_RESULT:
                    return 0, entries, rctrls
        except ldap.LDAPError as error:
            info = error.args[0] if error.args else {}
            return info.get("result", -1), entries, info.get("ctrls", [])

    def dns(self, *args, **kwargs):
        code, entries, _ = self.search(*args, **kwargs)
        self.assertEqual(code, 0, (args, kwargs))
        return sorted(dn.lower() for dn, _ in entries)

    # ---- filters and scopes ----

    def test_every_filter_form(self):
        sub = ldap.SCOPE_SUBTREE
        cases = [
            ("(uid=user007)", people(lambda i, a: i == 7)),
            ("(UID=USER010)", people(lambda i, a: i == 10)),
            ("(sn=Jones)", people(lambda i, a: a["sn"] == ["Jones"])),
            ("(cn=Given01*)", people(lambda i, a: 10 <= i <= 19)),
            ("(cn=*n15* W*)", people(lambda i, a: a["cn"][0].startswith("Given15") and a["sn"][0].startswith("W"))),
            ("(cn=*Lewis)", people(lambda i, a: a["sn"] == ["Lewis"])),
            ("(mail=user1*@example.com)", people(lambda i, a: 100 <= i <= 199)),
            ("(uidNumber>=20190)", people(lambda i, a: i >= 190)),
            ("(uidNumber<=20004)", people(lambda i, a: i <= 4)),
            ("(sn~=smith)", people(lambda i, a: a["sn"][0] in ("Smith", "Smyth"))),
            ("(&(loginShell=/bin/zsh)(gidNumber=601))", people(lambda i, a: i % 3 == 1 and i % 5 == 1)),
            ("(|(uid=user001)(uid=user002)(uid=user199))", people(lambda i, a: i in (1, 2, 199))),
            ("(&(objectClass=posixAccount)(!(description=*)))", people(lambda i, a: i % 2 == 1)),
            ("(&(uid=user0*)(telephoneNumber=*))", people(lambda i, a: i < 100 and i % 4 == 0)),
            ("(sn:2.5.13.2:=JONES)", people(lambda i, a: a["sn"] == ["Jones"])),
            ("(uid:=user042)", people(lambda i, a: i == 42)),
            ("(&(objectClass=posixAccount)(&))", people(lambda i, a: True)),
            ("(|)", []),
            ("(&(uid=user001)(|))", []),
            ("(!(|))", None),  # absolute true: every entry of the subtree
        ]
        everything = self.dns(BASE, sub, "(objectClass=*)")
        for filterstr, expected in cases:
            with self.subTest(filter=filterstr):
                self.assertEqual(self.dns(BASE, sub, filterstr), everything if expected is None else expected)

    def test_scopes(self):
        groups = sorted(("cn=%s%d,%s" % (kind, g, GROUPS)).lower() for kind in ("team", "unix") for g in range(5))
        self.assertEqual(self.dns(GROUPS, ldap.SCOPE_BASE, "(objectClass=*)"), [GROUPS.lower()])
        self.assertEqual(self.dns(GROUPS, ldap.SCOPE_ONELEVEL, "(objectClass=*)"), groups)
        self.assertEqual(self.dns(GROUPS, ldap.SCOPE_SUBTREE, "(objectClass=*)"), sorted(groups + [GROUPS.lower()]))
        self.assertEqual(self.dns(BASE, ldap.SCOPE_ONELEVEL, "(objectClass=*)"),
                         sorted(x.lower() for x in (PEOPLE, GROUPS, HOSTS)))
        self.assertEqual(len(self.dns(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)")), 1 + 3 + COUNT + 10 + 2)

    def test_unknown_base_answers_32_with_matched_dn(self):
        conn = self.bound()
        with self.assertRaises(ldap.NO_SUCH_OBJECT) as caught:
            conn.search_s("uid=nobody," + PEOPLE, ldap.SCOPE_BASE)
        self.assertEqual(caught.exception.args[0].get("matched", "").lower(), PEOPLE.lower())

    def test_size_limit_ends_with_4_after_the_entries(self):
        result = self.tool("ldapsearch", None, "-LLL", "-b", PEOPLE, "-z", "5", "(uid=*)", "1.1")
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertEqual(result.stdout.count("dn: "), 5)
        code, entries, _ = self.search(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["1.1"], sizelimit=7)
        self.assertEqual(code, 4)
        self.assertEqual(len(entries), 7)
        # A limit the result does not reach is no error.
        result = self.tool("ldapsearch", None, "-LLL", "-b", GROUPS, "-z", "10", "(cn=*)", "1.1")
        self.assertEqual(result.returncode, 0, result.stderr)

    # ---- attributes ----

    def test_attribute_lists(self):
        def one(attributes, who=None, i=2):
            code, entries, _ = self.search(pdn(i), ldap.SCOPE_BASE, "(objectClass=*)", attributes, who=who)
            self.assertEqual(code, 0)
            self.assertEqual(len(entries), 1)
            return {k.lower(): v for k, v in entries[0][1].items()}

        user = {k.lower() for k in person(2) if k != "userPassword"}
        operational = {"createtimestamp", "modifytimestamp", "creatorsname", "modifiersname"}
        self.assertEqual(set(one(None)), user)
        self.assertEqual(set(one(["*"])), user)
        self.assertTrue(operational <= set(one(["+"])), one(["+"]))
        self.assertFalse(user & set(one(["+"])))
        self.assertTrue(user | operational <= set(one(["*", "+"])))
        self.assertEqual(one(["1.1"]), {})
        self.assertEqual(one(["cn", "description"], i=3), {"cn": [b"Given003 Brown"]})  # absent: left out
        self.assertEqual(one(["sn", "noSuchAttribute"]), {"sn": [b"Jones"]})
        self.assertEqual(one(["cn", "*"]).get("cn"), [b"Given002 Jones"])
        self.assertEqual(one(["uidNumber"]), {"uidnumber": [b"20002"]})
        # Hidden level 10: the coded password is the administrator's only.
        self.assertNotIn("userpassword", one(["userPassword"]))
        coded = one(["userPassword"], who="admin")["userpassword"][0]
        self.assertTrue(coded.upper().startswith(b"{SSHA}"), coded)
        # typesOnly
        result = self.tool("ldapsearch", None, "-LLL", "-A", "-b", pdn(4), "-s", "base", "(objectClass=*)", "cn", "sn")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([line for line in result.stdout.splitlines() if line], ["dn: " + pdn(4), "cn:", "sn:"])

    def test_photo_of_forty_kilobytes_and_binary_option(self):
        code, entries, _ = self.search(pdn(0), ldap.SCOPE_BASE, "(objectClass=*)", ["jpegPhoto;binary"])
        self.assertEqual(code, 0)
        self.assertEqual(list(entries[0][1].values()), [[PHOTO]])
        code, entries, _ = self.search(pdn(0), ldap.SCOPE_BASE, "(objectClass=*)", ["jpegPhoto"])
        self.assertEqual(entries[0][1]["jpegPhoto"], [PHOTO])

    def test_root_dse(self):
        code, entries, _ = self.search("", ldap.SCOPE_BASE, "(objectClass=*)", ["+"])
        self.assertEqual(code, 0)
        [(dn, attributes)] = entries
        self.assertEqual(dn, "")
        self.assertIn(b"1.2.840.113556.1.4.319", attributes["supportedControl"])
        self.assertEqual(attributes["namingContexts"], [BASE.encode()])

    # ---- rights ----

    def test_rights_per_entry_and_on_the_base(self):
        everything = self.dns(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)")
        seen = self.dns(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)", who="nohosts")
        self.assertEqual(seen, [dn for dn in everything if not dn.endswith(HOSTS.lower())])
        self.assertEqual(self.search(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)", who="people")[0], 50)
        self.assertEqual(len(self.dns(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", who="people")), COUNT)
        # A filter on the hidden password tells an anonymous caller nothing.
        self.assertEqual(self.dns(PEOPLE, ldap.SCOPE_ONELEVEL, "(userPassword=*)"), [])
        self.assertEqual(len(self.dns(PEOPLE, ldap.SCOPE_ONELEVEL, "(userPassword=*)", who="admin")), 3)

    # ---- sort, list views, pages ----

    def sorted_uids(self, rules, **kwargs):
        code, entries, controls = self.search(PEOPLE, ldap.SCOPE_ONELEVEL, kwargs.pop("filterstr", "(uid=*)"),
                                              ["uid"], controls=[SSSRequestControl(ordering_rules=rules)], **kwargs)
        return code, [a["uid"][0].decode() for _, a in entries], controls

    def sort_result(self, controls):
        # python-ldap hands back the response controls it knows decoded.
        for control in controls:
            if control.controlType == SSSResponseControl.controlType:
                return control.result
        return None

    def test_sort_ascending_and_descending(self):
        uid_order = ["user%03d" % i for i in range(COUNT)]
        code, uids, _ = self.sorted_uids(["uidNumber"])
        self.assertEqual((code, uids), (0, uid_order))
        code, uids, _ = self.sorted_uids(["-uidNumber"])
        self.assertEqual(uids, list(reversed(uid_order)))
        # Two keys: surname, then uid descending within a surname.
        code, uids, _ = self.sorted_uids(["sn", "-uid"], filterstr="(|(sn=Brown)(sn=Smith))")
        expected = ["user%03d" % i for i in sorted((i for i in range(COUNT) if i % 23 == 3), reverse=True)]
        expected += ["user%03d" % i for i in sorted((i for i in range(COUNT) if i % 23 == 0), reverse=True)]
        self.assertEqual(uids, expected)
        # The size limit cuts the sorted list, not the found one.
        code, uids, _ = self.sorted_uids(["-uidNumber"], sizelimit=3)
        self.assertEqual((code, uids), (4, ["user199", "user198", "user197"]))

    def test_unknown_sort_key(self):
        conn = self.bound()
        code, entries, controls = self.search(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["1.1"],
                                              controls=[SSSRequestControl(ordering_rules=["noSuchAttribute"])])
        self.assertEqual((code, len(entries)), (0, COUNT))
        self.assertEqual(self.sort_result(controls), 16)
        code, entries, controls = self.search(
            PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["1.1"],
            controls=[SSSRequestControl(criticality=True, ordering_rules=["noSuchAttribute"])])
        self.assertEqual((code, entries), (12, []))
        del conn

    def test_hidden_field_order_tells_nothing(self):
        # userPassword is coded and hidden: sorting or walking a list view by
        # it must answer exactly as for an attribute that does not exist, so
        # no answer depends on the stored hashes.
        def answer(who, rules, critical=False, vlv=None):
            controls = [SSSRequestControl(criticality=critical, ordering_rules=rules)] + ([vlv] if vlv else [])
            code, entries, rctrls = self.search(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["uid"], who=who,
                                                controls=controls)
            if code != 0:
                return code, [dn for dn, _ in entries]
            views = [(c.target_position, c.content_count, c.result) for c in rctrls
                     if c.controlType == VLVResponseControl.controlType]
            return code, [dn for dn, _ in entries], self.sort_result(rctrls), views

        for who in (None, "people"):
            for critical in (False, True):
                unknown = answer(who, ["noSuchAttribute"], critical)
                self.assertEqual(answer(who, ["userPassword"], critical), unknown, (who, critical))
                self.assertEqual(answer(who, ["-userPassword"], critical), unknown, (who, critical))
            self.assertEqual(unknown[0], 12)
            # The greaterThanOrEqual walk that rebuilt a hash letter by letter.
            seen = set()
            for probe in ("{SSHA}", "{SSHA}M", "{SSHA}z", "0", "Z"):
                vlv = VLVRequestControl(before_count=0, after_count=0, greater_than_or_equal=probe)
                seen.add(repr(answer(who, ["userPassword"], vlv=vlv)))
                self.assertEqual(answer(who, ["userPassword"], vlv=vlv),
                                 answer(who, ["noSuchAttribute"], vlv=vlv), (who, probe))
            self.assertEqual(len(seen), 1, who)

    def view(self, vlv, rules=("uidNumber",)):
        code, entries, controls = self.search(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["uid"],
                                              controls=[SSSRequestControl(ordering_rules=list(rules)), vlv])
        self.assertEqual(code, 0)
        responses = [c for c in controls if c.controlType == VLVResponseControl.controlType]
        self.assertEqual(len(responses), 1)
        response = responses[0]
        return [a["uid"][0].decode() for _, a in entries], response

    def test_list_views_by_offset_and_by_value(self):
        uids, response = self.view(VLVRequestControl(before_count=0, after_count=9, offset=1, content_count=0))
        self.assertEqual(uids, ["user%03d" % i for i in range(10)])
        self.assertEqual((response.target_position, response.content_count, response.result), (1, COUNT, 0))
        # Offset 50 of a client count of 100 lands in the middle of 200.
        uids, response = self.view(VLVRequestControl(before_count=1, after_count=1, offset=50, content_count=100))
        self.assertEqual(uids, ["user098", "user099", "user100"])
        self.assertEqual(response.target_position, 100)
        uids, response = self.view(VLVRequestControl(before_count=2, after_count=2, offset=COUNT, content_count=COUNT))
        self.assertEqual(uids, ["user197", "user198", "user199"])
        # By value: the first uidNumber at or above 20150.
        uids, response = self.view(VLVRequestControl(before_count=0, after_count=2, greater_than_or_equal="20150"))
        self.assertEqual(uids, ["user150", "user151", "user152"])
        self.assertEqual(response.target_position, 151)
        uids, response = self.view(VLVRequestControl(before_count=0, after_count=1, greater_than_or_equal="Given1"),
                                   rules=("cn",))
        self.assertEqual(uids, ["user100", "user101"])
        # Counts near 2^32 are clamped, not wrapped.
        uids, response = self.view(VLVRequestControl(before_count=4294967295, after_count=4294967295,
                                                     offset=4294967295, content_count=4294967295))
        self.assertEqual(len(uids), COUNT)
        self.assertEqual(response.target_position, COUNT)

    def paged(self, size, controls=(), attributes=("uid",), cookie=b""):
        conn = self.bound()
        pages, uids = 0, []
        page = SimplePagedResultsControl(True, size=size, cookie=cookie)
        while True:
            msgid = conn.search_ext(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", list(attributes),
                                    serverctrls=list(controls) + [page])
            _, data, _, rctrls = conn.result3(msgid)
            pages += 1
            uids += [a["uid"][0].decode() for _, a in data]
            [response] = [c for c in rctrls if c.controlType == SimplePagedResultsControl.controlType]
            if not response.cookie or pages > 50:
                return pages, uids
            page.cookie = response.cookie

    def test_paged_results_to_the_end(self):
        pages, uids = self.paged(37)
        self.assertEqual(pages, 6)
        self.assertEqual(sorted(uids), ["user%03d" % i for i in range(COUNT)])
        # Together with a sort: the pages follow the sorted order.
        pages, uids = self.paged(64, controls=[SSSRequestControl(ordering_rules=["-uidNumber"])])
        self.assertEqual(pages, 4)
        self.assertEqual(uids, ["user%03d" % i for i in reversed(range(COUNT))])
        result = self.tool("ldapsearch", None, "-LLL", "-E", "pr=50/noprompt", "-b", PEOPLE, "(uid=*)", "1.1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count("dn: "), COUNT)

    def test_cookie_of_another_search_is_refused(self):
        conn = self.bound()
        page = SimplePagedResultsControl(True, size=10, cookie=b"")
        msgid = conn.search_ext(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["uid"], serverctrls=[page])
        _, _, _, rctrls = conn.result3(msgid)
        [response] = [c for c in rctrls if c.controlType == SimplePagedResultsControl.controlType]
        self.assertTrue(response.cookie)
        page.cookie = response.cookie
        msgid = conn.search_ext(GROUPS, ldap.SCOPE_ONELEVEL, "(cn=*)", ["cn"], serverctrls=[page])
        with self.assertRaises(ldap.UNWILLING_TO_PERFORM):
            conn.result3(msgid)


SLAPD = "/usr/sbin/slapd"
SLAPD_CONF = """include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
pidfile %(dir)s/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload sssvlv
sizelimit unlimited
database mdb
maxsize 104857600
suffix "%(base)s"
rootdn "cn=admin,%(base)s"
rootpw adminpw
directory %(dir)s/db
overlay sssvlv
access to * by * read
"""

# What the comparison leaves aside, because the two servers differ by design:
# - userPassword: this server keeps it coded ({SSHA}) and hidden below level
#   10; slapd keeps the clear text and shows it to anyone its ACL lets read.
# - "+" lists: each server maintains operational attributes of its own
#   (entryIP, creatorsName here; entryUUID, entryCSN, structuralObjectClass
#   there), so only user attributes are compared.
# - approximate matching: this server matches by Metaphone keys, slapd by its
#   own phonetic code; the two agree on many names but not on all.
# - sort keys: slapd refuses a key whose attribute has no ORDERING rule (18,
#   e.g. uid or sn); this server orders every string syntax as text without
#   case, so such keys are compared on this server alone.
# - the base entry: this server creates it at start with values of its own,
#   so the one in the LDIF is refused (68) and only its DN is compared.
# - attribute types come back as the client wrote them here, in the schema's
#   spelling from slapd: names are compared without case.
COMPARED_OUT = {"userpassword"}


def normal(entries):
    out = {}
    for dn, attributes in entries:
        if dn is None:
            continue
        if dn.lower() == BASE:
            # This server creates its base entries itself at start (the
            # loaded one then meets 68): only the DN is compared.
            out[BASE] = {}
            continue
        out[dn.lower()] = {k.lower(): sorted(v) for k, v in attributes.items() if k.lower() not in COMPARED_OUT}
    return out


@unittest.skipUnless(os.path.exists(SLAPD), "slapd is not installed")
class SlapdComparisonTest(harness.LdapDirectoryTestCase):
    """The same data in slapd on another loopback port; both must answer
    the same searches with the same entries and values."""

    BASE_DN = BASE

    @classmethod
    def setUpClass(cls):
        cls.start_ldap_server(USERS)
        cls.ours = cls.url

        cls.slapd_dir = tempfile.mkdtemp(prefix="kestrune_slapd_")
        cls.addClassCleanup(lambda: subprocess.run(["rm", "-rf", cls.slapd_dir]))
        os.makedirs(os.path.join(cls.slapd_dir, "db"))
        conf = os.path.join(cls.slapd_dir, "slapd.conf")
        with open(conf, "w") as f:
            f.write(SLAPD_CONF % {"dir": cls.slapd_dir, "base": BASE})
        port = harness.free_port()
        cls.theirs = "ldap://127.0.0.1:%d" % port
        cls.slapd = subprocess.Popen([SLAPD, "-f", conf, "-h", cls.theirs + "/", "-d", "0"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        cls.addClassCleanup(cls.stop_slapd)
        if not harness.Server(cls.work).wait_for_port(port, timeout=20):
            raise AssertionError("slapd did not listen: %s" % cls.slapd.stderr.read(2000))

        with tempfile.NamedTemporaryFile("w", suffix=".ldif", delete=False) as f:
            f.write(realistic_ldif())
            ldif = f.name
        try:
            for url in (cls.ours, cls.theirs):
                load = subprocess.run(["/usr/bin/ldapadd", "-x", "-c", "-H", url, "-D", "cn=admin," + BASE,
                                       "-w", "adminpw", "-f", ldif], capture_output=True, text=True, timeout=300)
                if load.returncode not in (0, 68):
                    raise AssertionError("ldapadd %s: %d %s" % (url, load.returncode, load.stderr[-800:]))
        finally:
            os.unlink(ldif)

    @classmethod
    def stop_slapd(cls):
        if cls.slapd.poll() is None:
            cls.slapd.terminate()
            try:
                cls.slapd.wait(timeout=20)
            except subprocess.TimeoutExpired:
                cls.slapd.kill()
                cls.slapd.wait()

    def both(self, base, scope, filterstr, attributes=None, controls=(), sizelimit=0):
        answers = []
        for url in (self.ours, self.theirs):
            conn = ldap.initialize(url)
            conn.protocol_version = 3
            try:
                msgid = conn.search_ext(base, scope, filterstr, attributes, serverctrls=list(controls),
                                        sizelimit=sizelimit)
                entries = []
                code = 0
                try:
                    while True:
                        rtype, rdata, _, _ = conn.result3(msgid, all=0)
                        if rtype == ldap.RES_SEARCH_ENTRY:
                            entries.extend(rdata)
                        elif rtype == ldap.RES_SEARCH_RESULT:
                            break
                except ldap.LDAPError as error:
                    code = (error.args[0] if error.args else {}).get("result", -1)
                answers.append((code, entries))
            finally:
                conn.unbind_s()
        return answers

    def test_same_entries_and_values(self):
        sub, one, base = ldap.SCOPE_SUBTREE, ldap.SCOPE_ONELEVEL, ldap.SCOPE_BASE
        cases = [
            (BASE, sub, "(objectClass=*)", None),
            (BASE, one, "(objectClass=*)", ["*"]),
            (GROUPS, base, "(objectClass=*)", None),
            (PEOPLE, one, "(uid=user007)", None),
            (PEOPLE, one, "(UID=USER010)", ["cn", "sn"]),
            (BASE, sub, "(cn=Given01*)", ["uid", "mail"]),
            (BASE, sub, "(cn=*n15* W*)", ["cn"]),
            (BASE, sub, "(cn=*Lewis)", ["1.1"]),
            (BASE, sub, "(uidNumber>=20190)", ["uidNumber"]),
            (BASE, sub, "(uidNumber<=20004)", ["uidNumber", "description"]),
            (BASE, sub, "(&(loginShell=/bin/zsh)(gidNumber=601))", ["loginShell", "gidNumber"]),
            (BASE, sub, "(|(uid=user001)(uid=user002)(uid=user199))", ["*"]),
            (BASE, sub, "(&(objectClass=posixAccount)(!(description=*)))", ["description", "uid"]),
            (BASE, sub, "(&(uid=user0*)(telephoneNumber=*))", ["telephoneNumber"]),
            (BASE, sub, "(sn:2.5.13.2:=JONES)", ["sn"]),
            (BASE, sub, "(&)", ["1.1"]),
            (BASE, sub, "(|)", None),
            (BASE, sub, "(member=uid=user005,ou=people,dc=example,dc=com)", ["cn"]),
            (BASE, sub, "(memberUid=user194)", ["cn", "gidNumber"]),
            (PEOPLE, one, "(uid=user000)", ["jpegPhoto", "noSuchAttribute"]),
            (HOSTS, one, "(cn=*)", ["cn", "objectClass"]),
        ]
        for case in cases:
            with self.subTest(search=case):
                (code, ours), (their_code, theirs) = self.both(*case)
                self.assertEqual(code, their_code)
                self.assertEqual(normal(ours), normal(theirs))

    def test_same_order_when_sorted_and_same_limits(self):
        for rules in (["uidNumber"], ["-uidNumber"], ["gidNumber", "-uidNumber"]):
            with self.subTest(rules=rules):
                (code, ours), (their_code, theirs) = self.both(
                    PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["uid"], controls=[SSSRequestControl(ordering_rules=rules)])
                self.assertEqual((code, [dn.lower() for dn, _ in ours]), (their_code, [dn.lower() for dn, _ in theirs]))
        (code, ours), (their_code, theirs) = self.both(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["1.1"], sizelimit=9)
        self.assertEqual((code, len(ours)), (their_code, len(theirs)))
        self.assertEqual(code, 4)
        (code, ours), (their_code, theirs) = self.both("uid=nobody," + PEOPLE, ldap.SCOPE_BASE, "(objectClass=*)")
        self.assertEqual((code, ours), (their_code, theirs))

    def test_same_list_view_windows(self):
        views = [
            dict(before_count=0, after_count=9, offset=1, content_count=0),
            dict(before_count=1, after_count=1, offset=50, content_count=100),
            dict(before_count=2, after_count=2, offset=COUNT, content_count=COUNT),
            dict(before_count=0, after_count=2, greater_than_or_equal="20150"),
        ]
        for view in views:
            with self.subTest(view=view):
                (code, ours), (their_code, theirs) = self.both(
                    PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["uid"],
                    controls=[SSSRequestControl(ordering_rules=["uidNumber"]), VLVRequestControl(**view)])
                self.assertEqual((code, [dn.lower() for dn, _ in ours]), (their_code, [dn.lower() for dn, _ in theirs]))


class DynamicEntryTest(harness.KestruneTestCase):
    """Entries below a dynamic subtree carry their time to live and go once
    it has passed."""

    def test_dynamic_entries_expire(self):
        temp = "ou=temp," + BASE
        work = self.make_work(settings={"base_dn": BASE, "dynamic_subtrees": "*,%s 2" % temp},
                              user_lines=USERS, modules=[("ldap", "3600 100 LDAP")])
        server = self.start_server(work)
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        admin = ldap.initialize(url)
        admin.simple_bind_s("cn=admin," + BASE, "adminpw")
        self.addCleanup(admin.unbind_s)
        try:
            admin.add_s(BASE, [("objectClass", [b"dcObject", b"organization"]), ("dc", [b"example"]), ("o", [b"Ex"])])
        except ldap.ALREADY_EXISTS:
            pass
        admin.add_s(temp, [("objectClass", [b"organizationalUnit"]), ("ou", [b"temp"])])
        admin.add_s("cn=short," + temp, [("objectClass", [b"device"]), ("cn", [b"short"])])
        [(dn, attributes)] = admin.search_s("cn=short," + temp, ldap.SCOPE_BASE, "(objectClass=*)", ["entryTtl"])
        # The lifetime left, in seconds: at most the subtree's minimum.
        self.assertLessEqual(int(attributes["entryTtl"][0]), 2)
        self.assertGreaterEqual(int(attributes["entryTtl"][0]), 0)
        # "*" leaves the operational time to live out.
        [(dn, attributes)] = admin.search_s("cn=short," + temp, ldap.SCOPE_BASE, "(objectClass=*)", ["*"])
        self.assertNotIn("entryTtl", attributes)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                admin.search_s("cn=short," + temp, ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"])
            except ldap.NO_SUCH_OBJECT:
                break
            time.sleep(0.5)
        else:
            self.fail("the dynamic entry was never removed:\n" + work.log_text()[-3000:])
        # The main log is written out by the main thread, a little later.
        self.assertTrue(server.wait_for_log("DYNAMIC: Record has timed out 'cn=short,%s'" % temp, timeout=30))
        # Outside the subtree nothing expires.
        self.assertEqual(len(admin.search_s(temp, ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"])), 1)


if __name__ == "__main__":
    unittest.main()
