"""The web administration end to end over HTTP: login with a bad and a good
password, a tampered token, the POST-only commands, the tree with a small
span, an entry seen by an administrator and by a SEARCH-only user, create,
modify (a multi-valued attribute and a binary jpegPhoto survive), rename,
search and delete, each change confirmed over LDAP, markup in values and in
request paths shown as text, and web logins counted by the guess limit."""

import html
import re
import unittest
import urllib.error
import urllib.parse
import urllib.request

import ldap
import ldap.modlist

from kestrune_harness import KestruneTestCase, Server, WorkArea

BASE = "dc=example,dc=com"
PEOPLE = "ou=people," + BASE
USERS = ["root:rootpw:*:ALL,ADMIN,HIDDEN20", "reader:readpw:*:SEARCH"]
XSS = "<img src=x onerror=window.__x=1>"
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00binary\x00bytes"
# The upload format keeps lines, not line ends: a CR before an LF is lost.
NEW_JPEG = b"\xff\xd8\xff\xdb\x00\x43\nsecond\x00line\xff\xd9"


def web_work(users=USERS, **settings):
    merged = {"base_dn": BASE}
    merged.update(settings)
    return WorkArea(modules=[("ldap", "3600 10 LDAP"), ("http", "3600 20 Web")], settings=merged,
                    user_lines=users)


