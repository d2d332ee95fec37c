"""The web pages in a real browser (Debian's headless Chromium): log in with
a bad and a good password, crawl the links of the main page, browse the tree
with a small span, view an entry, create one from the schema's required
fields, search for it, and check that markup in values never runs. Writes
screenshots of each page into the build folder."""

import os
import shutil
import unittest
import urllib.request

import ldap
import ldap.modlist

from kestrune_harness import KestruneTestCase, Server
from test_web_admin import BASE, PEOPLE, XSS, web_work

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
        cls.work = web_work()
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
                {"objectClass": [b"person"], "cn": [name.encode()], "sn": [b"Doe"], "description": [XSS.encode()]}))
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

    def log_in(self, user, password):
        self.open("/admin.cgi")
        self.browser.find_element(By.ID, "user").send_keys(user)
        self.browser.find_element(By.ID, "pass").send_keys(password)
        self.navigate(self.browser.find_element(By.CSS_SELECTOR, "button[type=submit]"))

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]

    def assert_no_script_ran(self):
        self.assertIsNone(self.browser.execute_script("return window.__x"))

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
