"""The same searches against Kestrune and OpenLDAP's slapd, both loaded with
the same directory (people with posix accounts, groups, nested units, hosts,
a photo, UTF-8 names): every filter form, each scope, size limits, attribute
lists, sort both ways and paged results must find the same entries with the
same user attribute values, apart from the differences listed below.

Both servers run on free loopback ports from throwaway folders and are
stopped when the test ends, even when it fails. The test is skipped only
when slapd is not installed (./test.sh installs it).
"""

import base64
import hashlib
import os
import subprocess
import sys
import unittest
from collections import namedtuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402
import slapd_harness  # noqa: E402

import ldap  # noqa: E402
import ldap.dn  # noqa: E402
from ldap.controls import SimplePagedResultsControl  # noqa: E402
from ldap.controls.sss import SSSRequestControl  # noqa: E402

# Where the two servers may answer differently, and why. A search names the
# difference it is subject to in its `allow` field, and the comparison then
# checks what that entry says instead; every other answer must be the same on
# both sides: result code, matched DN, entry DNs, and each user attribute
# with its values. The first three apply to every search.
DIFFERENCES = {
    "entry order":
        "Without a sort control RFC 4511 leaves the order of entries to the server (slapd returns them in "
        "its database id order, Kestrune in its own); unsorted answers are compared as sets.",
    "attribute names":
        "Kestrune names a returned attribute as the client spelled it (commonName, SURNAME); slapd uses the "
        "schema's first name (cn, sn). Both are valid descriptions of the same type: names are compared "
        "without case and with the aliases of the core schema resolved.",
    "operational attributes":
        "Some operational attributes are each server's own bookkeeping: timestamps, creators and UUIDs "
        "differ in value, slapd adds entryCSN, Kestrune entryIP for administrators. Compared: for \"+\" "
        "both send the standard set (entryDN, entryUUID, structuralObjectClass, hasSubordinates, "
        "subschemaSubentry, create/modify timestamps and names) with the same entryDN, "
        "structuralObjectClass and hasSubordinates, and no user attribute; no other list may bring any.",
    "rootdse":
        "The RootDSE describes the server itself: vendor, controls, extensions, features and SASL "
        "mechanisms differ by design, and Kestrune also accepts LDAPv2 binds (supportedLDAPVersion 3 and 2). "
        "Compared: the naming context is listed and both offer version 3.",
    "approximate match":
        "RFC 4511 leaves approximate matching to the server: slapd and Kestrune use different phonetic "
        "codes. Compared: both find every entry whose value is equal to the assertion, and Kestrune finds "
        "only values that share the assertion's first letter (as every phonetic code keeps it).",
    "size limit pick":
        "Which entries fill an unsorted size limit follows each server's own order. Compared: both end "
        "with sizeLimitExceeded (4) after the same number of entries, all of them from the unlimited "
        "answer.",
    "sort ties":
        "Entries with equal sort keys may come in any order (RFC 2891); compared: the same sequence of "
        "sort key values and the same set of entries.",
    "rule by type":
        "Kestrune's schema gives each attribute a type (text, integer, time, ...) and orders and matches "
        "substrings of every attribute by its type; slapd's schema leaves some attributes without an "
        "ORDERING or SUBSTR rule (sn, cn and shadowLastChange have no ordering, uidNumber no substrings) "
        "and evaluates such a filter as Undefined, finding nothing; it also refuses to sort by them "
        "unless the key names an ordering rule (18). Compared: slapd finds nothing, and Kestrune finds "
        "exactly the entries its type rule selects, worked out here from the loaded data.",
    "binary option":
        "Kestrune accepts the ;binary transfer option on any attribute and returns the values; slapd "
        "allows it only for syntaxes that need binary transfer (certificates) and sends nothing for "
        "jpegPhoto;binary. Compared: Kestrune sends the same values that both send without the option.",
    "control octets in text":
        "Kestrune refuses a NUL or other control octet (below 32, and 127; carriage return and line feed "
        "pass) in a text value with invalidAttributeSyntax (21): its records count a text with its "
        "terminating zero, and such values broke clients decoding them. slapd accepts them in a "
        "DirectoryString. Compared: Kestrune answers 21, slapd stores the value (0).",
    "subordinate scope":
        "The subordinate-subtree scope (3) is an extension beyond RFC 4511's three scopes that slapd "
        "offers and Kestrune does not: Kestrune answers protocolError (2) and sends no entry.",
}

BASE = "dc=example,dc=com"
PEOPLE = "ou=people," + BASE
STAFF = "ou=staff," + PEOPLE
CONTRACTORS = "ou=contractors," + PEOPLE
GROUPS = "ou=groups," + BASE
HOSTS = "ou=hosts," + BASE
ADMIN_DN = "cn=admin," + BASE
ADMIN_PW = "Parity-Admin-43"
STAFF_COUNT = 100
CONTRACTOR_COUNT = 40
PHOTO = bytes((i * 97 + 5) % 256 for i in range(8 * 1024))

GIVEN = ["Ada", "Alan", "Barbara", "Brian", "Carla", "Chen", "Dana", "Dmitri", "Elena", "Emeka",
         "Fatima", "Felix", "Grace", "Hana", "Ines", "Jörg", "Kenji", "Léa", "Maya", "Nadia"]
SURNAMES = ["Abbott", "Bauer", "Castillo", "Dubois", "Eriksen", "Fischer", "Smith", "Smyth",
            "Müller", "Nakamura", "O'Brien", "Petrov", "Schmidt", "Tanaka", "Øberg"]


