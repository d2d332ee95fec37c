"""LDIF import through the manager console's IMPORT (and the command line's
-import, its client): a realistic LDIF with folded lines, base64 values
holding zero octets, UTF-8 and comments gives the same directory as ldapadd
of the same file; a file of change records gives the same directory as
ldapmodify; a second file imported in replace mode gives the directory of an
ldapadd of it alone; a finished import survives SIGKILL; a damaged file is
reported with its line number."""

import base64
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

BASE = "dc=example,dc=com"
PASSWORD = "Import-Console-41"
USERS = ["::*:SEARCH", "manager:managerpw:*:ALL,HIDDEN255", "cn=admin,%s:adminpw:*:ALL,HIDDEN255" % BASE]
PHOTO = bytes(range(256)) * 8 + b"\x00\x00end"


def generated_ldif(entries):
    source = os.environ.get("KESTRUNE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    text = subprocess.run([sys.executable, os.path.join(source, "bench", "gen_ldif.py"), "--entries", str(entries),
                           "--suffix", BASE, "-o", "-"], capture_output=True, text=True, check=True).stdout
    records = text.strip("\n").split("\n\n")
    # The suffix entry is made by the server itself at start.
    return "\n\n".join(r for r in records if not r.startswith("dn: " + BASE + "\n"))


EDGE_CASES = """version: 1
# people with the awkward values
dn: ou=edge,%(base)s
objectClass: organizationalUnit
ou: edge

dn: cn=Zo\u00eb \u00c5ngstr\u00f6m,ou=edge,%(base)s
objectClass: inetOrgPerson
cn: Zo\u00eb \u00c5ngstr\u00f6m
sn: \u00c5ngstr\u00f6m
description: a long description that is folded over more than one line so th
 at the reader must join it back
jpegPhoto:: %(photo)s
""" % {"base": BASE, "photo": base64.b64encode(PHOTO).decode()}

CHANGES = """dn: cn=Zo\u00eb \u00c5ngstr\u00f6m,ou=edge,%(base)s
changetype: modify
add: mail
mail: zoe@example.com
-
replace: description
description: replaced
-

dn: ou=edge,%(base)s
changetype: modify
add: description
description: the edge unit

dn: cn=Zo\u00eb \u00c5ngstr\u00f6m,ou=edge,%(base)s
changetype: modrdn
newrdn: cn=Zoe Angstrom
deleteoldrdn: 0

dn: cn=Zoe Angstrom,ou=edge,%(base)s
changetype: delete
""" % {"base": BASE}


def dump(url):
    import ldap

    conn = ldap.initialize(url)
    conn.simple_bind_s("cn=admin," + BASE, "adminpw")
    found = conn.search_s(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["*"])
    conn.unbind_s()
    return {dn.lower(): {name.lower(): sorted(values) for name, values in attributes.items()}
            for dn, attributes in found}


