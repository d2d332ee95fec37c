#!/usr/bin/env python3
"""Asks two LDAP servers the same few searches with ldapsearch and says
whether they answer them the same way, so that a benchmark never compares a
server that finds the entries with one that does not.

Answers are compared as sets of (DN, attribute, value) after lower-casing DNs
and attribute names and removing spaces after DN commas; the LDAP result code
(ldapsearch's exit status) must match too. Exit status: 0 all the same, 1 some
answer differs, 2 bad arguments.
"""
import argparse
import base64
import subprocess
import sys

CASES = [
    # (label, base template, scope, filter, attributes)
    ("base-object read", "uid=user000007,ou=unit000,ou=people,{suffix}", "base", "(objectClass=*)",
     ["uid", "cn", "sn", "givenName", "mail", "title"]),
    ("subtree equality on uid", "{suffix}", "sub", "(uid=user000042)", ["cn", "mail"]),
    ("subtree equality on mail", "{suffix}", "sub", "(mail=user000003@{domain})", ["uid"]),
    ("substring on cn", "{suffix}", "sub", "(cn=*000042*)", ["uid"]),
    ("one-level listing", "ou=unit000,ou=people,{suffix}", "one", "(objectClass=*)", ["uid"]),
    ("group by cn", "{suffix}", "sub", "(&(objectClass=groupOfNames)(cn=group0000))", ["member"]),
    ("no match", "{suffix}", "sub", "(uid=nobody-here)", ["uid"]),
    ("missing base", "ou=missing,{suffix}", "base", "(objectClass=*)", ["ou"]),
]


def norm_dn(dn):
    return ",".join(part.strip() for part in dn.split(",")).lower()


def parse_ldif(text):
    """Entries of unwrapped ldapsearch -LLL output as a set of triples."""
    triples = set()
    dn = None
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name, sep, value = line.partition(":")
        if not sep:
            continue
        if value.startswith(":"):
            value = base64.b64decode(value[1:].strip()).decode("utf-8", "replace")
        else:
            value = value.strip()
        if name.lower() == "dn":
            dn = norm_dn(value)
            triples.add((dn, "", ""))
        elif dn is not None:
            triples.add((dn, name.lower(), norm_dn(value) if name.lower() == "member" else value))
    return triples


def ask(uri, bind_dn, pw_file, base, scope, flt, attrs, timeout):
    cmd = ["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-o", "nettimeout=5", "-l", str(timeout),
           "-z", "0", "-H", uri, "-D", bind_dn, "-y", pw_file, "-b", base, "-s", scope, flt] + attrs
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
    except subprocess.TimeoutExpired:
        return -2, set(), "no answer within %ds" % timeout
    return done.returncode, parse_ldif(done.stdout), done.stderr.strip().splitlines()[-1:] or [""]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--uri-a", required=True)
    p.add_argument("--name-a", default="A")
    p.add_argument("--uri-b", required=True)
    p.add_argument("--name-b", default="B")
    p.add_argument("--bind-dn", required=True)
    p.add_argument("--bind-pw-file", required=True)
    p.add_argument("--suffix", default="dc=example,dc=com")
    p.add_argument("--timeout", type=int, default=20)
    args = p.parse_args()
    domain = ".".join(rdn.split("=", 1)[1] for rdn in args.suffix.split(",") if "=" in rdn)
    same = 0
    for label, base, scope, flt, attrs in CASES:
        base = base.format(suffix=args.suffix)
        flt = flt.format(domain=domain)
        rc_a, got_a, err_a = ask(args.uri_a, args.bind_dn, args.bind_pw_file, base, scope, flt, attrs, args.timeout)
        rc_b, got_b, err_b = ask(args.uri_b, args.bind_dn, args.bind_pw_file, base, scope, flt, attrs, args.timeout)
        if rc_a == rc_b and got_a == got_b:
            same += 1
            print("  same      %-26s result %d, %d entries" % (label, rc_a, sum(1 for t in got_a if not t[1])))
            continue
        print("  DIFFERENT %-26s %s: result %d, %d entries %s; %s: result %d, %d entries %s" % (
            label, args.name_a, rc_a, sum(1 for t in got_a if not t[1]), err_a[0] if rc_a else "",
            args.name_b, rc_b, sum(1 for t in got_b if not t[1]), err_b[0] if rc_b else ""))
        if rc_a != rc_b:
            continue
        for side, extra in ((args.name_a, sorted(got_a - got_b)[:3]), (args.name_b, sorted(got_b - got_a)[:3])):
            for dn, attr, value in extra:
                print("            only %s: %s %s %s" % (side, dn, attr, value))
    print("  %d of %d searches answered the same way" % (same, len(CASES)))
    return 0 if same == len(CASES) else 1


if __name__ == "__main__":
    sys.exit(main())
