"""The import modes of the upload page against ldapadd of the same files:
with "skip" a second file that overlaps the first gives the directory that
ldapadd -c of both gives; with "remove" a run that ends with failures undoes
its adds, changes and deletes, in reverse, and the directory it leaves
(also after SIGKILL and a restart) is the one it started from."""

import signal
import subprocess
import time
import unittest

import ldap

from kestrune_harness import KestruneTestCase, Server, WorkArea
from test_ldif_import import EDGE_CASES, generated_ldif
from test_web_admin import Web

BASE = "dc=example,dc=com"
USERS = ["root:rootpw:*:ALL,ADMIN,HIDDEN20", "manager:managerpw:*:ALL,HIDDEN255"]


def dump(port):
    conn = ldap.initialize("ldap://127.0.0.1:%d" % port)
    conn.simple_bind_s("root", "rootpw")
    found = conn.search_s(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["*"])
    conn.unbind_s()
    return {dn.lower(): {name.lower(): sorted(values) for name, values in attributes.items()}
            for dn, attributes in found}


class ImportModesTest(KestruneTestCase):
    def server(self, web):
        modules = [("ldap", "3600 10 LDAP")] + ([("http", "3600 20 Web")] if web else [])
        work = WorkArea(modules=modules, settings={"base_dn": BASE}, user_lines=USERS)
        self.addCleanup(work.remove)
        server = Server(work)
        self.addCleanup(server.stop)
        server.start()
        return work, server

    def upload(self, work, name, text, **options):
        web = Web(work.ports["http"])
        token, _ = web.login("root", "rootpw")
        fields = dict({"cmd": "do_ldif", "utoken": token}, **{key: "on" for key in options})
        web.request("/admin.cgi", fields, files={"ldif_file": (name, text.encode())})
        deadline = time.monotonic() + 60
        while True:
            _, _, page = web.request("/admin.cgi", {"cmd": "suck", "utoken": token}, "GET")
            if "Import finished." in page:
                return page
            self.assertLess(time.monotonic(), deadline, page)
            time.sleep(0.3)

    def ldapadd(self, work, text):
        return subprocess.run(["/usr/bin/ldapadd", "-x", "-c", "-H", "ldap://127.0.0.1:%d" % work.ports["ldap"],
                               "-D", "root", "-w", "rootpw"], input=text, capture_output=True, text=True, timeout=120)

    def test_skip_gives_the_directory_of_ldapadd_c(self):
        first = EDGE_CASES + "\n" + generated_ldif(80) + "\n"
        records = generated_ldif(120).split("\n\n")
        # Half of it known already (with other values, which skip keeps), half new.
        second = "\n\n".join(record.replace("description: ", "description: second ") for record in records) + "\n"
        imported, _ = self.server(True)
        added, _ = self.server(False)
        for text in (first, second):
            self.upload(imported, "file.ldif", text, suck_ignore=True)
            self.ldapadd(added, text)
        self.assertEqual(dump(imported.ports["ldap"]), dump(added.ports["ldap"]))

    def test_remove_undoes_the_whole_run_and_it_stays_undone(self):
        work, server = self.server(True)
        self.assertEqual(self.ldapadd(work, EDGE_CASES + "\n" + generated_ldif(40) + "\n").returncode, 0)
        before = dump(work.ports["ldap"])
        person = next(dn for dn in before if dn.startswith("uid="))
        unit = "ou=edge," + BASE
        run = "\n".join([
            generated_ldif(60).split("\n\n", 41)[-1],  # people the directory lacks
            "",
            "dn: %s\nchangetype: modify\nreplace: description\ndescription: changed\n" % unit,
            "dn: %s\nchangetype: delete\n" % person,
            "dn: ou=later,%s\nobjectClass: organizationalUnit\nou: later\n" % BASE,
            "dn: cn=orphan,ou=missing,%s\nobjectClass: person\ncn: orphan\nsn: x\n" % BASE,
        ])
        page = self.upload(work, "run.ldif", run, suck_remove=True, suck_exists=True)
        self.assertIn("Error detected removing", page)
        self.assertEqual(dump(work.ports["ldap"]), before)
        server.process.send_signal(signal.SIGKILL)
        server.process.wait(timeout=20)
        again = Server(work)
        self.addCleanup(again.stop)
        again.start()
        self.assertEqual(dump(work.ports["ldap"]), before)


if __name__ == "__main__":
    unittest.main()
