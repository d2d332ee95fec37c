"""The web pages in a real browser (Debian's headless Chromium): log in with
a bad and a good password, crawl the links of the main page, browse the tree
with a small span, view an entry, create one from the schema's required
fields, modify it (a multi-valued attribute and a binary jpegPhoto survive),
rename, search and delete it, each change confirmed with ldapsearch; a
SEARCH-only user sees "access denied" for a hidden field and is refused a
delete with code 50; markup in values and request paths never runs; an LDIF
of 5,000 entries is uploaded and its progress page shows the right counts.
Writes screenshots of each page into the build folder."""

import base64
import os
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request

import ldap
import ldap.modlist

from kestrune_harness import KestruneTestCase, Server
from test_web_admin import BASE, JPEG, PEOPLE, USERS, XSS, Web, web_work
from test_web_import import people_ldif

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
SHOTS = os.path.join(os.path.dirname(os.environ.get("KESTRUNE_BINARY", "build/kestrune")), "screenshots")

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    HAVE_BROWSER = os.path.exists(CHROMIUM) and os.path.exists(DRIVER)
except ImportError:
    HAVE_BROWSER = False


def page_replaced(old):
    """A wait condition: true once the element `old` of the page clicked
    away from is gone. The driver says so with a stale element, or, when
    the check meets the node while the new document replaces it, with an
    error naming a node outside the document."""
    def gone(_driver):
        try:
            old.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as error:
            if "does not belong to the document" in str(error):
                return True
            raise
    return gone


