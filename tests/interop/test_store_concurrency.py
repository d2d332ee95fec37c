"""Many clients writing at once, then an ordinary restart: every acknowledged
change must be there, served at once and read back from disk afterwards.

Small bins (bin_ksize 2) in the add test make the adds create new bins all the time, which
is where two writers once took the same bin file and rewrote it over each
other's records. The modify test adds values to one attribute from several
clients: each modify reads the stored entry, merges and writes, and must do
so with the entry held or the writers overwrite each other's values. No
write may fail with 1 (operationsError) for being concurrent. Readers that
poll while a subtree is renamed back and forth must find it whole, under
exactly one of its names, at every read.
"""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402

BASE = "dc=example,dc=com"
PARENT = "ou=people," + BASE
GROUP = "cn=team," + BASE
ADMIN = ("cn=admin," + BASE, "adminpw")
# The start-up check writes every record into the log; keep the banner.
SETTINGS = {"base_dn": BASE, "log_size": "50000000"}


def run_clients(count, work):
    """Runs work(client) on `count` threads at once; the errors they met."""
    errors = []
    lock = threading.Lock()

    def body(client):
        try:
            work(client)
        except Exception as error:  # noqa: BLE001 - every failure is reported
            with lock:
                errors.append("client %d: %r" % (client, error))

    threads = [threading.Thread(target=body, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    return errors


class ConcurrentWritesTest(harness.KestruneTestCase):
    def start(self, **settings):
        self.work = self.make_work(settings=dict(SETTINGS, **settings), user_lines=["cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE],
                                   modules=[("ldap", "3600 100 LDAP")])
        self.url = "ldap://127.0.0.1:%d" % self.work.ports["ldap"]
        self.server = self.start_server(self.work)

    def connect(self):
        connection = ldap.initialize(self.url)
        connection.simple_bind_s(*ADMIN)
        self.addCleanup(connection.unbind_s)
        return connection

    def restart(self):
        self.assertEqual(self.server.stop(), 0)
        # The old banner must not count as the new server's.
        os.remove(self.work.file("log", "kestrune.log"))
        self.server = self.start_server(self.work)

    def test_concurrent_adds_under_one_parent_survive_a_restart(self):
        self.start(bin_ksize="2")
        self.connect().add_s(PARENT, [("objectClass", [b"organizationalUnit"]), ("ou", [b"people"])])
        clients, per_client = 16, 40
        connections = [self.connect() for _ in range(clients)]

        def add(client):
            for i in range(per_client):
                name = "c%02d-%03d" % (client, i)
                connections[client].add_s("cn=%s,%s" % (name, PARENT),
                                          [("objectClass", [b"person"]), ("cn", [name.encode()]), ("sn", [b"x"])])

        self.assertEqual(run_clients(clients, add), [])
        expected = {"cn=c%02d-%03d,%s" % (c, i, PARENT) for c in range(clients) for i in range(per_client)}

        def stored():
            found = self.connect().search_s(PARENT, ldap.SCOPE_ONELEVEL, "(objectClass=*)", ["cn"])
            return {dn for dn, _ in found}

        self.assertEqual(stored(), expected)
        self.restart()
        self.assertEqual(stored(), expected)

    def test_concurrent_value_adds_to_one_attribute_keep_every_value(self):
        self.start()
        self.connect().add_s(GROUP, [("objectClass", [b"groupOfNames"]), ("cn", [b"team"]),
                                     ("member", [b"cn=first," + BASE.encode()])])
        clients, per_client = 8, 100
        connections = [self.connect() for _ in range(clients)]

        def member(client, i):
            return ("cn=m%d-%03d,%s" % (client, i, BASE)).encode()

        def add_values(client):
            for i in range(per_client):
                connections[client].modify_s(GROUP, [(ldap.MOD_ADD, "member", [member(client, i)])])

        self.assertEqual(run_clients(clients, add_values), [])
        expected = {member(c, i) for c in range(clients) for i in range(per_client)}
        expected.add(b"cn=first," + BASE.encode())

        def members():
            found = self.connect().search_s(GROUP, ldap.SCOPE_BASE, "(objectClass=*)", ["member"])
            return set(found[0][1]["member"])

        self.assertEqual(members(), expected)
        self.restart()
        self.assertEqual(members(), expected)

    def test_readers_see_a_renamed_subtree_whole_under_one_name(self):
        self.start(bin_ksize="4")
        writer = self.connect()
        children = 100
        writer.add_s("ou=before," + BASE, [("objectClass", [b"organizationalUnit"]), ("ou", [b"before"])])
        for i in range(children):
            writer.add_s("cn=p%03d,ou=before,%s" % (i, BASE),
                         [("objectClass", [b"person"]), ("cn", [b"p%03d" % i]), ("sn", [b"x"])])
        done = threading.Event()
        seen = []
        readers = [self.connect() for _ in range(3)]

        def poll(client):
            while not done.is_set():
                found = readers[client].search_s(BASE, ldap.SCOPE_SUBTREE, "(objectClass=person)", ["cn"])
                counts = {}
                for dn, _ in found:
                    parent = dn.lower().split(",", 1)[1]
                    counts[parent] = counts.get(parent, 0) + 1
                seen.append(counts)

        threads = [threading.Thread(target=poll, args=(n,)) for n in range(len(readers))]
        for thread in threads:
            thread.start()
        names = ["before", "after"]
        try:
            for move in range(6):
                writer.rename_s("ou=%s,%s" % (names[move % 2], BASE), "ou=" + names[(move + 1) % 2], delold=1)
        finally:
            done.set()
            for thread in threads:
                thread.join(timeout=60)
        wholes = [{"ou=%s,%s" % (name, BASE): children} for name in names]
        torn = [counts for counts in seen if counts not in wholes]
        self.assertTrue(seen)
        self.assertEqual(torn[:3], [], "%d of %d reads saw the subtree torn" % (len(torn), len(seen)))


if __name__ == "__main__":
    unittest.main()