def person_dn(i):
    return "uid=user%04d,%s" % (i, STAFF if i < STAFF_COUNT else CONTRACTORS)


def fixed_ssha(password, i):
    """{SSHA} with a salt from the entry number, so every run loads the same bytes."""
    salt = hashlib.sha1(b"salt%d" % i).digest()[:8]
    return "{SSHA}" + base64.b64encode(hashlib.sha1(password.encode() + salt).digest() + salt).decode()


def directory_entries():
    """The directory as (dn, {attribute: [bytes]}), parents before children."""
    entries = []

    def entry(dn, **attributes):
        entries.append((dn, {name: [v.encode() if isinstance(v, str) else v for v in values]
                             for name, values in attributes.items()}))

    entry(BASE, objectClass=["top", "dcObject", "organization"], dc=["example"], o=["Example"])
    entry(PEOPLE, objectClass=["top", "organizationalUnit"], ou=["people"], description=["All people"])
    entry(STAFF, objectClass=["top", "organizationalUnit"], ou=["staff"], l=["Berlin"])
    entry(CONTRACTORS, objectClass=["top", "organizationalUnit"], ou=["contractors"])
    entry(GROUPS, objectClass=["top", "organizationalUnit"], ou=["groups"])
    entry(HOSTS, objectClass=["top", "organizationalUnit"], ou=["hosts"])
    for i in range(STAFF_COUNT + CONTRACTOR_COUNT):
        given, surname = GIVEN[i % len(GIVEN)], SURNAMES[(i * 7) % len(SURNAMES)]
        attributes = {
            "objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson", "posixAccount"],
            "uid": ["user%04d" % i], "cn": ["%s %s" % (given, surname)], "sn": [surname], "givenName": [given],
            "mail": ["user%04d@example.com" % i],
            # From three to four digits, so that an ordering on text instead
            # of numbers shows.
            "uidNumber": [str(950 + i * 7)], "gidNumber": [str(100 + i % 5)],
            "homeDirectory": ["/home/user%04d" % i], "employeeNumber": [str(5000 + i)],
        }
        if i % 7:
            attributes["loginShell"] = ["/bin/zsh" if i % 3 == 0 else "/bin/bash"]
        if i % 2 == 0:
            attributes["telephoneNumber"] = ["+1 555 01%02d" % (i % 100)]
        if i % 3:
            attributes["title"] = [["Engineer", "Senior Engineer", "Manager", "Analyst"][i % 4]]
        if i % 4 == 0:
            attributes["objectClass"].append("shadowAccount")
            attributes["shadowLastChange"] = [str(19000 + i)]
        if i % 10 == 0:
            attributes["userPassword"] = [fixed_ssha("pw-user%04d" % i, i)]
            attributes["description"] = ["Team lead — Zürich office", "Speaks 日本語"]
        if i == 5:
            attributes["jpegPhoto"] = [PHOTO]
            attributes["mail"].append("ada.alias@example.com")
        entry(person_dn(i), **attributes)
    people = STAFF_COUNT + CONTRACTOR_COUNT
    for g in range(5):
        entry("cn=team%d,%s" % (g, GROUPS), objectClass=["top", "groupOfNames"], cn=["team%d" % g],
              description=["Team number %d" % g], member=[person_dn(i) for i in range(g, people, 5)])
        entry("cn=unix%d,%s" % (g, GROUPS), objectClass=["top", "posixGroup"], cn=["unix%d" % g],
              gidNumber=[str(100 + g)], memberUid=["user%04d" % i for i in range(g, people, 5)])
    entry("cn=admins," + GROUPS, objectClass=["top", "groupOfNames"], cn=["admins"], member=[person_dn(0)])
    for h, (name, address) in enumerate([("gateway", "10.0.0.1"), ("printer", "10.0.0.20"),
                                         ("files", "10.0.1.5")]):
        entry("cn=%s,%s" % (name, HOSTS), objectClass=["top", "device", "ipHost"], cn=[name],
              ipHostNumber=[address], l=["Rack %d" % h])
    return entries


ENTRIES = directory_entries()
# Attribute names the loaded data holds: under "*" both servers must send
# these and nothing else.
USER_ATTRIBUTES = {name.lower() for _, attributes in ENTRIES for name in attributes}
ALIASES = {"commonname": "cn", "surname": "sn", "2.5.4.3": "cn"}
DN_VALUED = {"member"}


def has(name, test):
    """A predicate over the loaded entries: some value of `name` passes `test`."""
    def check(attributes):
        return any(test(v) for n, values in attributes.items() if n.lower() == name for v in values)
    return check


def caseless(value):
    return value.decode().lower().encode()


SUB, ONE, BASE_SCOPE = ldap.SCOPE_SUBTREE, ldap.SCOPE_ONELEVEL, ldap.SCOPE_BASE

# label, base, scope, filter, attributes, and options:
#   size    size limit;   sort   RFC 2891 keys ("-" descending);   page  page size
#   only    attributes only (types without values)
#   allow   a key of DIFFERENCES
#   expect  for "rule by type": which loaded entries (their attributes) Kestrune must find
Search = namedtuple("Search", "label base scope filter attrs size sort page only allow expect")
Search.__new__.__defaults__ = (0, None, 0, 0, None, None)

