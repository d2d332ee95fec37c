"""The status pages and /metrics over HTTP: who may read them, closing a
connection from the page (and a bad thread id echoed as text), the GET
refusals of the commands that act on the server, and /metrics read with a
small exposition-format reader whose counters rise by exactly the LDAP
operations a client ran."""

import os
import re
import time
import unittest
import urllib.request

import ldap
import ldap.modlist

from kestrune_harness import KestruneTestCase
from web_harness import BASE, ldap_as, web_as_root, web_work


def read_exposition(text):
    """{"name{labels}": value} from the text format; every sample's family
    must have been announced by # HELP and # TYPE before it."""
    types, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            types[name] = kind
            continue
        match = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$', line)
        if not match:
            raise AssertionError("not an exposition line: %r" % line)
        name = match.group(1)
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in types else name
        if family not in types:
            raise AssertionError("sample before its TYPE: %r" % line)
        samples[name + (match.group(2) or "")] = float(match.group(3))
    return types, samples


class WebStatusTest(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_class_server(web_work(metrics_allow="10.99.99.*"))
        cls.web, cls.token = web_as_root(cls.work)
        cls.ldap_url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]

    def page(self, cmd, method="GET", **fields):
        fields.update({"cmd": cmd, "utoken": self.token})
        return self.web.request("/admin.cgi", fields, method=method)

    def metrics(self, headers=None, query=""):
        request = urllib.request.Request(self.web.base + "/metrics" + query, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, reply.headers.get("Content-Type"), reply.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get("Content-Type"), error.read().decode()

    def test_metrics_access(self):
        status, _, _ = self.metrics()
        self.assertEqual(status, 403)
        reader, _ = self.web.login("reader", "readpw", cgi="/user.cgi")
        for headers, query in [({}, "?utoken=" + urllib.parse.quote(reader or "x")),
                               ({"Authorization": "Bearer " + self.token.replace("@", "@F", 1)}, "")]:
            self.assertEqual(self.metrics(headers, query)[0], 403, (headers, query))
        status, kind, _ = self.metrics({"Authorization": "Bearer " + self.token})
        self.assertEqual((status, kind), (200, "text/plain; version=0.0.4; charset=utf-8"))
        self.assertEqual(self.metrics(query="?utoken=" + urllib.parse.quote(self.token))[0], 200)

    def test_counters_rise_by_the_operations_run(self):
        bearer = {"Authorization": "Bearer " + self.token}
        types, before = read_exposition(self.metrics(bearer)[2])
        self.assertEqual(types["kestrune_ldap_operations_total"], "counter")
        self.assertEqual(types["kestrune_store_write_duration_seconds"], "histogram")

        conn = ldap.initialize(self.ldap_url)
        conn.simple_bind_s("root", "rootpw")
        for _ in range(5):
            conn.search_s(BASE, ldap.SCOPE_BASE)
        entry = ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"metrics"]})
        conn.add_s("ou=metrics," + BASE, entry)
        with self.assertRaises(ldap.ALREADY_EXISTS):
            conn.add_s("ou=metrics," + BASE, entry)
        with self.assertRaises(ldap.NO_SUCH_OBJECT):
            conn.search_s("ou=missing," + BASE, ldap.SCOPE_BASE)
        conn.unbind_s()

        _, after = read_exposition(self.metrics(bearer)[2])

        def rise(key):
            return after.get(key, 0) - before.get(key, 0)

        op = 'kestrune_ldap_operations_total{op="%s",code="%d"}'
        self.assertEqual(rise(op % ("bind", 0)), 1)
        self.assertEqual(rise(op % ("search", 0)), 5)
        self.assertEqual(rise(op % ("search", 32)), 1)
        self.assertEqual(rise(op % ("add", 0)), 1)
        self.assertEqual(rise(op % ("add", 68)), 1)
        self.assertEqual(rise('kestrune_connections_total{type="ldap",module="LDAP"}'), 1)
        self.assertGreater(rise("kestrune_received_bytes_total"), 0)
        self.assertGreater(rise("kestrune_sent_bytes_total"), 0)
        self.assertEqual(rise("kestrune_store_entries"), 1)
        self.assertGreaterEqual(rise("kestrune_store_write_duration_seconds_count"), 1)
        self.assertEqual(after["kestrune_store_write_duration_seconds_count"],
                         after['kestrune_store_write_duration_seconds_bucket{le="+Inf"}'])

    def test_close_a_connection_from_the_page(self):
        tids = lambda: set(re.findall(r'data-tid="([^"]+)" data-type="ldap"', self.page("status")[2]))
        conn = ldap.initialize(self.ldap_url)
        conn.simple_bind_s("root", "rootpw")
        rows = tids()
        self.assertTrue(rows)
        other = ldap.initialize(self.ldap_url)
        other.simple_bind_s("root", "rootpw")
        (tid,) = tids() - rows
        status, _, page = self.page("conn_off", method="POST", connection=tid)
        self.assertIn("Thread ID (%s) has been shutdown" % tid, page)
        # The close is asked of the connection's thread, which ends it on its
        # own: wait (bounded) until the page no longer lists it.
        deadline = time.monotonic() + 10
        while tid in tids() and time.monotonic() < deadline:
            time.sleep(0.05)
        with self.assertRaises(ldap.SERVER_DOWN):
            other.search_s(BASE, ldap.SCOPE_BASE)
        # The first connection was left alone.
        self.assertTrue(conn.search_s(BASE, ldap.SCOPE_BASE))
        conn.unbind_s()
        self.assertNotIn('data-tid="%s"' % tid, self.page("status")[2])

    def test_bad_thread_ids_are_refused_and_shown_as_text(self):
        for given in ["<b>x</b>", "999999:1", "12"]:
            _, _, page = self.page("conn_off", method="POST", connection=given)
            shown = given.replace("<", "&lt;").replace(">", "&gt;")
            self.assertIn("Thread ID is not running {%s}" % shown, page)
        self.assertNotIn("<b>x</b>", page)

    def test_acting_commands_need_post_and_the_administrator(self):
        for cmd in ["conn_off", "reload", "shutdown", "dynamic_check"]:
            _, _, page = self.page(cmd, connection="1:1")
            self.assertIn("Sorry this command only runs from a form sent with POST", page, cmd)
        reader, _ = self.web.login("reader", "readpw", cgi="/user.cgi")
        for cmd in ["status", "memory", "threads", "mutex", "log", "shutdown"]:
            _, _, page = self.web.request("/admin.cgi", {"cmd": cmd, "utoken": reader}, method="POST")
            self.assertNotIn("LDAP_THREAD_LIST", page, cmd)
            self.assertNotIn("Server status", page, cmd)
        self.assertTrue(self.server.process.poll() is None)

    def test_every_status_page_answers(self):
        for cmd, marker in [("status", 'id="connections"'), ("memory", 'id="bins"'), ("threads", "Data Management Thread"),
                            ("mutex", "LDAP_MUTEX_STRING"), ("log", 'id="log"'), ("ip_limit", 'id="rules"'),
                            ("schema", "objectClass"), ("dynamic", 'id="next-check"'), ("crc", 'id="crc_total"'),
                            ("replicate", "Replication is not configured")]:
            status, _, page = self.page(cmd)
            self.assertEqual(status, 200, cmd)
            self.assertIn(marker, page, cmd)
            self.assertNotIn('class="error"', page, cmd)


