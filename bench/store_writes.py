#!/usr/bin/python3
"""Write throughput of the store through LDAP: adds, modifies, leaf renames
and the rename of one subtree, with several clients at once, on one server.

    bench/store_writes.py [--kestrune build/kestrune] [--clients 8] [--seconds 3] [--subtree 500]

Prints one line per workload: operations per second (all clients), the
failures seen, and for the subtree the time one rename of it takes. The
work area lives under /dev/shm unless --disk is given.
"""
import argparse
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))

BASE = "dc=example,dc=com"
ADMIN = ("cn=admin," + BASE, "adminpw")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrune", default=os.path.join(HERE, "..", "build", "kestrune"))
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--subtree", type=int, default=500)
    parser.add_argument("--disk", action="store_true")
    args = parser.parse_args()
    if not args.disk and os.path.isdir("/dev/shm"):
        tempfile.tempdir = "/dev/shm"
    import kestrune_harness as harness
    import ldap

    work = harness.WorkArea(settings={"base_dn": BASE, "log_size": "50000000"},
                            user_lines=["cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE],
                            modules=[("ldap", "3600 200 LDAP")])
    server = harness.Server(work, binary=os.path.abspath(args.kestrune))
    url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
    try:
        server.start()
        harness_wait(server, work)

        def connect():
            connection = ldap.initialize(url)
            connection.simple_bind_s(*ADMIN)
            return connection

        setup = connect()
        for unit in ["ou=people", "ou=tree"]:
            setup.add_s("%s,%s" % (unit, BASE), [("objectClass", [b"organizationalUnit"]), ("ou", [unit[3:].encode()])])

        def person(name):
            return [("objectClass", [b"person"]), ("cn", [name.encode()]), ("sn", [b"s"]), ("description", [b"d"])]

        def run(label, work_of):
            counts = [0] * args.clients
            failures = [0] * args.clients
            connections = [connect() for _ in range(args.clients)]
            end = time.monotonic() + args.seconds

            def body(client):
                i = 0
                while time.monotonic() < end:
                    try:
                        work_of(connections[client], client, i)
                        counts[client] += 1
                    except ldap.LDAPError:
                        failures[client] += 1
                    i += 1

            threads = [threading.Thread(target=body, args=(c,)) for c in range(args.clients)]
            started = time.monotonic()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            elapsed = time.monotonic() - started
            print("%-14s %8.0f ops/s   %d failed" % (label, sum(counts) / elapsed, sum(failures)))
            return counts

        added = run("add", lambda c, k, i: c.add_s("cn=u%d-%d,ou=people,%s" % (k, i, BASE), person("u%d-%d" % (k, i))))
        run("modify", lambda c, k, i: c.modify_s("cn=u%d-%d,ou=people,%s" % (k, i % max(1, added[k]), BASE),
                                                 [(ldap.MOD_REPLACE, "description", [b"m%d" % i])]))
        names = [["u%d-%d" % (k, i) for i in range(added[k])] for k in range(args.clients)]

        def rename(c, k, i):
            if not names[k]:
                raise ldap.OTHER("nothing to rename")
            old = names[k][i % len(names[k])]
            new = "r%d-%d" % (k, i)
            c.rename_s("cn=%s,ou=people,%s" % (old, BASE), "cn=" + new, delold=1)
            names[k][i % len(names[k])] = new

        run("rename leaf", rename)

        for i in range(args.subtree):
            setup.add_s("cn=t%d,ou=tree,%s" % (i, BASE), person("t%d" % i))
        started = time.monotonic()
        setup.rename_s("ou=tree," + BASE, "ou=moved", delold=1)
        print("%-14s %8.3f s for %d entries" % ("rename subtree", time.monotonic() - started, args.subtree + 1))
    finally:
        server.stop()
        work.remove()


def harness_wait(server, work):
    """The accept loop answers once its first pauses are over."""
    server.wait_for_port(work.ports["ldap"])
    import ldap
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            probe = ldap.initialize("ldap://127.0.0.1:%d" % work.ports["ldap"])
            probe.set_option(ldap.OPT_NETWORK_TIMEOUT, 1)
            probe.simple_bind_s(*ADMIN)
            probe.unbind_s()
            return
        except ldap.LDAPError:
            time.sleep(0.2)


if __name__ == "__main__":
    main()