SEARCHES = [
    # Equality, with the attribute's own matching rule.
    Search("equality uid", BASE, SUB, "(uid=user0042)", ["cn", "mail", "uidNumber"]),
    Search("equality ignores case", BASE, SUB, "(CN=ADA ABBOTT)", ["uid"]),
    Search("equality on mail ignores case", BASE, SUB, "(mail=USER0003@Example.COM)", ["uid"]),
    Search("equality on a second value", BASE, SUB, "(mail=ada.alias@example.com)", ["mail"]),
    Search("equality on a UTF-8 value", BASE, SUB, "(sn=Müller)", ["cn"]),
    Search("equality with an escaped quote", BASE, SUB, r"(sn=O\27Brien)", ["sn"]),
    Search("equality on an integer", BASE, SUB, "(uidNumber=1251)", ["uid"]),
    Search("equality on objectClass ignores case", HOSTS, ONE, "(objectClass=IPHOST)", ["cn", "gidNumber"]),
    Search("equality on a case-exact attribute", GROUPS, ONE, "(memberUid=USER0003)", ["cn"]),
    Search("equality on a DN value ignores case", GROUPS, ONE,
           "(member=UID=user0003,OU=staff,ou=people,dc=example,dc=com)", ["cn"]),
    Search("equality through an alias", HOSTS, SUB, "(commonName=gateway)", ["commonName", "ipHostNumber"]),
    Search("equality without a match", BASE, SUB, "(uid=nobody)", ["uid"]),
    Search("equality on an unknown attribute", BASE, SUB, "(noSuchAttribute=x)", ["uid"]),
    Search("telephone number as stored", BASE, SUB, "(telephoneNumber=+1 555 0104)", ["telephoneNumber"]),
    Search("telephone number without spaces", BASE, SUB, "(telephoneNumber=+15550104)", ["telephoneNumber"]),
    Search("telephone number with hyphens", BASE, SUB, "(telephoneNumber=+1-555-0104)", ["telephoneNumber"]),
    # Unicode case folding and insignificant spaces (RFC 4518).
    Search("equality folds Unicode case", BASE, SUB, "(sn=MÜLLER)", ["cn"]),
    Search("equality folds every letter", BASE, SUB, "(cn=LÉA ØBERG)", ["cn"]),
    Search("equality ignores insignificant spaces", BASE, SUB, "(cn= Ada   Abbott )", ["cn"]),
    Search("substring folds Unicode case", BASE, SUB, "(cn=LÉA*)", ["cn"]),
    Search("base DN in another case", "UID=USER0015,OU=STAFF,OU=PEOPLE,DC=EXAMPLE,DC=COM", BASE_SCOPE,
           "(objectClass=*)", ["uid"]),
    # Presence.
    Search("presence everywhere", BASE, SUB, "(objectClass=*)", ["1.1"]),
    Search("presence of a sometimes-set attribute", BASE, SUB, "(telephoneNumber=*)", ["telephoneNumber"]),
    Search("presence of the photo", BASE, SUB, "(jpegPhoto=*)", ["jpegPhoto"]),
    # Substrings.
    Search("substring initial", BASE, SUB, "(cn=Ada*)", ["cn"]),
    Search("substring any", BASE, SUB, "(cn=*tan*)", ["cn"]),
    Search("substring final", BASE, SUB, "(sn=*er)", ["sn"]),
    Search("substring initial, any and final", BASE, SUB, "(cn=d*a*o*s)", ["cn"]),
    Search("substring with two any parts in order", BASE, SUB, "(mail=*user00*4*)", ["mail"]),
    Search("substring ignores case", BASE, SUB, "(cn=*SCHMIDT)", ["cn"]),
    Search("substring on UTF-8", BASE, SUB, "(description=*Zürich*)", ["description"]),
    Search("substring on escaped UTF-8 octets", BASE, SUB, r"(description=*\e6\97\a5*)", ["1.1"]),
    Search("substring on an integer", BASE, SUB, "(uidNumber=95*)", ["1.1"], allow="rule by type",
           expect=has("uidnumber", lambda v: v.startswith(b"95"))),
    # Ordering.
    Search("greater or equal on an integer", BASE, SUB, "(uidNumber>=1800)", ["uidNumber"]),
    Search("less or equal on an integer", BASE, SUB, "(uidNumber<=999)", ["uidNumber"]),
    Search("less or equal across digit counts", BASE, SUB, "(uidNumber<=1000)", ["uidNumber"]),
    Search("greater or equal on gidNumber", GROUPS, ONE, "(gidNumber>=103)", ["cn"]),
    Search("greater or equal on text", BASE, SUB, "(sn>=S)", ["1.1"], allow="rule by type",
           expect=has("sn", lambda v: caseless(v) >= b"s")),
    Search("less or equal on text", BASE, SUB, "(cn<=B)", ["1.1"], allow="rule by type",
           expect=has("cn", lambda v: caseless(v) <= b"b")),
    Search("greater or equal on an integer without ordering at slapd", BASE, SUB, "(shadowLastChange>=19100)",
           ["1.1"], allow="rule by type", expect=has("shadowlastchange", lambda v: int(v) >= 19100)),
    # Approximate.
    Search("approximate on a surname", BASE, SUB, "(sn~=Smith)", ["sn"], allow="approximate match"),
    Search("approximate on a given name", BASE, SUB, "(givenName~=Brian)", ["givenName"],
           allow="approximate match"),
    # Extensible match with an attribute.
    Search("extensible match with a rule", BASE, SUB, "(cn:caseExactMatch:=Ada Abbott)", ["cn"]),
    Search("extensible match without a rule", HOSTS, ONE, "(cn:=printer)", ["cn"]),
    # Boolean forms, nested.
    Search("and", BASE, SUB, "(&(objectClass=posixAccount)(loginShell=/bin/zsh))", ["uid"]),
    Search("or", BASE, SUB, "(|(uid=user0001)(uid=user0139)(cn=team1)(cn=gateway))", ["cn"]),
    Search("not", PEOPLE, SUB, "(!(objectClass=posixAccount))", ["ou"]),
    Search("not of a missing attribute", BASE, SUB, "(&(objectClass=posixAccount)(!(loginShell=*)))", ["uid"]),
    Search("nested and, or, not", BASE, SUB,
           "(&(objectClass=inetOrgPerson)(|(sn=S*)(sn=*er)(&(title=Manager)(!(telephoneNumber=*))))"
           "(!(|(uid=user0010)(uid=user0012))))", ["uid", "sn", "title"]),
    Search("or with an unknown attribute", HOSTS, ONE, "(|(noSuchAttribute=x)(cn=files))", ["cn"]),
    Search("absolute true", HOSTS, ONE, "(&)", ["cn"]),
    Search("absolute false", HOSTS, ONE, "(|)", ["cn"]),
    Search("not of absolute false", HOSTS, ONE, "(!(|))", ["cn"]),
    # Scopes.
    Search("base scope", person_dn(7), BASE_SCOPE, "(objectClass=*)", None),
    Search("base scope on the suffix", BASE, BASE_SCOPE, "(objectClass=*)", None),
    Search("base scope that does not match", person_dn(7), BASE_SCOPE, "(uid=user0008)", None),
    Search("one-level scope", PEOPLE, ONE, "(objectClass=*)", ["ou", "uid"]),
    Search("one-level under the suffix", BASE, ONE, "(objectClass=*)", None),
    Search("subtree scope", CONTRACTORS, SUB, "(objectClass=*)", ["uid"]),
    Search("subtree of a leaf", person_dn(120), SUB, "(objectClass=*)", ["uid"]),
    Search("subordinate scope", PEOPLE, 3, "(ou=*)", ["ou"], allow="subordinate scope"),
    Search("missing base", "ou=missing," + PEOPLE, SUB, "(objectClass=*)", ["uid"]),
    Search("missing base two levels down", "uid=x,ou=missing," + PEOPLE, BASE_SCOPE, "(objectClass=*)", ["uid"]),
    # Size limits.
    Search("size limit cuts", STAFF, ONE, "(objectClass=*)", ["uid"], size=5, allow="size limit pick"),
    Search("size limit not reached", HOSTS, ONE, "(objectClass=*)", ["cn"], size=5),
    Search("size limit exactly reached", HOSTS, ONE, "(objectClass=*)", ["cn"], size=3),
    # Attribute lists.
    Search("all user attributes", person_dn(10), BASE_SCOPE, "(objectClass=*)", ["*"]),
    Search("absent list means all user attributes", person_dn(5), BASE_SCOPE, "(objectClass=*)", None),
    Search("all user attributes of many entries", GROUPS, SUB, "(objectClass=*)", ["*"]),
    Search("operational attributes only", person_dn(10), BASE_SCOPE, "(objectClass=*)", ["+"],
           allow="operational attributes"),
    Search("user and operational attributes", person_dn(10), BASE_SCOPE, "(objectClass=*)", ["*", "+"],
           allow="operational attributes"),
    Search("no attributes", PEOPLE, SUB, "(uid=user01*)", ["1.1"]),
    Search("1.1 beside a name is ignored", person_dn(11), BASE_SCOPE, "(objectClass=*)", ["1.1", "cn"]),
    Search("a name the entry lacks is left out", person_dn(7), BASE_SCOPE, "(objectClass=*)",
           ["telephoneNumber", "cn", "loginShell"]),
    Search("an unknown name is left out", person_dn(8), BASE_SCOPE, "(objectClass=*)", ["noSuchAttribute", "sn"]),
    Search("names ignore case and aliases resolve", person_dn(8), BASE_SCOPE, "(objectClass=*)",
           ["GIVENNAME", "Mail", "surname"]),
    Search("a named operational attribute beside a user one", person_dn(8), BASE_SCOPE, "(objectClass=*)",
           ["sn", "createTimestamp"], allow="operational attributes"),
    Search("a binary option", person_dn(5), BASE_SCOPE, "(objectClass=*)", ["jpegPhoto;binary"],
           allow="binary option"),
    Search("types only", person_dn(4), BASE_SCOPE, "(objectClass=*)", ["*"], only=1),
    Search("the photo in full", BASE, SUB, "(uid=user0005)", ["jpegPhoto", "uid"]),
    Search("several values, UTF-8 and a password", person_dn(20), BASE_SCOPE, "(objectClass=*)",
           ["description", "userPassword", "objectClass"]),
    # Server-side sort, with the ordering rule named where the attribute has
    # none of its own at slapd.
    Search("sort by uidNumber ascending", CONTRACTORS, ONE, "(objectClass=posixAccount)", ["uidNumber"],
           sort=["uidNumber"]),
    Search("sort by uidNumber descending", BASE, SUB, "(uid=user00*)", ["uidNumber"], sort=["-uidNumber"]),
    Search("sort by surname ascending", STAFF, ONE, "(objectClass=*)", ["sn"],
           sort=["sn:caseIgnoreOrderingMatch"], allow="sort ties"),
    Search("sort by surname descending, then uid", PEOPLE, SUB, "(uid=*)", ["sn", "uid"],
           sort=["-sn:caseIgnoreOrderingMatch", "uid:caseIgnoreOrderingMatch"]),
    Search("sort before the size limit", BASE, SUB, "(objectClass=posixAccount)", ["uidNumber"],
           sort=["-uidNumber"], size=4),
    # Extensible matches (RFC 4511 4.5.1.7.7): the named rule decides, a rule
    # alone tests every attribute it applies to, dnAttributes adds the RDNs.
    Search("extensible match with a rule that misses by case", BASE, SUB, "(cn:caseExactMatch:=ada abbott)",
           ["cn"]),
    Search("extensible match by rule alone", GROUPS, ONE, "(:caseIgnoreMatch:=team1)", ["cn"]),
    Search("extensible match on DN attributes", BASE, SUB, "(ou:dn:=contractors)", ["1.1"]),
    Search("telephone number by telephoneNumberMatch", BASE, SUB,
           "(telephoneNumber:telephoneNumberMatch:=+15550104)", ["telephoneNumber"]),
    # distinguishedNameMatch compares DNs, not their text (RFC 4517 4.2.15).
    Search("equality on a DN value with a space after a comma", GROUPS, ONE,
           "(member=uid=user0003, ou=staff,ou=people,dc=example,dc=com)", ["cn"]),
    # objectClass equality follows the superclass chain (RFC 4512 2.4.1).
    Search("object class by a superclass", CONTRACTORS, ONE, "(objectClass=person)", ["uid"]),
    Search("object class by a middle superclass", STAFF, ONE, "(objectClass=organizationalPerson)", ["1.1"]),
    # A "*" or "?" sent escaped in a substring part is matched literally.
    Search("substring with an escaped star", BASE, SUB, r"(cn=*\2a*)", ["cn"]),
    Search("substring with a question mark", BASE, SUB, "(cn=Ada?*)", ["cn"]),
    # A test on an unknown attribute is Undefined, and so is its NOT (RFC 4511 4.5.1.7).
    Search("not of an unknown attribute", HOSTS, ONE, "(!(noSuchAttribute=x))", ["cn"]),
    # An attribute description may be the numeric OID (RFC 4512 2.5).
    Search("attribute named by its OID", HOSTS, ONE, "(2.5.4.3=gateway)", ["2.5.4.3"]),
    # Paged results to the end.
    Search("paged results", BASE, SUB, "(objectClass=inetOrgPerson)", ["uid"], page=17),
    Search("paged and sorted", PEOPLE, SUB, "(uid=*)", ["uid"], page=30, sort=["uidNumber"]),
]