class BackupPagesTest(KestruneTestCase):
    """The backup pages: a backup made from the page is listed and can be
    deleted again; the acting commands need POST, and a folder name that is
    not one of the listed backups is refused, leaving every backup in place."""

    @classmethod
    def setUpClass(cls):
        cls.start_class_server(web_work(backup_ldif_file="backups", backup_grace_seconds="0",
                                        backup_cron="30 2 * * mon-fri"))
        cls.web, cls.token = web_as_root(cls.work)

    def page(self, cmd, method="GET", **fields):
        fields.update({"cmd": cmd, "utoken": self.token})
        return self.web.request("/admin.cgi", fields, method=method)[2]

    def folders(self):
        return sorted(name for name in os.listdir(self.work.file("backups"))
                      if os.path.isdir(self.work.file("backups", name)))

    def test_backup_list_now_refusals_and_delete(self):
        page = self.page("backup")
        self.assertIn('id="backup-schedule">30 2 * * 1-5<', page)
        self.assertNotIn('name="lot"', page)
        for cmd in ["backup_now", "backup_delete", "backup_restore"]:
            self.assertIn("Sorry this command only runs from a form sent with POST", self.page(cmd, lot="x"), cmd)
        self.assertEqual(self.folders(), [])

        page = self.page("backup_now", method="POST")
        self.assertIn("Backup made", page)
        made = self.folders()
        self.assertEqual(len(made), 1)
        name = made[0]
        self.assertRegex(name, r"^\d\d-[A-Z][a-z]{2}-\d\d \(\d\d\.\d\d\.\d\d[ap]m\)$")
        self.assertIn('<td class="wrap">%s</td><td>complete</td>' % name, page)
        self.assertEqual(self.page("backup").count('name="lot" value="%s"' % name), 2)

        # Names that are not a listed backup: the directory itself, paths
        # leaving it, another folder of the work area, markup.
        os.makedirs(self.work.file("elsewhere", name))
        outside = ["", "..", "../elsewhere/" + name, self.work.file("elsewhere", name), self.work.file("backups"),
                   self.work.file("backups", name, ".."), name + "/", "<b>x</b>"]
        for lot in outside:
            page = self.page("backup_delete", method="POST", lot=lot)
            self.assertIn("Not Allowed to Delete folder", page, lot)
            self.assertNotIn("<b>x</b>", page)
            page = self.page("backup_restore", method="POST", lot=lot)
            self.assertIn("Not Allowed to Restore folder", page, lot)
        self.assertIn("Not Allowed to Delete folder: &lt;b&gt;x&lt;/b&gt;", self.page("backup_delete", method="POST",
                                                                                       lot="<b>x</b>"))
        self.assertEqual(self.folders(), [name])
        self.assertTrue(os.path.isdir(self.work.file("elsewhere", name)))
        self.assertTrue(self.server.process.poll() is None)

        page = self.page("backup_delete", method="POST", lot=name)
        self.assertIn("Back Folder has been removed", page)
        self.assertNotIn('name="lot"', page)
        self.assertEqual(self.folders(), [])


