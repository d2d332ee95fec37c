"""Backups end to end with the real binary and standard clients.

- Through the manager console: BACKUP NOW, LIST, DELETE (refused outside
  the backup directory) and RESTORE, which restarts the server with restart
  code 2; an ldapsearch dump afterwards equals the dump taken at backup
  time, and a truncated archive is refused while the data keeps serving.

- The LDIF day files the server writes for every change are standard change
  records: ldapmodify -n parses them, and replaying them onto slapd (started
  from the same base entry) gives the same directory as the server's own.
- Point-in-time recovery: a scheduled backup, then changes at known times;
  "kestrune -restore_to <folder> <time>" between two of them gives exactly
  the directory of that moment.
"""

import base64
import glob
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402
from kestrune_harness import connect_console  # noqa: E402
import slapd_harness  # noqa: E402

import ldap  # noqa: E402
import ldap.modlist  # noqa: E402

BASE = "dc=example,dc=com"
ADMIN = "cn=admin," + BASE
ADMIN_PW = "adminpw"
PEOPLE = "ou=people," + BASE
PHOTO = bytes((i * 131 + 17) % 256 for i in range(3000))
CONSOLE_PW = "Backup-Console-4417"
SETTINGS = {"base_dn": BASE, "backup_ldif_file": "./backup/", "backup_grace_seconds": "0",
            "managers_password": CONSOLE_PW}
MODULES = [("ldap", "3600 20 LDAP"), ("manager", "3600 8 Manager 127.0.0.1")]
USERS = ["::*:SEARCH", "%s:%s:*:ALL,HIDDEN255" % (ADMIN, ADMIN_PW)]


def connect(url, who=ADMIN, password=ADMIN_PW):
    conn = ldap.initialize(url)
    conn.protocol_version = 3
    conn.simple_bind_s(who, password)
    return conn


def directory(conn):
    """Every entry below BASE with its user attributes, names in lower case
    and values sorted, so two servers' answers compare as data."""
    out = {}
    for dn, attributes in conn.search_s(BASE, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["*"]):
        out[dn.lower()] = {name.lower(): sorted(values) for name, values in attributes.items()}
    return out


def directory_when_serving(url, wanted, timeout=40):
    """The directory at `url` once the server answers and `wanted(it)` holds
    (a restarting server refuses or drops connections meanwhile)."""
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        try:
            conn = connect(url)
            try:
                seen = directory(conn)
            finally:
                conn.unbind_s()
            if wanted(seen):
                return seen
        except ldap.LDAPError:
            pass
        time.sleep(0.3)
    return seen


def make_changes(conn):
    """Adds, modifies (replacing, adding, deleting attributes), renames and
    deletes, with values that need base64 and lines that need folding."""
    conn.add_s(PEOPLE, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"people"]}))
    people = {
        "ann": {"description": [b" leading space", b"trailing space "], "displayName": ["Ánn Çelik".encode()]},
        "bob": {"description": [b"x" * 300], "jpegPhoto": [PHOTO], "mail": [b"bob@example.com"]},
        "cy": {"description": [b":starts with a colon", b"<starts with a bracket"], "telephoneNumber": [b"+1 555"]},
        "dee": {"description": [b"line one\nline two"]},
    }
    for name, extra in people.items():
        entry = {"objectClass": [b"inetOrgPerson"], "cn": [name.encode()], "sn": [name.upper().encode()]}
        entry.update(extra)
        conn.add_s("cn=%s,%s" % (name, PEOPLE), ldap.modlist.addModlist(entry))
    conn.modify_s("cn=ann," + PEOPLE, [(ldap.MOD_REPLACE, "description", [b"replaced"]),
                                       (ldap.MOD_ADD, "mail", [b"ann@example.com"])])
    conn.modify_s("cn=bob," + PEOPLE, [(ldap.MOD_DELETE, "jpegPhoto", None), (ldap.MOD_DELETE, "mail", None)])
    conn.rename_s("cn=cy," + PEOPLE, "cn=cyd", delold=1)
    conn.delete_s("cn=dee," + PEOPLE)


def console(test, work):
    client = connect_console(work.ports["manager"])
    test.addCleanup(client.close)
    test.assertEqual(client.ask("LOGIN " + CONSOLE_PW), ["+OK Logged In"])
    return client


def backup_now(test, work):
    """BACKUP NOW through the console; the new folder's name."""
    reply = console(test, work).ask("BACKUP NOW")
    test.assertTrue(reply[-1].startswith("+OK Backup made: "), reply)
    return os.path.basename(reply[-1][len("+OK Backup made: "):])


class BackupTestCase(harness.KestruneTestCase):
    def start_backup_server(self):
        """A server with backups and a console; (work, server, url, admin connection)."""
        work = self.make_work(settings=SETTINGS, user_lines=USERS, modules=MODULES)
        server = self.start_server(work)
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        return work, server, url, connect(url)


def day_files(work):
    return sorted(glob.glob(work.file("backup", "backup_*.ldif")))