# Answers where Kestrune and slapd differ and Kestrune looks at fault (RFC
# 4511/4512/4517 side with slapd). Each is its own expected failure, so the
# run stays green while the fault lasts and says "unexpected success" once it
# is mended: then move the search up into SEARCHES.
KESTRUNE_FAULTS = [
]

Answer = namedtuple("Answer", "code matched entries")


def norm_dn(dn):
    try:
        parts = ldap.dn.str2dn(dn)
    except ldap.DECODING_ERROR:
        return dn.lower()
    return ",".join("+".join("%s=%s" % (name.lower(), value.lower()) for name, value, _ in rdn) for rdn in parts)


def ask(conn, search):
    """The whole answer of one search: result code, matched DN and the
    entries in the order received (every page of a paged search)."""
    controls = []
    if search.sort:
        controls.append(SSSRequestControl(criticality=True, ordering_rules=search.sort))
    paging = None
    if search.page:
        paging = SimplePagedResultsControl(True, size=search.page, cookie=b"")
        controls.append(paging)
    entries = []
    while True:
        try:
            msgid = conn.search_ext(search.base, search.scope, search.filter, search.attrs, search.only,
                                    serverctrls=controls, sizelimit=search.size)
            response_controls = []
            while True:
                kind, data, _, response_controls = conn.result3(msgid, all=0, timeout=30)
                entries.extend((dn, attributes) for dn, attributes in data if dn is not None)
                if kind == ldap.RES_SEARCH_RESULT:
                    break
        except ldap.LDAPError as e:
            info = e.args[0] if e.args and isinstance(e.args[0], dict) else {}
            return Answer(info.get("result", -1), norm_dn(info.get("matched", "") or ""), entries)
        if paging is None:
            return Answer(0, "", entries)
        cookie = next((c.cookie for c in response_controls
                       if c.controlType == SimplePagedResultsControl.controlType), b"")
        if not cookie:
            return Answer(0, "", entries)
        paging.cookie = cookie


