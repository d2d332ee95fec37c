"""Replication between real servers on loopback, each link through its own
proxy (replication_rig.py): adds, modifies, renames and deletes made on all
three servers reach the others; after every fault the servers converge on
the model of the acknowledged operations, and the checksum reports say
"CRC's ok."."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402
import replication_rig as rig  # noqa: E402

BASE = rig.BASE
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def person(cn, ou="people"):
    return "cn=%s,ou=%s,%s" % (cn, ou, BASE)


class ThreeServers(harness.KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.rig = rig.Rig(["alpha", "beta", "gamma"])
        cls.addClassCleanup(cls.rig.close)
        # beta's wall clock can be stepped (its steady clock stays real).
        cls.clock_file = cls.rig.nodes["beta"].work.file("faketime")
        with open(cls.clock_file, "w") as f:
            f.write("+0\n")
        if os.path.exists(FAKETIME):
            cls.rig.nodes["beta"].env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": cls.clock_file,
                                         "FAKETIME_CACHE_DURATION": "1", "DONT_FAKE_MONOTONIC": "1"}
        cls.rig.start()
        if os.environ.get("RIG_TIMES"):
            print("started in %.1fs" % (time.monotonic() - started), file=sys.stderr)
        cls.model = rig.Model(cls.rig.nodes["alpha"].dump())
        cls.add("alpha", "ou=people," + BASE, [("objectClass", "organizationalUnit"), ("ou", "people")])
        cls.settle()

    @classmethod
    def add(cls, tag, dn, attributes):
        text = "dn: %s\n" % dn + "".join("%s: %s\n" % pair for pair in attributes)
        result = cls.rig.nodes[tag].ldap("ldapadd", text)
        assert result.returncode == 0, (tag, dn, result.stderr)
        cls.model.add(dn, attributes)

    @classmethod
    def settle(cls, timeout=60):
        dumps = cls.rig.converge(cls.model, timeout)
        if dumps is not None:
            raise AssertionError("no convergence: %r\nmodel %r\nlogs %s" % (
                dumps, cls.model.entries, {t: n.log_text()[-3000:] for t, n in cls.rig.nodes.items()}))

    def check_crc_ok(self, since):
        started = time.monotonic()
        bad = self.rig.crc_all_ok(since)
        if os.environ.get("RIG_TIMES"):
            print("crc ok in %.1fs" % (time.monotonic() - started), file=sys.stderr)
        if bad is not None:
            notes = {tag: [line for line in node.log_text().splitlines()
                           if "CRC" in line or "retrying" in line or "Failed" in line][-15:]
                     for tag, node in self.rig.nodes.items()}
            self.fail("crc logs %r\n%r" % (bad, notes))

    def wait_present(self, tags, dn, timeout=30):
        """Until `dn` is on each of `tags` (before changing it there)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(rig.Model.key(dn) in (self.rig.nodes[tag].dump() or {}) for tag in tags):
                return
            time.sleep(0.2)
        self.fail("%s did not reach %s" % (dn, tags))

    def add_person(self, tag, cn, sn="S"):
        self.add(tag, person(cn), [("objectClass", "person"), ("cn", cn), ("sn", sn)])

    def modify(self, tag, dn, name, value):
        text = "dn: %s\nchangetype: modify\nreplace: %s\n%s: %s\n" % (dn, name, name, value)
        result = self.rig.nodes[tag].ldap("ldapmodify", text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.model.replace(dn, name, [value])

    def delete(self, tag, dn):
        result = self.rig.nodes[tag].ldap("ldapdelete", dn + "\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.model.delete(dn)

    def rename(self, tag, cn, new_cn):
        text = "dn: %s\nchangetype: modrdn\nnewrdn: cn=%s\ndeleteoldrdn: 1\n" % (person(cn), new_cn)
        result = self.rig.nodes[tag].ldap("ldapmodify", text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.model.rename(person(cn), "cn=" + new_cn, "cn", cn, new_cn)

    def tearDown(self):
        # Every test leaves the links whole and the servers running.
        self.rig.heal()
        for node in self.rig.nodes.values():
            if not node.server.running():
                node.start()

    def check_converged(self):
        started = time.monotonic()
        self.settle()
        if os.environ.get("RIG_TIMES"):
            print("converged in %.1fs" % (time.monotonic() - started), file=sys.stderr)

    def test_steady_state_all_operations_on_all_servers(self):
        for tag in self.rig.nodes:
            for i in range(3):
                self.add_person(tag, "%s-%d" % (tag, i))
        self.check_converged()
        self.modify("alpha", person("beta-0"), "sn", "changed on alpha")
        self.modify("beta", person("gamma-0"), "sn", "changed on beta")
        self.modify("gamma", person("alpha-0"), "sn", "changed on gamma")
        self.rename("beta", "alpha-1", "alpha-1-renamed")
        self.rename("gamma", "beta-1", "beta-1-renamed")
        self.delete("alpha", person("gamma-2"))
        self.delete("gamma", person("beta-2"))
        started = time.time()
        self.check_converged()
        self.check_crc_ok(started)
        for tag, node in self.rig.nodes.items():
            partner = "beta" if tag != "beta" else "alpha"
            self.assertTrue(os.path.exists(node.work.file("log", "rep-%s.log" % partner)))
        # The console shows the partners; a grab from a stranger is refused
        # before anything stops.
        listing = self.rig.nodes["alpha"].console("MIRROR")
        self.assertEqual(listing[-1], "+OK 2 partners", listing)
        self.assertTrue(any(line.startswith("* beta 127.0.0.1:") and " connected " in line for line in listing),
                        listing)
        self.assertEqual(self.rig.nodes["alpha"].console("GRAB nosuch"),
                         ["-ERR Failed to setup Replicate Grab {nosuch}."])

    def test_receiver_killed_mid_transfer(self):
        beta = self.rig.nodes["beta"]
        before = beta.all_logs().count("Added Data to server")
        text = "".join("dn: %s\nobjectClass: person\ncn: bulk-%d\nsn: B\n\n" % (person("bulk-%d" % i), i)
                       for i in range(80))
        result = self.rig.nodes["alpha"].ldap("ldapadd", text)
        self.assertEqual(result.returncode, 0, result.stderr)
        for i in range(80):
            self.model.add(person("bulk-%d" % i), [("objectClass", "person"), ("cn", "bulk-%d" % i), ("sn", "B")])
        deadline = time.monotonic() + 30
        while beta.all_logs().count("Added Data to server") == before and time.monotonic() < deadline:
            time.sleep(0.01)
        beta.kill()
        beta.start()
        self.check_converged()

    def test_partner_down_for_a_while_then_back(self):
        gamma = self.rig.nodes["gamma"]
        gamma.stop()
        self.add_person("alpha", "while-down-a")
        self.add_person("beta", "while-down-b")
        self.wait_present(["alpha"], person("while-down-b"))
        self.modify("alpha", person("while-down-b"), "sn", "seen late")
        time.sleep(3)  # several passes find gamma away
        gamma.start()
        self.check_converged()

    def test_triangle_with_one_cut_link(self):
        self.rig.cut("alpha", "gamma")
        self.add_person("alpha", "via-beta-a")
        self.add_person("gamma", "via-beta-g")
        self.wait_present(["alpha", "gamma"], person("via-beta-a"))
        self.wait_present(["alpha"], person("via-beta-g"))
        self.modify("gamma", person("via-beta-a"), "sn", "from gamma")
        self.delete("alpha", person("via-beta-g"))
        self.check_converged()  # through beta alone

    def test_fifty_modifies_of_one_dn_within_a_millisecond(self):
        self.add_person("alpha", "busy")
        text = "".join("dn: %s\nchangetype: modify\nreplace: sn\nsn: value-%02d\n\n" % (person("busy"), i)
                       for i in range(50))
        result = self.rig.nodes["alpha"].ldap("ldapmodify", text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.model.replace(person("busy"), "sn", ["value-49"])
        self.check_converged()

    def test_concurrent_modifies_of_one_dn_converge(self):
        self.add_person("alpha", "contended")
        self.check_converged()
        for round_number in range(4):
            answers = {}

            def change(tag):
                text = "dn: %s\nchangetype: modify\nreplace: sn\nsn: %s-%d\n" % (person("contended"), tag,
                                                                               round_number)
                answers[tag] = self.rig.nodes[tag].ldap("ldapmodify", text).returncode

            threads = [threading.Thread(target=change, args=(tag,)) for tag in ("alpha", "beta")]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(answers, {"alpha": 0, "beta": 0})
            # Whichever came later wins, the same on every server.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                dumps = [node.dump() for node in self.rig.nodes.values()]
                if all(d == dumps[0] for d in dumps):
                    break
                time.sleep(0.3)
            values = dict(dumps[0][rig.Model.key(person("contended"))])
            self.assertIn(values["sn"], ("alpha-%d" % round_number, "beta-%d" % round_number))
            self.model.replace(person("contended"), "sn", [values["sn"]])
            self.check_converged()

    def test_clock_stepped_back_on_one_server(self):
        if not os.path.exists(FAKETIME):
            self.skipTest("libfaketime is not installed (%s)" % FAKETIME)
        self.add_person("alpha", "clocked")
        self.check_converged()
        with open(self.clock_file, "w") as f:
            f.write("-300\n")
        self.addCleanup(lambda: open(self.clock_file, "w").write("+0\n"))
        time.sleep(1.5)  # the fake clock is read again after a second
        # beta's change comes after alpha's, though beta's clock is five
        # minutes behind: it must win everywhere.
        self.modify("alpha", person("clocked"), "sn", "alpha first")
        self.check_converged()
        self.modify("beta", person("clocked"), "sn", "beta later")
        self.add_person("beta", "born-in-the-past")
        self.check_converged()

    def test_grab_from_a_live_partner(self):
        gamma = self.rig.nodes["gamma"]
        self.rig.cut("gamma", "alpha")
        self.rig.cut("gamma", "beta")
        self.add_person("beta", "only-on-beta")
        self.add_person("alpha", "only-on-alpha")
        self.wait_present(["alpha", "beta"], person("only-on-beta"))
        self.wait_present(["alpha", "beta"], person("only-on-alpha"))
        self.assertNotIn(rig.Model.key(person("only-on-beta")), gamma.dump())
        # gamma takes beta's copy: through the console, with its link open.
        self.rig.link("gamma", "beta").set_mode("pass")
        self.assertTrue(gamma.console("GRAB beta")[-1].startswith("+OK"))
        # The server restarts with the copy.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and \
                rig.Model.key(person("only-on-beta")) not in (gamma.dump() or {}):
            time.sleep(0.3)
        self.assertIn(rig.Model.key(person("only-on-beta")), gamma.dump())
        with open(gamma.work.file("log", "rgrab.log"), errors="replace") as f:
            self.assertIn("Restarting Kestrune", f.read())
        self.rig.heal()
        self.check_converged()

    def test_grab_whose_partner_dies_mid_gbin(self):
        gamma, beta = self.rig.nodes["gamma"], self.rig.nodes["beta"]
        self.add_person("gamma", "kept-after-failed-grab")
        self.check_converged()
        link = self.rig.link("gamma", "beta")
        link.hold_replies_after(b"bins.compress\r\n", 64)
        self.assertTrue(gamma.console("GRAB beta")[-1].startswith("+OK"))
        self.assertTrue(link.held.wait(60), gamma.log_text()[-3000:])
        beta.kill()
        deadline = time.monotonic() + 60
        while "old data keeps serving" not in gamma.all_logs() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn("old data keeps serving", gamma.all_logs())
        link.hold_replies_after(None, 0)
        beta.start()
        # gamma kept serving its data and takes changes again.
        self.add_person("gamma", "after-failed-grab")
        self.check_converged()


class FullDisk(harness.KestruneTestCase):
    """A receiver whose replication folder is a small tmpfs that fills up:
    the sender keeps the changes until there is room, and nothing is lost."""

    def test_receiver_disk_full_then_freed(self):
        two = rig.Rig(["left", "right"])
        self.addCleanup(two.close)
        folder = two.nodes["right"].work.file("replication")
        os.makedirs(folder, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs for the full disk: %s" % mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        two.start()
        model = rig.Model(two.nodes["left"].dump())
        filler = os.path.join(folder, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"x" * 65536)
                    f.flush()
            except OSError:
                pass
        text = "dn: ou=full,%s\nobjectClass: organizationalUnit\nou: full\n" % BASE
        self.assertEqual(two.nodes["left"].ldap("ldapadd", text).returncode, 0)
        model.add("ou=full," + BASE, [("objectClass", "organizationalUnit"), ("ou", "full")])
        time.sleep(4)
        self.assertNotIn("ou=full," + BASE.lower(), two.nodes["right"].dump())
        os.remove(filler)
        dumps = two.converge(model, 60)
        self.assertIsNone(dumps, dumps)


if __name__ == "__main__":
    unittest.main()
