"""The store killed with SIGKILL while several clients write, many times over.

Each round starts the server on the same work area, lets six writers add,
modify, delete and rename (leaves and small subtrees, each writer in a unit
of its own; some values large enough for value files) for a moment, and
kills the server at a random point. After the restart every acknowledged
change must be there with its last acknowledged value (large ones whole),
nothing deleted may come back, and the one change each writer had in flight
must be either wholly done or not begun - a subtree under exactly one of its
two names. At the end "-schema" must find the work area sound.
"""

import os
import random
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402

BASE = "dc=example,dc=com"
ADMIN = ("cn=admin," + BASE, "adminpw")
WRITERS = 6
ROUNDS = 6
CHILDREN = 3


def unit(writer):
    return "ou=w%d,%s" % (writer, BASE)


class Writer:
    """One client's share of the directory: the model of what it was told
    succeeded (DN -> description), and the change it had in flight when the
    server died (the model before and after it)."""

    def __init__(self, number, seed):
        self.number = number
        self.random = random.Random(seed)
        self.model = {}
        self.next_name = 0
        self.in_flight = None
        self.failures = []

    def name(self):
        self.next_name += 1
        return "%d-%d" % (self.number, self.next_name)

    def below_top(self, kind):
        top = unit(self.number)
        return sorted(dn for dn in self.model if dn.startswith(kind) and dn.split(",", 1)[1] == top)

    def leaves(self):
        return self.below_top("cn=")

    def trees(self):
        return self.below_top("ou=")

    def plan(self):
        """The next change: (description, function(connection), model after)."""
        top = unit(self.number)
        after = dict(self.model)
        choice = self.random.random()
        leaves, trees = self.leaves(), self.trees()
        if choice < 0.3 or not leaves:
            dn = "cn=%s,%s" % (self.name(), top)
            # Some values are large enough for a value file of their own.
            value = "v0" if self.random.random() < 0.6 else "L%d-" % self.next_name + "x" * self.random.randrange(2000, 9000)
            after[dn] = value
            return ("add " + dn, lambda c: c.add_s(dn, [("objectClass", [b"person"]), ("cn", [dn[3:dn.index(",")].encode()]),
                                                          ("sn", [b"s"]), ("description", [value.encode()])]), after)
        if choice < 0.4 and len(trees) < 3:
            dn = "ou=t%s,%s" % (self.name(), top)
            after[dn] = "t"
            changes = [("add", dn, [("objectClass", [b"organizationalUnit"]), ("ou", [dn[3:dn.index(",")].encode()]),
                                    ("description", [b"t"])])]
            for k in range(CHILDREN):
                child = "cn=c%d,%s" % (k, dn)
                after[child] = "c"
                changes.append(("add", child, [("objectClass", [b"person"]), ("cn", [b"c%d" % k]), ("sn", [b"s"]),
                                               ("description", [b"c"])]))

            def add_tree(c):
                # One add at a time: only the one not yet answered is in
                # flight, and it alone may be done or not when the server
                # dies (the entries before it were answered, those after it
                # not sent).
                for _, target, attributes in changes:
                    step = dict(self.model)
                    step[target] = after[target]
                    self.in_flight = ("add tree " + dn, dict(self.model), step)
                    c.add_s(target, attributes)
                    self.model[target] = after[target]
            return ("add tree " + dn, add_tree, after)
        if choice < 0.6:
            dn = self.random.choice(leaves)
            value = "v%d" % self.random.randrange(1000000)
            after[dn] = value
            return ("modify " + dn, lambda c: c.modify_s(dn, [(ldap.MOD_REPLACE, "description", [value.encode()])]),
                    after)
        if choice < 0.75:
            dn = self.random.choice(leaves)
            del after[dn]
            return ("delete " + dn, lambda c: c.delete_s(dn), after)
        if choice < 0.88 or not trees:
            dn = self.random.choice(leaves)
            new_rdn = "cn=" + self.name()
            after[new_rdn + "," + top] = after.pop(dn)
            return ("rename " + dn, lambda c: c.rename_s(dn, new_rdn, delold=1), after)
        dn = self.random.choice(trees)
        new_rdn = "ou=t" + self.name()
        new_dn = new_rdn + "," + top
        moved = {}
        for key, value in after.items():
            moved[key[:len(key) - len(dn)] + new_dn if key == dn or key.endswith("," + dn) else key] = value
        return ("rename tree " + dn, lambda c: c.rename_s(dn, new_rdn, delold=1), moved)

    def run(self, url, stop):
        try:
            connection = ldap.initialize(url)
            connection.simple_bind_s(*ADMIN)
        except ldap.LDAPError:
            return  # the server died before this writer began
        while not stop.is_set():
            description, change, after = self.plan()
            self.in_flight = (description, dict(self.model), after)
            try:
                change(connection)
            except (ldap.SERVER_DOWN, ldap.CONNECT_ERROR):
                return  # killed: the change in flight stays open
            except ldap.LDAPError as error:
                self.failures.append("%s: %r" % (description, error))
                self.in_flight = None
                return
            self.model = after
            self.in_flight = None


class CrashTest(harness.KestruneTestCase):
    def test_every_acknowledged_change_survives_sigkill(self):
        work = self.make_work(settings={"base_dn": BASE, "log_size": "50000000", "bin_ksize": "4"},
                              user_lines=["cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE],
                              modules=[("ldap", "3600 100 LDAP")])
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        seed = int(os.environ.get("KESTRUNE_CRASH_SEED", time.time()))
        chooser = random.Random(seed)
        writers = [Writer(n, chooser.randrange(1 << 30)) for n in range(WRITERS)]

        server = self.start_server(work)
        setup = ldap.initialize(url)
        setup.simple_bind_s(*ADMIN)
        for n in range(WRITERS):
            setup.add_s(unit(n), [("objectClass", [b"organizationalUnit"]), ("ou", [b"w%d" % n])])
        setup.unbind_s()

        for round_number in range(ROUNDS):
            stop = threading.Event()
            threads = [threading.Thread(target=w.run, args=(url, stop)) for w in writers]
            for thread in threads:
                thread.start()
            time.sleep(chooser.uniform(0.3, 2.0))
            server.process.send_signal(signal.SIGKILL)
            server.process.wait()
            stop.set()
            for thread in threads:
                thread.join(timeout=60)
            server.stop()
            for w in writers:
                self.assertEqual(w.failures, [], "seed %d round %d" % (seed, round_number))

            os.remove(work.file("log", "kestrune.log"))
            server = self.start_server(work)
            reader = ldap.initialize(url)
            reader.simple_bind_s(*ADMIN)
            for w in writers:
                found = reader.search_s(unit(w.number), ldap.SCOPE_SUBTREE, "(objectClass=*)", ["description"])
                actual = {dn.lower(): attrs["description"][0].decode()
                          for dn, attrs in found if dn.lower() != unit(w.number)}
                where = "seed %d round %d writer %d" % (seed, round_number, w.number)
                if w.in_flight is None:
                    self.assertEqual(actual, w.model, where)
                else:
                    description, before, after = w.in_flight
                    self.assertIn(actual, (before, after), "%s: %s left half done" % (where, description))
                    w.model = actual
                    w.in_flight = None
            reader.unbind_s()

        self.assertEqual(server.stop(), 0)
        checked = self.run_binary(["-path", ".", "-schema"], cwd=work.path, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main()