STANDARD_OPERATIONAL = {"entrydn", "entryuuid", "structuralobjectclass", "hassubordinates", "subschemasubentry",
                        "createtimestamp", "modifytimestamp", "creatorsname", "modifiersname"}


def derived_operational(entries):
    """Per entry, the operational values that follow from the data itself."""
    out = {}
    for dn, attributes in entries:
        lowered = {name.lower(): values for name, values in attributes.items()}
        out[norm_dn(dn)] = (norm_dn(lowered.get("entrydn", [b""])[0].decode()),
                            lowered.get("structuralobjectclass", [b""])[0].lower(),
                            lowered.get("hassubordinates", [b""])[0].upper())
    return out


def attribute_key(name):
    base_name = name.split(";")[0].lower()
    return ALIASES.get(base_name, base_name)


def user_view(entries, names_only=False):
    """{dn: {attribute: frozenset(values)}} over user attributes, and per
    entry the names that are not user data (operational attributes)."""
    view, extra = {}, {}
    for dn, attributes in entries:
        key = norm_dn(dn)
        mine = {}
        for name, values in attributes.items():
            base_name = attribute_key(name)
            if base_name not in USER_ATTRIBUTES:
                extra.setdefault(key, set()).add(base_name)
                continue
            if names_only:
                mine[base_name] = frozenset()
            elif base_name in DN_VALUED:
                mine[base_name] = frozenset(norm_dn(v.decode()).encode() for v in values)
            else:
                mine[base_name] = frozenset(values)
        view[key] = mine
    return view, extra