class LdifImportTest(harness.KestruneTestCase):
    def server(self, with_console):
        modules = [("ldap", "3600 100 LDAP")]
        if with_console:
            modules.append(("manager", "3600 4 Manager 127.0.0.1"))
        work = self.make_work(settings={"base_dn": BASE, "managers_password": PASSWORD}, user_lines=USERS,
                              modules=modules)
        self.last_server = self.start_server(work)
        return work

    def console_import(self, work, name, text):
        with open(work.file(name), "w") as f:
            f.write(text)
        console = harness.connect_console(work.ports["manager"])
        self.addCleanup(console.close)
        self.assertEqual(console.ask("LOGIN " + PASSWORD), ["+OK Logged In"])
        return console.ask("IMPORT " + work.file(name))

    def ldap_tool(self, work, tool, text):
        return subprocess.run(["/usr/bin/" + tool, "-x", "-c", "-H", "ldap://127.0.0.1:%d" % work.ports["ldap"], "-D",
                               "cn=admin," + BASE, "-w", "adminpw"], input=text, capture_output=True, text=True,
                              timeout=300)

    def test_import_gives_the_directory_of_ldapadd_and_ldapmodify(self):
        imported, added = self.server(True), self.server(False)
        text = EDGE_CASES + "\n" + generated_ldif(150) + "\n"
        reply = self.console_import(imported, "people.ldif", text)
        self.assertEqual(reply[-1], "+OK Import Finish", reply)
        self.assertIn("     0 Records failed", reply)
        bars = [line for line in reply if "entries/s" in line]
        self.assertTrue(bars and bars[-1].startswith("     [" + "*" * 50 + "] 100%"), reply)
        self.assertEqual(self.ldap_tool(added, "ldapadd", text).returncode, 0)
        imported_url = "ldap://127.0.0.1:%d" % imported.ports["ldap"]
        added_url = "ldap://127.0.0.1:%d" % added.ports["ldap"]
        first = dump(imported_url)
        self.assertEqual(first, dump(added_url))
        self.assertEqual(first["cn=zo\u00eb \u00e5ngstr\u00f6m,ou=edge," + BASE]["jpegphoto"], [PHOTO])

        reply = self.console_import(imported, "changes.ldif", CHANGES)
        self.assertEqual(reply[-1], "+OK Import Finish", reply)
        self.assertEqual(self.ldap_tool(added, "ldapmodify", CHANGES).returncode, 0)
        self.assertEqual(dump(imported_url), dump(added_url))

        # The command line's -import is a client of the same command.
        with open(imported.file("more.ldif"), "w") as f:
            f.write("dn: cn=late,ou=edge,%s\nobjectClass: person\ncn: late\nsn: late\n" % BASE)
        ran = self.run_binary(["-path", imported.path, "-import", imported.file("more.ldif")], cwd=imported.path)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertRegex(ran.stdout, r"\] 100% +\d+ entries/s +0s left")
        self.assertIn("cn=late,ou=edge," + BASE, dump(imported_url))

    def test_replace_mode_gives_the_directory_of_ldapadd_of_the_new_file(self):
        # The console imports in replace mode: a second file rewrites every
        # entry it names to exactly its new attributes (values changed,
        # attributes gone), as an ldapadd of that file into an empty
        # directory would have made them.
        imported, added = self.server(True), self.server(False)
        people = generated_ldif(60) + "\n"
        renewed = people.replace("description: ", "description: renewed ").replace("\ntitle: ", "\nxtitle: ")
        renewed = "\n".join(line for line in renewed.split("\n") if not line.startswith("xtitle: "))
        old = EDGE_CASES.replace("sn: \u00c5ngstr\u00f6m", "sn: Old\ntitle: gone") + "\n" + people
        new = EDGE_CASES + "\n" + renewed
        for text in (old, new):
            reply = self.console_import(imported, "people.ldif", text)
            self.assertEqual(reply[-1], "+OK Import Finish", reply)
            self.assertIn("     0 Records failed", reply)
        self.assertEqual(self.ldap_tool(added, "ldapadd", new).returncode, 0)
        self.assertEqual(dump("ldap://127.0.0.1:%d" % imported.ports["ldap"]),
                         dump("ldap://127.0.0.1:%d" % added.ports["ldap"]))

    def test_a_finished_import_survives_sigkill(self):
        # The import holds bin writes back while it runs; what it reports
        # done must be on disk when it says so.
        work = self.server(True)
        text = generated_ldif(1200) + "\n"
        reply = self.console_import(work, "people.ldif", text)
        self.assertEqual(reply[-1], "+OK Import Finish", reply)
        self.assertIn("     0 Records failed", reply)
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        before = dump(url)
        self.assertEqual(len(before), text.count("\ndn: ") + 2)  # and the suffix the server made
        server = self.last_server
        server.process.send_signal(signal.SIGKILL)
        server.process.wait(timeout=20)
        harness.forget_at_exit(server)
        self.start_server(work)
        self.assertEqual(dump(url), before)
        # The counter of record ids came back too: new entries are taken.
        added = self.ldap_tool(work, "ldapadd", "dn: cn=after,%s\nobjectClass: person\ncn: after\nsn: a\n" % BASE)
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertEqual(len(dump(url)), len(before) + 1)

    def test_damaged_file_is_reported_with_its_line(self):
        work = self.server(True)
        reply = self.console_import(work, "bad.ldif", "dn: cn=a,%s\nobjectClass: person\ncn: a\nsn: a\n\n"
                                    "dn: cn=b,%s\nphoto:< file:///etc/passwd\n\ndn: cn=c,%s\nchangetype: rename\n"
                                    % (BASE, BASE, BASE))
        text = "\n".join(reply)
        self.assertIn("line 7: values given by URL", text)
        self.assertIn("line 10: unknown changetype", text)
        self.assertIn("     2 Records failed", text)


if __name__ == "__main__":
    unittest.main()
