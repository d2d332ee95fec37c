#!/usr/bin/python3
"""Paged search beside the plain one: how much more a client pays to read a
result page by page (RFC 2696) than in one search.

Starts build/kestrune (or --kestrune) in a throwaway work area, loads
--entries people with ldapadd, then times, best of --rounds: the plain
subtree search of every person, the same search paged by --page, and the
sorted search paged by --page. Prints one line per form with its seconds
and its ratio to the plain search. The server is stopped however the run
ends.

  bench/paged_search.py                     # 5,000 people, pages of 100
  bench/paged_search.py --entries 20000 --page 500 --kestrune path/to/kestrune
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "interop"))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402
from ldap.controls import SimplePagedResultsControl  # noqa: E402
from ldap.controls.sss import SSSRequestControl  # noqa: E402

BASE = "dc=example,dc=com"
PEOPLE = "ou=people," + BASE


def people_ldif(count):
    parts = ["dn: ou=people,%s\nobjectClass: organizationalUnit\nou: people\n" % BASE]
    for i in range(count):
        parts.append("dn: uid=user%06d,%s\nobjectClass: inetOrgPerson\nuid: user%06d\ncn: Person %d\n"
                     "sn: Surname%d\nmail: user%06d@example.com\nemployeeNumber: %d\n"
                     "description: person number %d of the paged benchmark\n"
                     % (i, PEOPLE, i, i, i % 97, i, (i * 7919) % 100003, i))
    return "\n".join(parts)


def timed(function, rounds):
    best = None
    for _ in range(rounds):
        started = time.perf_counter()
        count = function()
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=5000)
    parser.add_argument("--page", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kestrune", default=harness.BINARY)
    args = parser.parse_args()

    work = harness.WorkArea(settings={"base_dn": BASE},
                            user_lines=["cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE, "::*:SEARCH"],
                            modules=[("ldap", "3600 100 LDAP")])
    server = harness.Server(work, binary=args.kestrune)
    try:
        server.start()
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        with tempfile.NamedTemporaryFile("w", suffix=".ldif", delete=False) as f:
            f.write(people_ldif(args.entries))
        load = subprocess.run(["/usr/bin/ldapadd", "-x", "-c", "-H", url, "-D", "cn=admin," + BASE, "-w", "adminpw",
                               "-f", f.name], capture_output=True, text=True)
        os.unlink(f.name)
        if load.returncode not in (0, 68):
            raise SystemExit("ldapadd: %d %s" % (load.returncode, load.stderr[-500:]))
        conn = ldap.initialize(url)
        conn.protocol_version = 3

        def plain():
            return len(conn.search_ext_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)"))

        def paged(extra=()):
            page = SimplePagedResultsControl(True, size=args.page, cookie=b"")
            count = 0
            while True:
                msgid = conn.search_ext(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)",
                                        serverctrls=list(extra) + [page])
                _, data, _, controls = conn.result3(msgid)
                count += len(data)
                [response] = [c for c in controls if c.controlType == SimplePagedResultsControl.controlType]
                if not response.cookie:
                    return count
                page.cookie = response.cookie

        base, found = timed(plain, args.rounds)
        rows = [("plain", base, found)]
        seconds, found = timed(paged, args.rounds)
        rows.append(("paged by %d" % args.page, seconds, found))
        seconds, found = timed(lambda: paged([SSSRequestControl(ordering_rules=["employeeNumber"])]), args.rounds)
        rows.append(("sorted, paged by %d" % args.page, seconds, found))
        print("%d entries, best of %d rounds (%s)" % (args.entries, args.rounds, args.kestrune))
        for name, seconds, found in rows:
            print("  %-22s %7.3f s  %5.2fx  (%d entries)" % (name, seconds, seconds / base, found))
        conn.unbind_s()
    finally:
        server.stop()
        work.remove()


if __name__ == "__main__":
    main()