def describe(view, limit=6):
    def short(value):
        return value if len(value) <= 40 else value[:40] + b"... (%d bytes)" % len(value)
    lines = []
    for dn in sorted(view)[:limit]:
        lines.append("  %s %s" % (dn, {n: [short(v) for v in sorted(vs)[:3]] for n, vs in sorted(view[dn].items())}))
    if len(view) > limit:
        lines.append("  ... %d entries in all" % len(view))
    return "\n".join(lines) or "  (no entries)"


def sort_keys(entries, keys):
    """Each entry's sort key values in the order received."""
    out = []
    for _, attributes in entries:
        row = []
        for key in keys:
            name = attribute_key(key.lstrip("-").split(":")[0])
            row.append(tuple(sorted(caseless(v) for n, vs in attributes.items() if attribute_key(n) == name
                                    for v in vs)))
        out.append(tuple(row))
    return out


def in_scope(dn, base, scope):
    dn, base = norm_dn(dn), norm_dn(base)
    if scope == BASE_SCOPE:
        return dn == base
    if not dn.endswith("," + base):
        return scope == SUB and dn == base
    return scope == SUB or "," not in dn[:-len(base) - 1]


@unittest.skipIf(slapd_harness.available(), "slapd cannot run here: %s" % slapd_harness.available())
class SlapdParityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.WorkArea(
            settings={"base_dn": BASE, "admin_username": ADMIN_DN, "admin_password": ADMIN_PW,
                      "record_password": "userPassword"},
            modules=[("ldap", "3600 50 LDAP")])
        cls.addClassCleanup(cls.work.remove)
        cls.kestrune = harness.Server(cls.work)
        cls.addClassCleanup(cls.kestrune.stop)
        cls.kestrune.start()
        overlays = ("sssvlv",) if slapd_harness.has_module("sssvlv") else ()
        cls.slapd = slapd_harness.Slapd(BASE, ADMIN_DN, ADMIN_PW, overlays=overlays)
        cls.addClassCleanup(cls.slapd.stop)
        cls.slapd.start()
        cls.kestrune_url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]
        cls.servers = {"Kestrune": cls.connect(cls.kestrune_url),
                       "slapd": cls.connect(cls.slapd.uri)}
        for conn in cls.servers.values():
            cls.addClassCleanup(conn.unbind_s)
        cls.load_errors = {name: cls.load(conn) for name, conn in cls.servers.items()}
        cls.sorting = bool(overlays)

    @classmethod
    def connect(cls, url):
        conn = ldap.initialize(url)
        conn.set_option(ldap.OPT_NETWORK_TIMEOUT, 10)
        conn.set_option(ldap.OPT_TIMEOUT, 30)
        conn.set_option(ldap.OPT_REFERRALS, 0)
        conn.protocol_version = 3
        conn.simple_bind_s(ADMIN_DN, ADMIN_PW)
        return conn

    @classmethod
    def load(cls, conn):
        errors = []
        for dn, attributes in ENTRIES:
            try:
                conn.add_s(dn, list(attributes.items()))
            except ldap.ALREADY_EXISTS:
                if dn != BASE:
                    errors.append((dn, "already exists"))
                else:
                    # A server that made its naming context itself gets the
                    # suffix's attributes from the data instead.
                    conn.modify_s(dn, [(ldap.MOD_REPLACE, name, values) for name, values in attributes.items()
                                       if name.lower() != "dc"])
            except ldap.LDAPError as e:
                errors.append((dn, str(e)))
        return errors

    def test_both_load_the_whole_directory(self):
        for name, errors in self.load_errors.items():
            self.assertEqual(errors, [], "%s refused entries" % name)

    def test_the_same_searches_find_the_same_entries(self):
        for search in SEARCHES:
            with self.subTest(search.label):
                self.compare(search)

    def compare(self, search):
        if search.allow:
            self.assertIn(search.allow, DIFFERENCES, "%s: an allowed difference must be documented" % search.label)
        if search.sort and not self.sorting:
            self.skipTest("slapd has no sssvlv overlay here")
        ours, theirs = (ask(self.servers[name], search) for name in ("Kestrune", "slapd"))
        where = "%s: base %s scope %d filter %s attrs %s%s%s%s" % (
            search.label, search.base, search.scope, search.filter, search.attrs,
            " size %d" % search.size if search.size else "", " sort %s" % search.sort if search.sort else "",
            " page %d" % search.page if search.page else "")
        our_view, our_extra = user_view(ours.entries, search.only)
        their_view, their_extra = user_view(theirs.entries, search.only)
        self.assertEqual(len(our_view), len(ours.entries), "%s: Kestrune sent an entry twice" % where)
        answers = "%s\nKestrune: result %d, matched %r\n%s\nslapd: result %d, matched %r\n%s" % (
            where, ours.code, ours.matched, describe(our_view), theirs.code, theirs.matched, describe(their_view))

        if search.allow == "subordinate scope":
            self.assertEqual((ours.code, our_view), (ldap.PROTOCOL_ERROR.errnum, {}), answers)
            self.assertEqual(theirs.code, 0, answers)
            return
        if search.allow == "rule by type":
            self.assertEqual((theirs.code, their_view), (0, {}), answers)
            wanted = {norm_dn(dn) for dn, attributes in ENTRIES
                      if in_scope(dn, search.base, search.scope) and search.expect(attributes)}
            self.assertTrue(wanted, "%s: the data must hold matching entries" % where)
            self.assertEqual((ours.code, set(our_view)), (0, wanted), answers)
            return
        self.assertEqual((ours.code, ours.matched), (theirs.code, theirs.matched),
                         "result code and matched DN differ\n" + answers)

        if search.allow == "approximate match":
            self.compare_approximate(search, our_view, their_view, answers)
        elif search.allow == "size limit pick":
            self.assertEqual(ours.code, ldap.SIZELIMIT_EXCEEDED.errnum, answers)
            self.assertEqual(len(ours.entries), search.size, answers)
            full = set(user_view(ask(self.servers["slapd"], search._replace(size=0)).entries)[0])
            self.assertLessEqual(set(our_view), full, "Kestrune sent entries outside the answer\n" + answers)
        elif search.allow == "binary option":
            plain = search._replace(attrs=[a.split(";")[0] for a in search.attrs], allow=None)
            their_plain = user_view(ask(self.servers["slapd"], plain).entries)[0]
            self.assertTrue(any(their_plain.values()), "%s: the data must hold the attribute" % where)
            self.assertEqual(our_view, their_plain, answers)
        else:
            self.assertEqual(our_view, their_view, "the entries differ\n" + answers)

        if search.sort:
            self.assertEqual(sort_keys(ours.entries, search.sort), sort_keys(theirs.entries, search.sort),
                             "sort key sequence differs\n" + answers)
            if search.allow != "sort ties":
                self.assertEqual([norm_dn(dn) for dn, _ in ours.entries], [norm_dn(dn) for dn, _ in theirs.entries],
                                 "entry order differs\n" + answers)

        if search.allow == "operational attributes":
            if search.attrs == ["+"]:
                for name, view, extra in (("Kestrune", our_view, our_extra), ("slapd", their_view, their_extra)):
                    self.assertTrue(view and all(extra.get(dn) for dn in view),
                                    "%s sent no operational attribute\n%s" % (name, answers))
                    self.assertTrue(all(not attributes for attributes in view.values()),
                                    "%s sent user attributes for \"+\"\n%s" % (name, answers))
                for name, extra in (("Kestrune", our_extra), ("slapd", their_extra)):
                    for dn in our_view:
                        self.assertLessEqual(STANDARD_OPERATIONAL, extra.get(dn, set()),
                                             "%s lacks standard operational attributes\n%s" % (name, answers))
                self.assertEqual(derived_operational(ours.entries), derived_operational(theirs.entries), answers)
        else:
            self.assertEqual(our_extra, {}, "Kestrune sent attributes that are not user data\n" + answers)
            self.assertEqual(their_extra, {}, "slapd sent attributes that are not user data\n" + answers)

    def compare_approximate(self, search, our_view, their_view, answers):
        name, _, value = search.filter.strip("()").partition("~=")
        equal = search._replace(filter="(%s=%s)" % (name, value), allow=None)
        exact = set(user_view(ask(self.servers["slapd"], equal).entries)[0])
        self.assertTrue(exact, "%s: the data must hold an equal value" % search.label)
        for side, view in (("Kestrune", our_view), ("slapd", their_view)):
            self.assertLessEqual(exact, set(view), "%s misses equal values\n%s" % (side, answers))
        for dn, attributes in our_view.items():
            values = attributes.get(attribute_key(name), ())
            self.assertTrue(any(v[:1].lower() == value[:1].lower().encode() for v in values),
                            "Kestrune found %s %s\n%s" % (dn, sorted(values), answers))

    def test_refused_updates_answer_the_same_codes(self):
        answers = {}
        for name, conn in self.servers.items():
            try:
                conn.add_s(VALUES, [("objectClass", [b"organizationalUnit"]), ("ou", [b"values"])])
            except ldap.ALREADY_EXISTS:
                pass
            got = {}
            for label, kind, rdn, body, *_ in REFUSED_UPDATES:
                dn = rdn + "," + VALUES if isinstance(rdn, str) else None
                if kind == "modify":
                    try:
                        conn.add_s(dn, PERSON + [("cn", [rdn[3:].encode()])])
                    except ldap.ALREADY_EXISTS:
                        pass
                if kind == "ldif":
                    # python-ldap sends every DN as UTF-8; ldapadd sends the
                    # octets of a base64 DN as they are.
                    raw = base64.b64encode(rdn + b"," + VALUES.encode()).decode()
                    url = self.kestrune_url if name == "Kestrune" else self.slapd.uri
                    done = subprocess.run(["/usr/bin/ldapadd", "-x", "-H", url, "-D", ADMIN_DN, "-w", ADMIN_PW],
                                          input=b"dn:: " + raw.encode() + b"\n" + body, capture_output=True,
                                          timeout=30)
                    got[label] = done.returncode
                    continue
                try:
                    if kind == "add":
                        conn.add_s(dn, body)
                    else:
                        conn.modify_s(dn, body)
                    got[label] = 0
                except ldap.LDAPError as error:
                    info = error.args[0] if error.args else {}
                    got[label] = info.get("result", -1)
                    self.assertIsInstance(info.get("info", ""), (str, bytes), (name, label))
            answers[name] = got
            # The other tests compare whole subtrees: what was stored goes.
            for dn, _ in conn.search_s(VALUES, ldap.SCOPE_ONELEVEL, "(objectClass=*)", ["1.1"]):
                conn.delete_s(dn)
            conn.delete_s(VALUES)
        for label, _, _, _, code, *allow in REFUSED_UPDATES:
            with self.subTest(label):
                # A listed difference: slapd stores what Kestrune refuses.
                theirs = 0 if allow and allow[0] in DIFFERENCES else code
                self.assertEqual((answers["Kestrune"][label], answers["slapd"][label]), (code, theirs))

    def test_rootdse_names_the_naming_context_and_version_3(self):
        answers = {}
        for name, conn in self.servers.items():
            [(dn, attributes)] = conn.search_s("", BASE_SCOPE, "(objectClass=*)",
                                               ["namingContexts", "supportedLDAPVersion"])
            answers[name] = ({norm_dn(v.decode()) for v in attributes.get("namingContexts", [])},
                             set(attributes.get("supportedLDAPVersion", [])))
        for name, (contexts, versions) in answers.items():
            self.assertIn(norm_dn(BASE), contexts, name)
            self.assertIn(b"3", versions, name)