class MetricsAllowListTest(KestruneTestCase):
    def test_allowed_address_needs_no_token(self):
        work = self.make_work(modules=[("ldap", "3600 10 LDAP"), ("http", "3600 20 Web")],
                              settings={"base_dn": BASE, "metrics_allow": "10.0.0.*,127.0.0.1"})
        self.start_server(work)
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % work.ports["http"], timeout=10) as reply:
            types, samples = read_exposition(reply.read().decode())
        self.assertEqual(types["kestrune_uptime_seconds"], "gauge")
        self.assertIn('kestrune_connections_current{type="http",module="Web"}', samples)


class ReplicationPagesTest(KestruneTestCase):
    """A server replicating to one partner that is down: the replication
    page lists the partner as not connected with its change files waiting,
    /metrics counts them, the partner log is shown as text only for a
    configured tag, and the settings page writes replicate.ini without ever
    showing the secret."""

    def setUp(self):
        from kestrune_harness import free_port
        self.work = self.make_work(modules=[("ldap", "3600 10 LDAP"), ("http", "3600 20 Web"),
                                            ("replicate", "3600 10 Mirror")],
                                   settings={"base_dn": BASE}, user_lines=["root:rootpw:*:ALL,ADMIN,HIDDEN20"])
        self.dead_port = free_port()
        with open(self.work.file("replicate.ini"), "w") as f:
            f.write("\n".join(["replicate_tag east", "replicate_base_directory replication",
                                "replicate_username mirror", "replicate_password web-secret-4711",
                                "replicate_in *" + BASE, "replicate_min_send 1", "log_replicate log",
                                "replicate back *%s 127.0.0.1:%d" % (BASE, self.dead_port)]) + "\n")
        self.start_server(self.work)
        self.web, self.token = web_as_root(self.work)

    def page(self, cmd, method="GET", **fields):
        fields.update({"cmd": cmd, "utoken": self.token})
        return self.web.request("/admin.cgi", fields, method=method)[2]

    def queue_depth(self):
        request = urllib.request.Request(self.web.base + "/metrics", headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return read_exposition(reply.read().decode())[1].get('kestrune_replication_queue_depth{partner="back"}')

    def test_partner_down_queue_logs_and_settings(self):
        before = self.queue_depth()
        self.assertIsNotNone(before)
        conn = ldap_as(self.work)
        conn.add_s("ou=queued," + BASE, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"],
                                                                   "ou": [b"queued"]}))
        conn.unbind_s()
        self.assertGreater(self.queue_depth(), before)

        page = self.page("replicate")
        self.assertIn('id="replication-state">east<', page)
        row = re.search(r"<tr><td>back</td>.*?</tr>", page, re.S).group(0)
        self.assertIn("127.0.0.1", row)
        self.assertIn(str(self.dead_port), row)
        self.assertNotIn("<td>Yes</td>", row)
        self.assertIn("<td>--</td>", row)  # busy flag free
        self.assertIn('id="in-touch">0<', page)
        self.assertIn('id="in-check">Yet to do<', page)
        self.assertIn("<code>*" + BASE + "</code>", page)

        with open(self.work.file("log", "rep-back.log"), "a") as f:
            f.write("delivery failed for <script>x()</script>\n")
        page = self.page("rep_log", tagname="back")
        self.assertIn("&lt;script&gt;x()&lt;/script&gt;", page)
        self.assertNotIn("<script>x()", page)
        page = self.page("rep_log", tagname="../log/rep-back")
        self.assertNotIn("delivery failed", page)

        page = self.page("crc")
        self.assertIn("Compare with back (127.0.0.1)", page)
        page = self.page("crc_replicate", method="POST", server="<i>elsewhere</i>")
        self.assertIn("No replication partner on server {&lt;i&gt;elsewhere&lt;/i&gt;}", page)

        page = self.page("rep_setup")
        self.assertIn('value="east"', page)
        self.assertNotIn("web-secret-4711", page)
        fields = {"replicate_tag": "east", "replicate_ip": "127.0.0.1", "replicate_password": "",
                  "replicate_base_directory": "replication", "rep_back_ip": "127.0.0.1:%d" % self.dead_port,
                  "rep_back_dn": "*" + BASE, "rep_dn_1": "*" + BASE}
        self.assertIn("Sorry this command only runs from a form sent with POST", self.page("rep_setup_save", **fields))
        page = self.page("rep_setup_save", method="POST", **fields)
        self.assertIn("Replication settings saved", page)
        self.assertNotIn("web-secret-4711", page)
        with open(self.work.file("replicate.ini"), newline="") as f:
            text = f.read()
        self.assertIn("replicate_password web-secret-4711\r\n", text)
        self.assertIn("replicate_tag east\r\n", text)
        self.assertIn('replicate back "*%s" 127.0.0.1:%d\r\n' % (BASE, self.dead_port), text)
        self.assertEqual(os.stat(self.work.file("replicate.ini")).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()

    def test_grab_page_lists_partners_and_refuses_unknown_tags(self):
        page = self.page("rep_grab")
        row = re.search(r'<table class="data" id="grab-partners">.*?</table>', page, re.S).group(0)
        self.assertIn("<td>back</td>", row)
        self.assertIn('name="tagname" value="back"', row)
        self.assertNotIn("web-secret-4711", page)
        self.assertIn("Sorry this command only runs from a form sent with POST", self.page("do_rep_grab", tagname="back"))
        for tag in ["", "east", "BACK", "<i>x</i>", "back "]:
            page = self.page("do_rep_grab", method="POST", tagname=tag)
            self.assertIn("No replication partner with tag {", page, tag)
            self.assertNotIn("<i>x</i>", page)
        self.assertNotIn("A replica grab is running", self.page("rep_grab"))
        self.assertTrue(self.server.process.poll() is None)