class ChangeFilesTest(BackupTestCase):
    def test_day_files_parse_and_replay_onto_slapd(self):
        work, server, url, conn = self.start_backup_server()
        make_changes(conn)
        expected = directory(conn)
        conn.unbind_s()
        server.stop()

        files = day_files(work)
        self.assertEqual(len(files), 1, os.listdir(work.file("backup")))
        with open(files[0], "rb") as f:
            text = f.read()
        for kind in (b"add", b"modify", b"modrdn", b"delete"):
            self.assertIn(b"\nchangetype: " + kind + b"\n", text)
        self.assertIn(b"description:: IGxlYWRpbmcgc3BhY2U=\n", text)
        for line in text.split(b"\n"):
            self.assertLessEqual(len(line.rstrip(b"\r")), 76, line)
        parsed = subprocess.run(["/usr/bin/ldapmodify", "-n", "-f", files[0]], capture_output=True, text=True)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)

        reason = slapd_harness.available()
        if reason:
            self.skipTest("slapd cannot run here: " + reason)
        slapd = slapd_harness.Slapd(BASE, ADMIN, ADMIN_PW)
        self.addCleanup(slapd.stop)
        slapd.start()
        peer = connect(slapd.uri)
        self.addCleanup(peer.unbind_s)
        # The server's own base entry is the first change record.
        replayed = subprocess.run(["/usr/bin/ldapmodify", "-x", "-H", slapd.uri, "-D", ADMIN, "-w", ADMIN_PW,
                                   "-f", files[0]], capture_output=True, text=True)
        self.assertEqual(replayed.returncode, 0, replayed.stderr + replayed.stdout)
        self.assertEqual(directory(peer), expected)


class ConsoleRestoreTest(BackupTestCase):
    def test_backup_list_delete_and_restore(self):
        work, server, url, conn = self.start_backup_server()
        conn.add_s(PEOPLE, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"people"]}))
        conn.add_s("cn=ann," + PEOPLE, ldap.modlist.addModlist(
            {"objectClass": [b"inetOrgPerson"], "cn": [b"ann"], "sn": [b"A"], "jpegPhoto": [PHOTO]}))
        at_backup = directory(conn)
        folder = backup_now(self, work)
        spare = backup_now(self, work)
        conn.modify_s("cn=ann," + PEOPLE, [(ldap.MOD_REPLACE, "sn", [b"changed"])])
        conn.add_s("cn=bob," + PEOPLE, ldap.modlist.addModlist({"objectClass": [b"person"], "cn": [b"bob"],
                                                               "sn": [b"B"]}))
        changed = directory(conn)
        conn.unbind_s()

        client = console(self, work)
        listed = client.ask("BACKUP LIST")
        self.assertEqual(sorted(listed[:-1]), sorted(["* " + folder, "* " + spare]))
        self.assertEqual(listed[-1], "+OK 2 backups")
        for outside in ("../bins", work.file("bins"), work.file("backup"), work.file("backup") + "2/x"):
            self.assertTrue(client.ask("BACKUP DELETE " + outside)[-1].startswith(
                "-ERR Not Allowed to Delete folder: "), outside)
        self.assertTrue(os.path.isdir(work.file("bins")))
        self.assertEqual(client.ask("BACKUP DELETE " + spare), ["+OK Back Folder has been removed: ./backup/" + spare])
        self.assertFalse(os.path.exists(work.file("backup", spare)))

        # A truncated copy of the backup is refused and nothing restarts.
        damaged = work.file("backup", folder.replace(")", ".9)"))
        shutil.copytree(work.file("backup", folder), damaged)
        with open(os.path.join(damaged, "bins.compress"), "r+b") as f:
            f.truncate(os.path.getsize(os.path.join(damaged, "bins.compress")) // 2)
        self.assertTrue(client.ask("BACKUP RESTORE " + os.path.basename(damaged))[-1].startswith("-ERR "))
        conn = connect(url)
        self.assertEqual(directory(conn), changed)
        conn.unbind_s()

        self.assertEqual(client.ask("BACKUP RESTORE " + folder), ["+OK Restoring './backup/%s'" % folder])
        # The same process stops, restores and serves again.
        self.assertEqual(directory_when_serving(url, lambda seen: seen != changed), at_backup)
        self.assertIsNone(server.process.poll())


class PointInTimeTest(BackupTestCase):
    def test_restore_to_a_moment_between_changes(self):
        work, server, url, conn = self.start_backup_server()
        folder = backup_now(self, work)
        conn.add_s(PEOPLE, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"people"]}))
        conn.add_s("cn=ann," + PEOPLE, ldap.modlist.addModlist(
            {"objectClass": [b"person"], "cn": [b"ann"], "sn": [b"A"], "description": [b"first"]}))
        time.sleep(1.1)
        conn.modify_s("cn=ann," + PEOPLE, [(ldap.MOD_REPLACE, "description", [b"second"])])
        conn.add_s("cn=bob," + PEOPLE, ldap.modlist.addModlist({"objectClass": [b"person"], "cn": [b"bob"],
                                                               "sn": [b"B"]}))
        middle = directory(conn)
        moment = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        time.sleep(1.1)
        conn.delete_s("cn=bob," + PEOPLE)
        conn.modify_s("cn=ann," + PEOPLE, [(ldap.MOD_REPLACE, "description", [b"third"])])
        self.assertNotEqual(directory(conn), middle)
        conn.unbind_s()
        server.stop()

        done = self.run_binary(["-path", ".", "-restore_to", folder, moment], cwd=work.path, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + work.log_text()[-3000:])
        self.assertIn("Applied 4, skipped 2", done.stdout)

        self.start_server(work)
        self.assertEqual(directory_when_serving(url, lambda seen: True), middle)

        # A time before the backup, or not a time at all, changes nothing.
        for bad in ("2001-01-01 00:00:00", "yesterday"):
            refused = self.run_binary(["-path", ".", "-restore_to", folder, bad], cwd=work.path, timeout=60)
            self.assertNotEqual(refused.returncode, 0)
        self.assertIn("running", self.run_binary(["-path", ".", "-restore_to", folder, moment],
                                                 cwd=work.path, timeout=60).stdout)


if __name__ == "__main__":
    unittest.main()