@unittest.skipUnless(HAVE_BROWSER, "chromium, chromium-driver and python3-selenium are TEST_PACKAGES")
class BrowserTest(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = web_work(USERS + ["manager:managerpw:*:ALL,HIDDEN255"])
        cls.addClassCleanup(cls.work.remove)
        cls.server = Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.base = "http://127.0.0.1:%d" % cls.work.ports["http"]
        conn = ldap.initialize("ldap://127.0.0.1:%d" % cls.work.ports["ldap"])
        conn.simple_bind_s("root", "rootpw")
        cls.ldap = conn
        conn.add_s(PEOPLE, ldap.modlist.addModlist({"objectClass": [b"organizationalUnit"], "ou": [b"people"]}))
        for name in ["ann", "bob", "cid"]:
            conn.add_s("cn=%s,%s" % (name, PEOPLE), ldap.modlist.addModlist(
                {"objectClass": [b"person"], "cn": [name.encode()], "sn": [b"Doe"], "description": [XSS.encode()],
                 "userPassword": [b"secret"]}))
        os.makedirs(SHOTS, exist_ok=True)
        options = Options()
        options.binary_location = CHROMIUM
        for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1280,900", "--user-data-dir=" + cls.work.file("chromium")]:
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        cls.addClassCleanup(cls.browser.quit)
        cls.browser.set_page_load_timeout(20)

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def open(self, path):
        self.browser.get(self.base + path)

    def navigate(self, element):
        """Clicks a link or button and waits for the next page."""
        old = self.browser.find_element(By.TAG_NAME, "html")
        element.click()
        WebDriverWait(self.browser, 15).until(page_replaced(old))

    def log_in(self, user, password, cgi="/admin.cgi"):
        self.open(cgi + "?cmd=login")
        self.browser.find_element(By.ID, "user").send_keys(user)
        self.browser.find_element(By.ID, "pass").send_keys(password)
        self.navigate(self.browser.find_element(By.CSS_SELECTOR, "button[type=submit]"))

    def token(self):
        link = self.browser.find_element(By.CSS_SELECTOR, "a.brand").get_attribute("href")
        return urllib.parse.unquote(link.split("utoken=")[1])

    def ldapsearch(self, dn, scope="base"):
        """The entries ldapsearch prints, as {dn: {attribute: [bytes]}}; {} when the base is missing."""
        done = subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
                               "ldap://127.0.0.1:%d" % self.work.ports["ldap"], "-D", "root", "-w", "rootpw",
                               "-b", dn, "-s", scope], capture_output=True, timeout=30)
        if done.returncode == 32:
            return {}
        self.assertEqual(done.returncode, 0, done.stderr)
        entries = {}
        for record in done.stdout.decode().strip().split("\n\n"):
            attributes = {}
            for line in record.splitlines():
                name, _, value = line.partition(":")
                data = base64.b64decode(value[2:]) if value.startswith(": ") else value[1:].encode()
                attributes.setdefault(name, []).append(data)
            if attributes:
                entries[attributes.pop("dn")[0].decode()] = attributes
        return entries

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]

    def assert_no_script_ran(self):
        self.assertIsNone(self.browser.execute_script("return window.__x"))

    def test_change_rename_search_and_delete_an_entry(self):
        b = self.browser
        dn = "cn=photo," + PEOPLE
        self.ldap.add_s(dn, ldap.modlist.addModlist(
            {"objectClass": [b"inetOrgPerson"], "cn": [b"photo"], "sn": [b"Before"],
             "mail": [b"one@x.test", b"two@x.test"], "jpegPhoto": [JPEG]}))
        self.log_in("root", "rootpw")
        self.open("/admin.cgi?cmd=item&dn=%s&utoken=%s" % (urllib.parse.quote(dn), urllib.parse.quote(self.token())))
        self.navigate(b.find_element(By.LINK_TEXT, "Modify"))
        # A binary value is offered as a file, what only the server writes as text.
        self.assertEqual(b.find_element(By.CSS_SELECTOR, "input[name='rec_jpegPhoto:1']").get_attribute("type"), "file")
        self.assertEqual(b.find_elements(By.CSS_SELECTOR, "input[name^='rec_createTimestamp']"), [])
        sn = b.find_element(By.CSS_SELECTOR, "input[name='rec_sn:1']")
        sn.clear()
        sn.send_keys("After")
        self.shot("modify")
        self.navigate(b.find_element(By.CSS_SELECTOR, "form.grid button[type=submit]"))
        self.assertIn(dn, b.find_element(By.ID, "entry-dn").text)
        stored = self.ldapsearch(dn)[dn]
        self.assertEqual(stored["sn"], [b"After"])
        self.assertEqual(sorted(stored["mail"]), [b"one@x.test", b"two@x.test"])
        self.assertEqual(stored["jpegPhoto"], [JPEG])

        self.navigate(b.find_element(By.LINK_TEXT, "Rename"))
        new_rdn = b.find_element(By.ID, "newrdn")
        new_rdn.clear()
        new_rdn.send_keys("cn=photo2")
        self.navigate(b.find_element(By.CSS_SELECTOR, "form.grid button[type=submit]"))
        renamed = "cn=photo2," + PEOPLE
        self.assertIn(renamed, b.find_element(By.ID, "entry-dn").text)
        self.assertEqual(self.ldapsearch(dn), {})
        self.assertEqual(self.ldapsearch(renamed)[renamed]["jpegPhoto"], [JPEG])

        self.open("/admin.cgi?cmd=search&dn=%s&utoken=%s" % (BASE, urllib.parse.quote(self.token())))
        b.find_element(By.ID, "value_1").send_keys("photo2")
        self.navigate(b.find_element(By.CSS_SELECTOR, "form.grid button[type=submit]"))
        self.assertIn(renamed, b.find_element(By.ID, "results").text)

        self.navigate(b.find_element(By.LINK_TEXT, renamed))
        old = b.find_element(By.TAG_NAME, "html")
        b.find_element(By.CSS_SELECTOR, "button.danger").click()
        b.switch_to.alert.accept()
        WebDriverWait(b, 15).until(page_replaced(old))
        self.assertIn("has been successfully removed", b.page_source)
        self.assertEqual(self.ldapsearch(renamed), {})
        self.assertEqual(self.console_errors(), [])

    def test_a_search_only_user(self):
        b = self.browser
        self.log_in("reader", "readpw", cgi="/user.cgi")
        self.assertIn("'reader' has been logged in", b.page_source)
        dn = "cn=bob," + PEOPLE
        self.open("/user.cgi?cmd=item&dn=%s&utoken=%s" % (urllib.parse.quote(dn), urllib.parse.quote(self.token())))
        rows = {row.find_element(By.TAG_NAME, "th").text: row.find_element(By.TAG_NAME, "td").text
                for row in b.find_elements(By.CSS_SELECTOR, "table.attrs tr")}
        self.assertEqual(rows["userPassword"], "access denied")
        self.assertEqual(rows["sn"], "Doe")
        self.assertEqual(b.find_elements(By.CSS_SELECTOR, "button.danger"), [], "no delete button without the right")
        self.shot("item_reader")
        # The request the page does not offer is refused all the same.
        old = b.find_element(By.TAG_NAME, "html")
        b.execute_script("""
            const form = document.createElement("form");
            form.method = "post";
            form.action = "/user.cgi";
            for (const [name, value] of [["cmd", "do_delete"], ["dn", arguments[0]], ["utoken", arguments[1]]]) {
              const field = document.createElement("input");
              field.type = "hidden"; field.name = name; field.value = value;
              form.appendChild(field);
            }
            document.body.appendChild(form);
            form.submit();""", dn, self.token())
        WebDriverWait(b, 15).until(page_replaced(old))
        self.assertIn("(error=50)", b.find_element(By.CSS_SELECTOR, "p.error").text)
        self.shot("delete_refused")
        self.assertIn(dn, self.ldapsearch(dn))

    def test_markup_in_a_request_path_never_runs(self):
        self.open("/%3Cscript%3Ewindow.__x=1%3C/script%3E.htm")
        self.assert_no_script_ran()
        self.assertNotIn("<script>window", self.browser.page_source)
        self.open("/user.cgi?cmd=show&page=%3Cscript%3Ewindow.__x=1%3C/script%3E/../x")
        self.assertIn("Invalid Page: <script>window.__x=1</script>/../x",
                      self.browser.find_element(By.CSS_SELECTOR, "p.error").text)
        self.assert_no_script_ran()

    def test_upload_of_5000_entries(self):
        b = self.browser
        with tempfile.NamedTemporaryFile(suffix=".ldif", dir=self.work.path, delete=False) as ldif:
            ldif.write(people_ldif(4999, ou="bulk"))
        self.log_in("root", "rootpw")
        self.open("/admin.cgi?cmd=new_suck&utoken=%s" % urllib.parse.quote(self.token()))
        b.find_element(By.ID, "ldif_file").send_keys(ldif.name)
        self.shot("import_form")
        self.navigate(b.find_element(By.ID, "start_ldif"))
        self.shot("import_progress")
        self.assertIn("Import status", b.page_source)
        self.assertTrue(b.find_elements(By.ID, "feed-progress"), b.page_source)
        self.assertRegex(b.find_element(By.ID, "count-added").text, r"^\d+$")
        if "Import running" in b.page_source:
            # One feed at a time: a second upload now is refused and leaves no file.
            _, _, refused = Web(self.work.ports["http"]).request(
                "/admin.cgi", {"cmd": "do_ldif", "utoken": self.token()}, files={"ldif_file": ("second.ldif", b"")})
            self.assertIn("Sorry a sucking feed or Importing LDIF file is already operational", refused)
        # The page refreshes itself until the feed has finished.
        WebDriverWait(b, 120).until(lambda driver: "Import finished." in driver.page_source)
        counts = {name: b.find_element(By.ID, "count-" + name).text for name in ("added", "failed", "skipped")}
        self.assertEqual(counts, {"added": "5000", "failed": "0", "skipped": "0"})
        self.assertIn("5000 Records added", b.find_element(By.ID, "feed-log").text)
        self.shot("import_done")
        self.assertEqual(len(self.ldapsearch("ou=bulk," + BASE, "one")), 4999)
        self.assertEqual(self.console_errors(), [])

    def test_advanced_pages(self):
        b = self.browser
        self.open("/admin.cgi?cmd=login")
        b.find_element(By.ID, "user").send_keys("root")
        b.find_element(By.ID, "pass").send_keys("rootpw")
        b.find_element(By.ID, "tpl_adv").click()
        self.navigate(b.find_element(By.CSS_SELECTOR, "button[type=submit]"))
        self.assertTrue(self.token().endswith(":1"))
        self.open("/admin.cgi?cmd=list&tree_start=%s&utoken=%s" % (BASE, urllib.parse.quote(self.token())))
        self.assertIn("advanced", b.find_element(By.TAG_NAME, "h1").text)
        images = b.find_elements(By.CSS_SELECTOR, "ul.tree img")
        self.assertTrue(images)
        self.assertTrue(all(b.execute_script("return arguments[0].naturalWidth", image) > 0 for image in images))
        self.shot("tree_advanced")
        self.navigate(b.find_element(By.LINK_TEXT, "cn=ann"))
        self.assertIn("cn=ann," + PEOPLE, b.find_element(By.ID, "entry-dn").text)
        self.assert_no_script_ran()
        self.shot("item_advanced")
        self.open("/admin.cgi?cmd=create&parent_dn=%s&structure=inetOrgPerson&utoken=%s"
                  % (urllib.parse.quote(PEOPLE), urllib.parse.quote(self.token())))
        self.assertIn("Schema of inetOrgPerson", b.page_source)
        self.shot("create_advanced")
        self.assertEqual(self.console_errors(), [])

    def test_manual_link_of_a_failed_login(self):
        b = self.browser
        self.log_in("root", "wrong")
        # The link opens a new window; follow it here.
        b.get(b.find_element(By.CSS_SELECTOR, "p.error a").get_attribute("href"))
        self.assertEqual(b.title, "Manual - Kestrune")
        self.assertTrue(b.find_elements(By.ID, "user-dat"))
        self.assertEqual(self.console_errors(), [])

    def test_pages_in_a_browser(self):
        b = self.browser
        self.open("/admin.cgi")
        self.shot("login")
        self.log_in("root", "wrong")
        self.assertIn("Invalid Username/password", b.page_source)
        self.shot("login_failed")
        self.log_in("root", "rootpw")
        self.assertIn("'root' has been logged in", b.page_source)
        self.shot("main")
        token = b.find_element(By.CSS_SELECTOR, "a.brand").get_attribute("href").split("utoken=")[1]

        # Every link of the main page answers 200 with a page, keeping the token.
        links = {a.get_attribute("href") for a in b.find_elements(By.CSS_SELECTOR, "a[href]")}
        for link in sorted(links):
            if not link.startswith(self.base) or "cmd=login" in link:
                continue
            self.assertIn("utoken=", link)
            with urllib.request.urlopen(link, timeout=10) as reply:
                self.assertEqual(reply.status, 200, link)
                text = reply.read().decode()
            self.assertNotIn('class="error"', text, link)
        self.assertEqual(self.console_errors(), [])

        self.open("/admin.cgi?cmd=list&tree_start=%s&tree_span_limit=2&utoken=%s" % (BASE, token))
        self.assertIn("more...", b.page_source)
        self.assert_no_script_ran()
        self.shot("tree")

        self.navigate(b.find_element(By.LINK_TEXT, "cn=ann"))
        self.assertIn("cn=ann," + PEOPLE, b.find_element(By.ID, "entry-dn").text)
        self.assertIn(XSS, b.find_element(By.TAG_NAME, "table").text)
        self.assert_no_script_ran()
        self.shot("item")
        b.set_window_size(390, 844)
        self.shot("item_phone")
        b.set_window_size(1280, 900)

        # Create from the schema's required fields.
        self.open("/admin.cgi?cmd=create&parent_dn=%s&utoken=%s" % (PEOPLE, token))
        b.find_element(By.ID, "schema").send_keys("person")
        self.navigate(b.find_element(By.CSS_SELECTOR, "button[value=add_schema]"))
        b.find_element(By.ID, "dn").send_keys("cn=webuser")
        for field in b.find_elements(By.CSS_SELECTOR, "input[required]"):
            name = field.get_attribute("name")
            if name.startswith("rec_cn:"):
                field.send_keys("webuser")
            elif name.startswith("rec_sn:"):
                field.send_keys("Browser")
        self.shot("create")
        self.navigate(b.find_element(By.CSS_SELECTOR, "button[value=do_create]"))
        self.assertIn("cn=webuser," + PEOPLE, b.find_element(By.ID, "entry-dn").text, b.page_source)
        self.assertEqual(self.ldap.search_s("cn=webuser," + PEOPLE, ldap.SCOPE_BASE)[0][1]["sn"], [b"Browser"])

        self.open("/admin.cgi?cmd=search&dn=%s&utoken=%s" % (BASE, token))
        b.find_element(By.ID, "value_1").send_keys("webu")
        self.navigate(b.find_element(By.CSS_SELECTOR, "form.grid button[type=submit]"))
        self.assertIn("cn=webuser," + PEOPLE, b.find_element(By.ID, "results").text)
        self.shot("search")
        self.open("/admin.cgi?cmd=do_search&dn=%s&label_1=description&value_1=onerror&utoken=%s" % (BASE, token))
        self.assert_no_script_ran()

        self.open("/admin.cgi?cmd=list&tree_start=%s&utoken=%s" % (BASE, token.replace("@", "@F", 1)))
        self.assertIn("utoken timed out - please login again", b.page_source)
        self.shot("error")
        self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    unittest.main()
