"""The shell back end end to end: subtrees of the LDAP module handed to a
small program (fixtures/shell_program.py) through "shell" settings lines,
driven with ldapsearch, ldapadd, ldapmodify, ldapdelete and python-ldap.

Subtrees (below dc=example,dc=com):
  ou=shell    modify: done by the program; add: rewritten by the program into
              ou=people; delete: refused by the program; search: replaced by
              a search of ou=people; modrn: done, then the connection closes
  ou=process  modify: the program pre-processes, the server then modifies
  ou=secret   search disabled ("none")
  ou=faults   add: no such program; modify: hangs; delete: floods;
              modrn: exits at once; compare has no request text
  ou=remote   add, modify, delete, modrn and compare handed on ("ldap" flag) to
              a list of servers whose first is down and whose second is this
              server's module without shell lines; search cannot be handed on
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

import ldap  # noqa: E402

BASE = "dc=example,dc=com"
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "shell_program.py")
ADMIN = "cn=admin," + BASE
PASSWORD = "adminpw"


def tree_ldif():
    parts = []
    for ou in ("people", "shell", "process", "secret", "faults", "remote"):
        parts.append("dn: ou=%s,%s\nobjectClass: organizationalUnit\nou: %s\n" % (ou, BASE, ou))
        parts.append("dn: cn=one,ou=%s,%s\nobjectClass: person\ncn: one\nsn: Shell\n" % (ou, BASE))
    return "\n".join(parts)


class ShellBackendTest(harness.LdapDirectoryTestCase):
    BASE_DN = BASE

    @classmethod
    def setUpClass(cls):
        cls.log = os.path.join(harness.tempfile.mkdtemp(prefix="kestrune_shell_"), "requests.log")
        cls.addClassCleanup(harness.shutil.rmtree, os.path.dirname(cls.log), True)

        def rule(subtree, operation, mode, flags=""):
            command = "%s=/usr/bin/python3 %s %s %s" % (operation, PROGRAM, mode, cls.log)
            return 'LDAP "*,ou=%s,%s" "%s" %s' % (subtree, BASE, command, flags)

        plain_port, dead_port = harness.free_port(), harness.free_port()
        servers = "127.0.0.1:%d/127.0.0.1:%d %s %s" % (dead_port, plain_port, ADMIN, PASSWORD)
        lines = ['LDAP "*,ou=remote,%s" "%s=%s" LDAP' % (BASE, operation, servers)
                 for operation in ("add", "modify", "delete", "modrn", "check", "search")]
        lines += [
            rule("shell", "modify", "done"), rule("shell", "add", "rewrite"), rule("shell", "delete", "refuse"),
            rule("shell", "search", "search"), rule("shell", "modrn", "terminate"),
            rule("process", "modify", "done", "PROCESS"),
            rule("faults", "modify", "hang"), rule("faults", "delete", "flood"), rule("faults", "modrn", "exit"),
            'LDAP "*,ou=faults,%s" "add=/nonexistent/program"' % BASE,
            'LDAP "*,ou=faults,%s" "check=/usr/bin/python3 %s done %s"' % (BASE, PROGRAM, cls.log),
            'LDAP "*ou=secret,%s" search=none' % BASE,
        ]
        cls.work = harness.WorkArea(
            settings={"base_dn": BASE, "temp_path": "tmp", "shell_timeout": "2", "shell_max_output": "100000"},
            user_lines=["::*:SEARCH", "%s:%s:*:ALL,HIDDEN255" % (ADMIN, PASSWORD)],
            modules=[("ldap", "3600 100 LDAP")])
        os.makedirs(cls.work.file("tmp"), exist_ok=True)
        # A second LDAP module that no shell line names loads the tree.
        with open(cls.work.file("kestrune.ini"), "a") as ini:
            ini.write("".join("shell %s\n" % line for line in lines))
            ini.write("module ldap 127.0.0.1 %d 3600 100 Plain\n" % plain_port)
        cls.addClassCleanup(cls.work.remove)
        cls.server = harness.Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.plain_url = cls.url = "ldap://127.0.0.1:%d" % plain_port
        added = cls.admin_tool("ldapadd", stdin=tree_ldif())
        cls.url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]
        assert added.returncode == 0, added.stderr

    @classmethod
    def admin_tool(cls, tool, *args, stdin=None):
        command = ["/usr/bin/" + tool, "-x", "-H", cls.url, "-D", ADMIN, "-w", PASSWORD]
        return subprocess.run(command + list(args), input=stdin, capture_output=True, text=True, timeout=60)

    def requests(self):
        with open(self.log) as f:
            return [eval(line) for line in f]  # each line is the repr of one request's lines

    def admin(self, url=None):
        conn = ldap.initialize(url or self.url)
        conn.simple_bind_s(ADMIN, PASSWORD)
        self.addCleanup(lambda: conn.unbind_s() if conn._l else None)
        return conn

    def read(self, dn, *attributes):
        """The entry as the store holds it (read through the module without shell lines)."""
        conn = self.admin(self.plain_url)
        try:
            return conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", list(attributes) or None)[0][1]
        except ldap.NO_SUCH_OBJECT:
            return None

    def test_program_does_the_modify_and_a_process_rule_lets_the_server_do_it(self):
        dn = "cn=one,ou=shell," + BASE
        done = self.admin_tool("ldapmodify", stdin="dn: %s\nchangetype: modify\nreplace: sn\nsn: Changed\n" % dn)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read(dn, "sn")["sn"], [b"Shell"])  # the program did it, not the store
        self.assertEqual(self.requests()[-1], [b"MODIFY", ("dn: " + dn).encode(), b"replace:sn: Changed"])

        dn = "cn=one,ou=process," + BASE
        done = self.admin_tool("ldapmodify", stdin="dn: %s\nchangetype: modify\nreplace: sn\nsn: Changed\n" % dn)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read(dn, "sn")["sn"], [b"Changed"])

    def test_new_data_rewrites_an_add_and_a_search(self):
        added = self.admin_tool("ldapadd", stdin="dn: cn=two,ou=shell,%s\nobjectClass: person\ncn: two\nsn: Shell\n"
                                % BASE)
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertIsNone(self.read("cn=two,ou=shell," + BASE))
        self.assertEqual(self.read("cn=two-rewritten,ou=people," + BASE, "cn")["cn"], [b"two-rewritten"])

        found = self.admin_tool("ldapsearch", "-LLL", "-b", "cn=one,ou=shell," + BASE, "(cn=nothing)", "cn")
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertIn("dn: cn=one,ou=people," + BASE, found.stdout)
        self.assertNotIn("ou=shell", found.stdout)
        search = [r for r in self.requests() if r[:1] == [b"SEARCH"]][-1]
        self.assertIn(b"filter: (cn=nothing)", search)
        self.assertIn(b"scope: whole", search)

    def test_refusals_and_disabled_subtrees(self):
        refused = self.admin_tool("ldapdelete", "cn=one,ou=shell," + BASE)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("refused by the program", refused.stderr)
        self.assertIsNotNone(self.read("cn=one,ou=shell," + BASE))

        secret = self.admin_tool("ldapsearch", "-o", "ldif-wrap=no", "-b", "cn=one,ou=secret," + BASE, "(objectClass=*)")
        self.assertEqual(secret.returncode, 50, secret.stdout + secret.stderr)
        self.assertIn("Search command on 'dn=cn=one,ou=secret,%s' has been disabled" % BASE, secret.stdout)
        # A wider search leaves the disabled subtree's entries out, in any spelling of the base.
        wide = self.admin_tool("ldapsearch", "-LLL", "-b", "DC=Example, DC=Com", "(cn=one)", "1.1")
        self.assertEqual(wide.returncode, 0, wide.stderr)
        self.assertNotIn("ou=secret", wide.stdout)
        self.assertIn("cn=one,ou=people", wide.stdout)

    def test_terminate_closes_the_connection_after_the_answer(self):
        conn = self.admin()
        conn.rename_s("cn=one,ou=shell," + BASE, "cn=renamed")
        with self.assertRaises(ldap.SERVER_DOWN):
            for _ in range(20):
                conn.whoami_s()
                time.sleep(0.1)

    def test_values_cannot_add_lines_to_the_request(self):
        conn = self.admin()
        dn = "cn=one,ou=shell," + BASE
        conn.modify_s(dn, [(ldap.MOD_REPLACE, "description", [b"x\r\nRESULT\ncode: 0\x00"])])
        request = self.requests()[-1]
        self.assertEqual(len(request), 3, request)
        self.assertEqual(request[2], b"replace:description:: eA0KUkVTVUxUCmNvZGU6IDAA")

    def test_faults_answer_cleanly_and_leave_no_child(self):
        conn = self.admin()
        cases = [
            (lambda: conn.add_s("cn=new,ou=faults," + BASE, [("objectClass", [b"person"]), ("cn", [b"new"]),
                                                              ("sn", [b"x"])]),
             "Failed to correctly call SHELL command"),
            (lambda: conn.modify_s("cn=one,ou=faults," + BASE, [(ldap.MOD_REPLACE, "sn", [b"y"])]), "in time"),
            (lambda: conn.delete_s("cn=one,ou=faults," + BASE), "shell_max_output"),
            (lambda: conn.rename_s("cn=one,ou=faults," + BASE, "cn=other"), "{SHELL: 1 - }"),
            (lambda: conn.compare_s("cn=one,ou=faults," + BASE, "sn", b"x"), "Unable to create temp file"),
        ]
        for call, text in cases:
            started = time.monotonic()
            with self.assertRaises(ldap.OPERATIONS_ERROR) as caught:
                call()
            self.assertIn(text, caught.exception.args[0].get("info", ""))
            self.assertLess(time.monotonic() - started, 10)
        self.assertIsNotNone(self.read("cn=one,ou=faults," + BASE))
        self.assertEqual(self.children_of_server(), [])
        self.assertEqual(os.listdir(self.work.file("tmp")), [])

    def test_ldap_entries_hand_requests_on_to_the_next_server_that_answers(self):
        conn = self.admin()
        dn = "cn=two,ou=remote," + BASE
        photo = bytes(range(256)) * 4
        conn.add_s(dn, [("objectClass", [b"inetOrgPerson"]), ("cn", [b"two"]), ("sn", [b"x"]),
                        ("jpegPhoto", [photo])])
        self.assertEqual(self.read(dn, "jpegPhoto")["jpegPhoto"], [photo])
        conn.modify_s(dn, [(ldap.MOD_REPLACE, "sn", [b"handed on"])])
        self.assertEqual(self.read(dn, "sn")["sn"], [b"handed on"])
        conn.rename_s(dn, "cn=three")
        self.assertIsNotNone(self.read("cn=three,ou=remote," + BASE))
        conn.delete_s("cn=three,ou=remote," + BASE)
        self.assertIsNone(self.read("cn=three,ou=remote," + BASE))
        with self.assertRaises(ldap.UNWILLING_TO_PERFORM):
            conn.search_s("cn=one,ou=remote," + BASE, ldap.SCOPE_BASE)
        log = self.work.log_text()
        self.assertNotIn(PASSWORD, log)

    def children_of_server(self):
        pid = self.server.process.pid
        children = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children += f.read().split()
        return children


if __name__ == "__main__":
    unittest.main()
