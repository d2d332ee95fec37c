"""Backups end to end with the real binary and standard clients.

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
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402
import slapd_harness  # noqa: E402

import ldap  # noqa: E402
import ldap.modlist  # noqa: E402

BASE = "dc=example,dc=com"
ADMIN = "cn=admin," + BASE
ADMIN_PW = "adminpw"
PEOPLE = "ou=people," + BASE
PHOTO = bytes((i * 131 + 17) % 256 for i in range(3000))
SETTINGS = {"base_dn": BASE, "backup_ldif_file": "./backup/", "backup_grace_seconds": "0"}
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


def day_files(work):
    return sorted(glob.glob(work.file("backup", "backup_*.ldif")))


class ChangeFilesTest(harness.KestruneTestCase):
    def test_day_files_parse_and_replay_onto_slapd(self):
        work = self.make_work(settings=SETTINGS, user_lines=USERS, modules=[("ldap", "3600 20 LDAP")])
        server = self.start_server(work)
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        conn = connect(url)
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


class PointInTimeTest(harness.KestruneTestCase):
    def test_restore_to_a_moment_between_changes(self):
        # The schedule fires at the first pass of the backup thread (and at
        # every later minute), so a backup exists a few seconds after start.
        settings = dict(SETTINGS, backup_cron="* * * * *")
        work = self.make_work(settings=settings, user_lines=USERS, modules=[("ldap", "3600 20 LDAP")])
        server = self.start_server(work)
        deadline = time.monotonic() + 30
        while not glob.glob(work.file("backup", "*", "manifest")) and time.monotonic() < deadline:
            time.sleep(0.2)
        folders = glob.glob(work.file("backup", "*", "manifest"))
        self.assertTrue(folders, work.log_text())
        folder = os.path.basename(os.path.dirname(folders[0]))

        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        conn = connect(url)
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
        conn = connect(url)
        self.addCleanup(conn.unbind_s)
        self.assertEqual(directory(conn), middle)

        # A time before the backup, or not a time at all, changes nothing.
        for bad in ("2001-01-01 00:00:00", "yesterday"):
            refused = self.run_binary(["-path", ".", "-restore_to", folder, bad], cwd=work.path, timeout=60)
            self.assertNotEqual(refused.returncode, 0)
        self.assertIn("running", self.run_binary(["-path", ".", "-restore_to", folder, moment],
                                                 cwd=work.path, timeout=60).stdout)


if __name__ == "__main__":
    unittest.main()
