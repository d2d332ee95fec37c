#!/usr/bin/env python3
"""Writes the benchmark directory as one LDIF file, the same bytes for the
same arguments, so that both servers are measured on identical data.

Layout (the load driver derives names from the same rules, see
bench/driver/naming.h; change both together):
  <suffix>                                   dcObject + organization
  ou=people,<suffix>                         organizationalUnit
    ou=unitKKK,ou=people,<suffix>            one unit per 1,000 people
      uid=userNNNNNN,ou=unitKKK,...          inetOrgPerson, person i goes
                                             to unit i // 1000
  ou=groups,<suffix>                         groupOfNames of 50 members each
  ou=scratch,<suffix>                        empty; the add-then-delete
                                             workload writes here

Person i has uid "user%06d", cn "<given> <surname> %06d" (so the substring
search "*%06d*" finds exactly that person), mail "user%06d@<domain>" and
the password "pw-user%06d", stored as {SSHA} with a salt drawn from the
seeded generator.
"""
import argparse
import base64
import hashlib
import random
import sys

GIVEN = ["Ada", "Alan", "Barbara", "Brian", "Carla", "Chen", "Dana", "Dmitri", "Elena", "Emeka",
         "Fatima", "Felix", "Grace", "Gustav", "Hana", "Hugo", "Ines", "Ivan", "Julia", "Jomo",
         "Kasia", "Kenji", "Lena", "Luis", "Maya", "Mehmet", "Nadia", "Niels", "Olga", "Omar",
         "Priya", "Pavel", "Quinn", "Rosa", "Rahul", "Sofia", "Sven", "Tara", "Tomas", "Uma",
         "Viktor", "Wanda", "Wei", "Xenia", "Yusuf", "Zora"]
SURNAMES = ["Abbott", "Bauer", "Castillo", "Dubois", "Eriksen", "Fischer", "Garcia", "Haddad",
            "Ivanova", "Jansen", "Kowalski", "Lindqvist", "Moreau", "Nakamura", "Okafor", "Petrov",
            "Quintero", "Rossi", "Schmidt", "Tanaka", "Ueda", "Varga", "Novak", "Yamada", "Zimmer",
            "Brennan", "Costa", "Dimitrov", "Horvat", "Kim"]
TITLES = ["Engineer", "Senior Engineer", "Analyst", "Manager", "Accountant", "Designer",
          "Technician", "Consultant", "Administrator", "Researcher"]
DEPARTMENTS = ["Research", "Sales", "Finance", "Operations", "Support", "Legal", "Marketing"]

PEOPLE_PER_UNIT = 1000
MEMBERS_PER_GROUP = 50


def ssha(password, rng):
    salt = bytes(rng.getrandbits(8) for _ in range(8))
    digest = hashlib.sha1(password.encode() + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode()


def suffix_parts(suffix):
    """The dc values of a dc=...,dc=... suffix; other suffixes are refused
    because the top entry is written as a dcObject."""
    parts = []
    for rdn in suffix.split(","):
        name, _, value = rdn.strip().partition("=")
        if name.strip().lower() != "dc" or not value:
            raise ValueError("the suffix must be made of dc= parts: %r" % suffix)
        parts.append(value.strip())
    return parts


def write_ldif(out, entries, suffix, seed):
    rng = random.Random(seed)
    dcs = suffix_parts(suffix)
    domain = ".".join(dcs)
    w = out.write
    w("dn: %s\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\n"
      "dc: %s\no: %s\n\n" % (suffix, dcs[0], dcs[0].capitalize()))
    for ou, text in (("people", "People of the directory"), ("groups", "Groups of people"),
                     ("scratch", "Entries the benchmark adds and removes")):
        w("dn: ou=%s,%s\nobjectClass: top\nobjectClass: organizationalUnit\nou: %s\n"
          "description: %s\n\n" % (ou, suffix, ou, text))
    units = (entries + PEOPLE_PER_UNIT - 1) // PEOPLE_PER_UNIT
    for unit in range(units):
        w("dn: ou=unit%03d,ou=people,%s\nobjectClass: top\nobjectClass: organizationalUnit\n"
          "ou: unit%03d\ndescription: %s unit %d\n\n"
          % (unit, suffix, unit, DEPARTMENTS[unit % len(DEPARTMENTS)], unit))
    for i in range(entries):
        uid = "user%06d" % i
        given = rng.choice(GIVEN)
        surname = rng.choice(SURNAMES)
        w("dn: uid=%s,ou=unit%03d,ou=people,%s\n" % (uid, i // PEOPLE_PER_UNIT, suffix))
        w("objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
          "objectClass: inetOrgPerson\n")
        w("uid: %s\ncn: %s %s %06d\nsn: %s\ngivenName: %s\n" % (uid, given, surname, i, surname, given))
        w("mail: %s@%s\n" % (uid, domain))
        w("telephoneNumber: +1 555 %03d %04d\n" % (rng.randrange(1000), rng.randrange(10000)))
        w("title: %s\n" % rng.choice(TITLES))
        w("ou: %s\n" % DEPARTMENTS[(i // PEOPLE_PER_UNIT) % len(DEPARTMENTS)])
        w("employeeNumber: %d\n" % (100000 + i))
        w("description: Member of staff number %d\n" % i)
        w("userPassword: %s\n\n" % ssha("pw-" + uid, rng))
    groups = (entries + MEMBERS_PER_GROUP - 1) // MEMBERS_PER_GROUP
    for g in range(groups):
        w("dn: cn=group%04d,ou=groups,%s\nobjectClass: top\nobjectClass: groupOfNames\n"
          "cn: group%04d\ndescription: Group %d\n" % (g, suffix, g, g))
        for i in range(g * MEMBERS_PER_GROUP, min(entries, (g + 1) * MEMBERS_PER_GROUP)):
            w("member: uid=user%06d,ou=unit%03d,ou=people,%s\n" % (i, i // PEOPLE_PER_UNIT, suffix))
        w("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--entries", type=int, default=10000, help="number of people (default 10000)")
    parser.add_argument("--suffix", default="dc=example,dc=com")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--output", "-o", default="-", help="file to write, - for standard output")
    args = parser.parse_args()
    if not 1 <= args.entries <= 9999999:
        parser.error("--entries must be between 1 and 9999999")
    try:
        suffix_parts(args.suffix)
    except ValueError as e:
        parser.error(str(e))
    if args.output == "-":
        write_ldif(sys.stdout, args.entries, args.suffix, args.seed)
    else:
        with open(args.output, "w", encoding="ascii") as f:
            write_ldif(f, args.entries, args.suffix, args.seed)


if __name__ == "__main__":
    main()