class Web:
    """A browser without a browser: GET and POST, the page text back."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def request(self, path, fields=None, method=None, files=None):
        data = None
        headers = {}
        if files:
            boundary = "kestrune-test-boundary"
            parts = []
            for name, value in (fields or {}).items():
                parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                              % (boundary, name, value)).encode())
            for name, (filename, content) in files.items():
                parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                              'Content-Type: application/octet-stream\r\n\r\n' % (boundary, name, filename)).encode()
                             + content + b"\r\n")
            data = b"".join(parts) + ("--%s--\r\n" % boundary).encode()
            headers["Content-Type"] = "multipart/form-data; boundary=" + boundary
        elif fields is not None and method != "GET":
            data = urllib.parse.urlencode(fields).encode()
        elif fields is not None:
            path += "?" + urllib.parse.urlencode(fields)
        req = urllib.request.Request(self.base + path, data=data, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10) as reply:
                return reply.status, dict(reply.headers), reply.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers), error.read().decode("utf-8", "replace")

    def login(self, user, password, cgi="/admin.cgi"):
        status, _, page = self.request(cgi, {"cmd": "preform_login", "user": user, "pass": password})
        match = re.search(r'[?&;]utoken=([^"&]+)', page)
        return urllib.parse.unquote(html.unescape(match.group(1))) if match else None, page


class WebAdminTest(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = web_work()
        cls.addClassCleanup(cls.work.remove)
        cls.server = Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.web = Web(cls.work.ports["http"])
        cls.ldap = ldap.initialize("ldap://127.0.0.1:%d" % cls.work.ports["ldap"])
        cls.ldap.simple_bind_s("root", "rootpw")
        cls.ldap.add_s(PEOPLE, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"people"]}))
        for name in ["ann", "bob", "cid", "dan", "eve"]:
            cls.ldap.add_s("cn=%s,%s" % (name, PEOPLE), ldap.modlist.addModlist(
                {"objectClass": [b"person"], "cn": [name.encode()], "sn": [b"Doe"], "userPassword": [b"pw"],
                 "description": [XSS.encode()]}))
        cls.root, _ = cls.web.login("root", "rootpw")
        cls.reader, _ = cls.web.login("reader", "readpw", "/user.cgi")

    def entry(self, dn):
        try:
            return dict(self.ldap.search_s(dn, ldap.SCOPE_BASE)[0][1])
        except ldap.NO_SUCH_OBJECT:
            return None

    def page(self, fields, token=None, cgi="/user.cgi", method=None, files=None):
        fields = dict(fields)
        if token:
            fields["utoken"] = token
        status, headers, text = self.web.request(cgi, fields, method, files)
        self.assertEqual(status, 200, text)
        return text

    def test_login_tokens_and_post_only_commands(self):
        token, page = self.web.login("root", "wrong")
        self.assertIsNone(token)
        self.assertIn("Invalid Username/password", page)
        self.assertIsNotNone(self.root)
        self.assertEqual(self.root.count("@"), 1)
        self.assertIn('<meta name="referrer" content="no-referrer">', page)
        status, headers, _ = self.web.request("/admin.cgi", {"cmd": "list", "tree_start": BASE, "utoken": self.root})
        self.assertEqual(headers.get("Referrer-Policy"), "no-referrer")
        tampered = self.root[:-3] + ("A" if self.root[-3] != "A" else "B") + self.root[-2:]
        self.assertIn("utoken timed out - please login again",
                      self.page({"cmd": "list", "tree_start": BASE}, tampered))
        # The password never goes in a link.
        self.assertIn("only runs from a form sent with POST",
                      self.page({"cmd": "preform_login", "user": "root", "pass": "rootpw"}, method="GET"))
        self.assertIn("only runs from a form sent with POST",
                      self.page({"cmd": "do_delete", "dn": "cn=eve," + PEOPLE}, self.root, method="GET"))
        self.assertIsNotNone(self.entry("cn=eve," + PEOPLE))
        # A reader through the administrator name is served as a guest.
        self.assertIn("Sorry you do not have access to run this command",
                      self.page({"cmd": "setup"}, self.reader, cgi="/admin.cgi"))

    def test_tree_with_a_small_span_and_markup_shown_as_text(self):
        page = self.page({"cmd": "list", "tree_start": BASE, "tree_span_limit": "2"}, self.root, method="GET")
        self.assertIn("cn=ann", page)
        self.assertIn("cn=bob", page)
        self.assertNotIn(">cn=cid<", page)
        self.assertIn("more...", page)
        item = self.page({"cmd": "item", "dn": "cn=ann," + PEOPLE}, self.root, method="GET")
        self.assertIn(html.escape(XSS, quote=False).replace("<", "&lt;"), item.replace("&#39;", "'"))
        self.assertNotIn(XSS, item)
        found = self.page({"cmd": "do_search", "dn": BASE, "scope": "wholeSubtree", "label_1": "description",
                           "value_1": "onerror"}, self.root, method="GET")
        self.assertIn("cn=ann," + PEOPLE, found)
        status, _, text = self.web.request("/<script>alert(1)</script>.htm")
        self.assertNotIn("<script>alert(1)</script>", text)

    def test_hidden_fields_and_rights_of_a_search_only_user(self):
        as_root = self.page({"cmd": "item", "dn": "cn=bob," + PEOPLE}, self.root, method="GET")
        self.assertRegex(as_root, r"userPassword</th><td>\{ssha\}")
        as_reader = self.page({"cmd": "item", "dn": "cn=bob," + PEOPLE}, self.reader, method="GET")
        self.assertRegex(as_reader, r"userPassword</th><td><span class=\"denied\">access denied")
        self.assertNotIn("{ssha}", as_reader)
        refused = self.page({"cmd": "do_delete", "dn": "cn=bob," + PEOPLE}, self.reader)
        self.assertIn("(error=50)", refused)
        self.assertIsNotNone(self.entry("cn=bob," + PEOPLE))
        # A coded field is no search term for the reader.
        found = self.page({"cmd": "do_search", "dn": BASE, "scope": "wholeSubtree", "label_1": "userPassword",
                           "value_1": "*"}, self.reader, method="GET")
        self.assertNotIn("cn=bob,", found)

    def test_refusals_and_fields_a_form_may_not_set(self):
        dn = "cn=dan," + PEOPLE
        cases = [
            # The dispatch owns these: a form's error, msg and rights flags never reach the page.
            ({"cmd": "item", "dn": dn, "error": "<b>forged</b>", "msg": "forged-msg", "allow_delete": "true"},
             self.reader, "GET", [], ["forged", 'class="danger"']),
            ({"cmd": "do_modrn", "dn": dn, "newrdn": "cn=dan2"}, self.reader, None,
             ["You do not have MODRN access to dn=" + dn, "(error=50)"], []),
            ({"cmd": "do_modify", "dn": dn, "rec_sn:1": "x"}, self.reader, None,
             ["You do not have modify access to dn=" + dn, "(error=50)"], []),
            ({"cmd": "do_create", "parent_dn": PEOPLE, "dn": "cn=intruder", "structure": "person", "rec_cn:1": "i",
              "rec_sn:2": "i"}, self.reader, None, ["Sorry you do not have access to create DN"], []),
            ({"cmd": "show", "page": "../admin/login.tpl"}, self.reader, "GET", ["Invalid Page: ../admin/login.tpl"], []),
            ({"cmd": "tpl_show", "page": "/etc/passwd"}, self.reader, "GET", ["Invalid Page: /etc/passwd"], ["root:"]),
            ({"cmd": "tpl_show", "page": "..\\user.dat"}, self.root, "GET", ["Invalid Page:"], ["rootpw", "ssha"]),
            ({"cmd": "show", "page": "<script>x</script>/../a"}, self.reader, "GET", ["&lt;script&gt;x"], ["<script>x"]),
        ]
        for fields, token, method, present, absent in cases:
            with self.subTest(cmd=fields["cmd"], page=fields.get("page")):
                page = self.page(fields, token, method=method)
                for text in present:
                    self.assertIn(text, page)
                for text in absent:
                    self.assertNotIn(text, page)
        self.assertEqual(self.entry(dn)["sn"], [b"Doe"])
        self.assertIsNone(self.entry("cn=intruder," + PEOPLE))
        self.assertIsNone(self.entry("cn=dan2," + PEOPLE))

    def test_advanced_pages_are_whole_pages_with_schema_details(self):
        token = self.root[:-1] + "1"
        cases = [
            ({"cmd": "list", "tree_start": BASE}, ['src="/rbimg/c_', "modify</a>"]),
            ({"cmd": "item", "dn": "cn=ann," + PEOPLE}, ['<span class="hint">#1</span>', "<h2>Object classes</h2>"]),
            ({"cmd": "create", "parent_dn": PEOPLE, "structure": "person"},
             ["Schema of person", "<td>4-2-5-4-4</td><td>string</td>"]),
            ({"cmd": "modify", "dn": "cn=ann," + PEOPLE}, ['name="rec_sn:1"']),
            ({"cmd": "modrn", "dn": "cn=ann," + PEOPLE}, ["Rename or move entry"]),
            ({"cmd": "do_search", "dn": BASE, "scope": "wholeSubtree", "label_1": "cn", "value_1": "ann"},
             ["<td>" + PEOPLE + "</td>"]),
            ({"cmd": "tpl_show", "page": "main.tpl"}, ["Object classes of the schema"]),
        ]
        for fields, texts in cases:
            with self.subTest(cmd=fields["cmd"]):
                page = self.page(fields, token, method="GET")
                self.assertIn("advanced", page)
                self.assertIn("Logged in as root", page)  # the shared head came along
                self.assertIn("</footer>", page)
                self.assertIn("utoken=" + urllib.parse.quote(token, safe="@"), page)
                for text in texts:
                    self.assertIn(text, page)
                self.assertNotIn(XSS, page)

    def test_create_modify_rename_search_delete(self):
        dn = "cn=newbie," + PEOPLE
        created = self.page({"cmd": "do_create", "parent_dn": PEOPLE, "dn": "cn=newbie",
                             "structure": "inetOrgPerson", "rec_cn:1": "newbie", "rec_sn:2": "Neu"}, self.root)
        self.assertIn(dn, created)
        self.assertEqual(self.entry(dn)["sn"], [b"Neu"])
        self.ldap.modify_s(dn, [(ldap.MOD_REPLACE, "mail", [b"a@x.test", b"b@x.test"]),
                                (ldap.MOD_REPLACE, "jpegPhoto", [JPEG])])
        form = self.page({"cmd": "modify", "dn": dn}, self.root, method="GET")
        self.assertIn('value="a@x.test"', form)
        self.assertIn('value="b@x.test"', form)
        fields = dict(re.findall(r'name="(rec_[^"]+)" value="([^"]*)"', form))
        fields.update({"cmd": "do_modify", "dn": dn, "utoken": self.root})
        fields = {k: html.unescape(v) for k, v in fields.items()}
        fields["rec_sn:1"] = "Changed"
        self.page(fields, files={"rec_jpegPhoto:1": ("", b"")})
        stored = self.entry(dn)
        self.assertEqual(stored["sn"], [b"Changed"])
        self.assertEqual(sorted(stored["mail"]), [b"a@x.test", b"b@x.test"])
        self.assertEqual(stored["jpegPhoto"], [JPEG])
        # A new file replaces the photo with exactly its bytes (no upload header).
        fields["rec_sn:1"] = "Changed"
        self.page(fields, files={"rec_jpegPhoto:1": ("new.jpg", NEW_JPEG)})
        self.assertEqual(self.entry(dn)["jpegPhoto"], [NEW_JPEG])
        self.assertEqual(sorted(self.entry(dn)["mail"]), [b"a@x.test", b"b@x.test"])
        renamed = "cn=renamed," + PEOPLE
        self.page({"cmd": "do_modrn", "dn": dn, "newrdn": "cn=renamed", "deleteoldrdn": "on"}, self.root)
        self.assertIsNone(self.entry(dn))
        self.assertEqual(self.entry(renamed)["jpegPhoto"], [NEW_JPEG])
        found = self.page({"cmd": "do_search", "dn": BASE, "scope": "wholeSubtree", "label_1": "cn",
                           "value_1": "renam"}, self.root, method="GET")
        self.assertIn(renamed, found)
        self.assertIn("has been successfully removed", self.page({"cmd": "do_delete", "dn": renamed}, self.root))
        self.assertIsNone(self.entry(renamed))


class WebLoginGuessLimitTest(KestruneTestCase):
    def test_web_logins_count_as_password_guesses(self):
        work = web_work(max_pass_guess="Web 3 600")
        self.addCleanup(work.remove)
        server = Server(work)
        self.addCleanup(server.stop)
        server.start()
        web = Web(work.ports["http"])
        for _ in range(3):
            self.assertIsNone(web.login("root", "wrong")[0])
        token, page = web.login("root", "rootpw")
        self.assertIsNone(token, "the limit refuses even the right password once it is reached")


if __name__ == "__main__":
    unittest.main()