# Updates both servers must refuse with the same RFC 4511 result code (the
# codes client libraries turn into exception classes), each with its
# expected code. An add is (dn, attributes); a modify is (dn, changes) of an
# entry the test adds first. Diagnostic messages must decode as UTF-8.
VALUES = "ou=values," + BASE
PERSON = [("objectClass", [b"inetOrgPerson"]), ("sn", [b"S"])]
POSIX = [("objectClass", [b"inetOrgPerson", b"posixAccount"]), ("sn", [b"S"]), ("uid", [b"p"]),
         ("gidNumber", [b"1"]), ("homeDirectory", [b"/home/p"])]
REFUSED_UPDATES = [
    ("unknown attribute", "add", "cn=u1", PERSON + [("cn", [b"u1"]), ("fooBarUnknown", [b"x"])], 17),
    ("unknown object class", "add", "cn=u10",
     [("objectClass", [b"person", b"martianClass"]), ("cn", [b"u10"]), ("sn", [b"S"])], 21),
    ("missing required attribute", "add", "cn=u2", [("objectClass", [b"person"]), ("cn", [b"u2"])], 65),
    ("attribute the classes do not allow", "add", "cn=u3",
     [("objectClass", [b"person"]), ("cn", [b"u3"]), ("sn", [b"S"]), ("uid", [b"u3"])], 65),
    ("integer with letters", "add", "cn=u4", POSIX + [("cn", [b"u4"]), ("uidNumber", [b"12ab"])], 21),
    ("second value of a single-valued attribute", "add", "cn=u5",
     PERSON + [("cn", [b"u5"]), ("displayName", [b"a", b"b"])], 19),
    ("NUL in a directory string", "add", "cn=u6", PERSON + [("cn", [b"u6"]), ("description", [b"a\0b"])], 21,
     "control octets in text"),
    ("invalid UTF-8 in a directory string", "add", "cn=u7",
     PERSON + [("cn", [b"u7"]), ("description", [b"caf\xe9"])], 21),
    ("control byte in a directory string", "add", "cn=u9",
     PERSON + [("cn", [b"u9"]), ("description", [b"a\x01b"])], 21, "control octets in text"),
    ("invalid UTF-8 in a DN", "ldif", b"cn=caf\xe9", b"objectClass: person\ncn: x\nsn: S\n", 34),
    ("empty RDN value", "add", "cn=", PERSON + [("cn", [b"x"])], 34),
    ("one value twice in an add", "add", "cn=u8", PERSON + [("cn", [b"u8"]), ("description", [b"d", b"d"])], 20),
    ("one value twice in a modify add", "modify", "cn=m1", [(ldap.MOD_ADD, "description", [b"d", b"d"])], 20),
    ("a value already stored, added again", "modify", "cn=m2", [(ldap.MOD_ADD, "cn", [b"m2"])], 20),
    ("replace of createTimestamp", "modify", "cn=m3",
     [(ldap.MOD_REPLACE, "createTimestamp", [b"20200101000000Z"])], 19),
    ("second value of a single-valued attribute by modify", "modify", "cn=m4",
     [(ldap.MOD_ADD, "displayName", [b"a", b"b"])], 19),
]


def _fault_test(search, why):
    def test(self):
        self.compare(search)
    test.__doc__ = "%s: %s" % (search.label, why)
    return unittest.expectedFailure(test)


for _number, (_search, _why) in enumerate(KESTRUNE_FAULTS, 1):
    setattr(SlapdParityTest, "test_kestrune_fault_%d" % _number, _fault_test(_search, _why))


if __name__ == "__main__":
    unittest.main()
