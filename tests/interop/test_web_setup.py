"""The setup pages in a real browser (Debian's headless Chromium): each page
saves and the settings file then holds the expected lines; the raw editors
saved unchanged give identical bytes plus a .bak; a value with a line break
is refused; a user is added, logs in, gets other rights and is deleted, and
no password ever reaches a page. Writes screenshots of each page into the
build folder."""

import os
import re
import unittest

from kestrune_harness import KestruneTestCase, Server, free_port
from test_web_admin import Web, web_work
from test_web_browser import CHROMIUM, DRIVER, HAVE_BROWSER, SHOTS, page_replaced

if HAVE_BROWSER:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    with open(path, newline="") as f:
        return f.read()


@unittest.skipUnless(HAVE_BROWSER, "chromium, chromium-driver and python3-selenium are TEST_PACKAGES")
class SetupPagesInABrowser(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = web_work(admin_password="adminpw")
        cls.addClassCleanup(cls.work.remove)
        cls.server = Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.base = "http://127.0.0.1:%d" % cls.work.ports["http"]
        cls.ini = cls.work.file("kestrune.ini")
        cls.users = cls.work.file("user.dat")
        os.makedirs(SHOTS, exist_ok=True)
        options = Options()
        options.binary_location = CHROMIUM
        for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1280,1000", "--user-data-dir=" + cls.work.file("chromium")]:
            options.add_argument(argument)
        cls.browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        cls.addClassCleanup(cls.browser.quit)
        cls.browser.set_page_load_timeout(20)
        cls.log_in_as("/admin.cgi", "root", "rootpw")
        cls.token = cls.browser.find_element(By.CSS_SELECTOR, "a.brand").get_attribute("href").split("utoken=")[1]

    @classmethod
    def navigate(cls, element):
        old = cls.browser.find_element(By.TAG_NAME, "html")
        element.click()
        WebDriverWait(cls.browser, 15).until(page_replaced(old))
        WebDriverWait(cls.browser, 15).until(
            lambda driver: driver.execute_script("return document.readyState") == "complete")

    @classmethod
    def log_in_as(cls, cgi, user, password):
        cls.browser.get(cls.base + cgi + "?cmd=login")
        cls.browser.find_element(By.ID, "user").send_keys(user)
        cls.browser.find_element(By.ID, "pass").send_keys(password)
        cls.navigate(cls.browser.find_element(By.CSS_SELECTOR, "button[type=submit]"))

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(SHOTS, "setup_" + name + ".png"))

    def open(self, cmd, extra=""):
        self.browser.get("%s/admin.cgi?cmd=%s%s&utoken=%s" % (self.base, cmd, extra, self.token))
        self.assertNotIn('class="error"', self.browser.page_source, cmd)

    def fill(self, locator, value):
        field = self.browser.find_element(*locator)
        field.clear()
        field.send_keys(value)

    def save(self, button_id="save"):
        self.navigate(self.browser.find_element(By.ID, button_id))

    def message(self):
        found = self.browser.find_elements(By.CSS_SELECTOR, "p.msg, p.error")
        return found[0].text if found else ""

    def ini_text(self):
        return read_text(self.ini)

    def test_each_settings_page_saves_its_lines(self):
        web_port = self.work.ports["http"]
        pages = [
            ("directories", {"log_path": "./log/"}, ["log_path ./log/\r\n"]),
            ("http", {"http_img": "/img/", "http_user_cgi": "user.cgi"}, ["img /img/\r\n", "user_cgi user.cgi\r\n"]),
            ("database", {"db_memory_bins": "250", "db_bin_timeout": "900"},
             ["num_memory_bins 250\r\n", "bin_timeout 900\r\n"]),
            ("basedn", {"basedn_1": "dc=other", "basedn_default": "dc=example,dc=com"},
             ["base_dn dc=example,dc=com\r\nbase_dn dc=other\r\n", "default_dn dc=example,dc=com\r\n"]),
            ("referrals", {"ref_dn_0": "ou=remote,dc=example,dc=com", "ref_referral_0": "ldap://other.example/"},
             ["referral ldap://other.example/ ou=remote,dc=example,dc=com\r\n"]),
            ("modules", {"[aria-label='Time-out of Web']": "1800"},
             ["module http 127.0.0.1 %d 1800 20 Web\r\n" % web_port]),
            ("security", {"sec_allow_ip": "127.0.0.1", "sec_Web_ip_connection": "7"},
             ["allow_ip 127.0.0.1\r\n", "max_ip_connection Web 7\r\n"]),
        ]
        for cmd, fields, lines in pages:
            with self.subTest(page=cmd):
                self.open(cmd)
                for name, value in fields.items():
                    locator = (By.CSS_SELECTOR, name) if name.startswith("[") else (By.ID, name)
                    self.fill(locator, value)
                self.save()
                self.assertIn("Saved to kestrune.ini", self.message())
                text = self.ini_text()
                for line in lines:
                    self.assertIn(line, text)
                # The page shows the file as written.
                for name, value in fields.items():
                    locator = (By.CSS_SELECTOR, name) if name.startswith("[") else (By.ID, name)
                    self.assertEqual(self.browser.find_element(*locator).get_attribute("value"), value)
                if cmd in ("modules", "security"):
                    self.assertTrue(self.browser.find_element(By.ID, "reload").is_displayed())
                else:
                    self.assertEqual(self.browser.find_elements(By.ID, "reload"), [])
                self.shot(cmd)

    def test_modules_added_and_removed_and_a_module_without_port_refused(self):
        port = free_port()
        self.open("modules")
        self.fill((By.ID, "mod_id"), "Extra")
        Select(self.browser.find_element(By.ID, "mod_type")).select_by_visible_text("ldap")
        self.fill((By.ID, "mod_port"), str(port))
        self.save("add")
        line = "module ldap 127.0.0.1 %d 3600 50 Extra\r\n" % port
        text = self.ini_text()
        self.assertIn(line, text)
        self.assertLess(text.index(line), text.index("module ldap 127.0.0.1 %d" % self.work.ports["ldap"]))
        self.assertIn("Extra", self.browser.page_source)
        self.shot("modules_added")

        before = read_bytes(self.ini)
        self.fill((By.CSS_SELECTOR, "[aria-label='Port of Extra']"), "")
        self.save()
        self.assertIn("needs a port", self.message())
        self.assertEqual(read_bytes(self.ini), before)

        self.open("modules")
        self.fill((By.ID, "del_mod_id"), "extra")
        self.save("remove")
        self.assertNotIn("Extra", self.ini_text())

    def test_raw_editors_save_identical_bytes_and_keep_a_backup(self):
        for page_field, path, backup in [("save_ini", self.ini, self.work.file("kestrune.bak")),
                                         ("save_user", self.users, self.work.file("user.bak"))]:
            with self.subTest(editor=page_field):
                self.open("setup_adv")
                source = self.browser.page_source
                self.assertIsNone(re.search(r"\{ssha\}[A-Za-z0-9+/]{8}", source, re.I))
                self.assertNotIn("adminpw", source)
                before = read_bytes(path)
                self.save(page_field)
                self.assertIn("saved", self.message())
                self.assertEqual(read_bytes(path), before)
                self.assertEqual(read_bytes(backup), before)
        self.shot("raw_editors")

    def test_a_value_with_a_line_break_is_refused(self):
        before = read_bytes(self.ini)
        self.open("directories")
        # A text input cannot hold a line break; a hidden one sends it as set.
        self.browser.execute_script(
            "var f = document.getElementById('workarea'); f.type = 'hidden';"
            "f.value = './\\nadmin_password injected';")
        self.save()
        self.assertIn("'workarea' may not hold a line break", self.message())
        self.assertEqual(read_bytes(self.ini), before)
        self.shot("refused")

    def test_setup_menu_says_what_is_not_configured_yet(self):
        self.open("setup")
        self.shot("menu")
        self.navigate(self.browser.find_element(By.XPATH, "//a[contains(@class,'card')][strong='Replication']"))
        self.assertIn("Replication is not configured yet", self.browser.find_element(By.TAG_NAME, "h1").text)

    def test_user_added_logs_in_gets_other_rights_and_is_deleted(self):
        b = self.browser
        self.open("users")
        self.fill((By.ID, "user_name"), "carl")
        self.fill((By.ID, "user_dn_0"), "*")
        b.find_element(By.ID, "user_search_0").click()
        self.save()
        self.assertIn("needs a password", self.message())
        self.assertNotIn("carl:", read_text(self.users))

        self.fill((By.ID, "user_name"), "carl")
        self.fill((By.ID, "user_pass"), "carlpw1")
        self.fill((By.ID, "user_dn_0"), "*")
        if not b.find_element(By.ID, "user_search_0").is_selected():
            b.find_element(By.ID, "user_search_0").click()
        self.save()
        self.assertIn("'carl' saved", self.message())
        users = read_text(self.users)
        self.assertRegex(users, r"(?m)^carl:\{ssha\}[^:]+:\*:,SEARCH\r?$")
        self.assertNotIn("carlpw1", users)
        self.shot("users")

        # The edit page of the user: its rights ticked, the password never there.
        self.navigate(b.find_element(By.LINK_TEXT, "carl"))
        self.assertTrue(b.find_element(By.ID, "user_search_0").is_selected())
        self.assertFalse(b.find_element(By.ID, "user_modify_0").is_selected())
        self.assertEqual(b.find_element(By.ID, "user_pass").get_attribute("value"), "")
        for secret in ("carlpw1", "{ssha}", "{SSHA}", "rootpw", "adminpw"):
            self.assertNotIn(secret, b.page_source)
        b.find_element(By.ID, "user_modify_0").click()
        self.save()
        self.assertRegex(read_text(self.users), r"(?m)^carl:\{ssha\}[^:]+:\*:,SEARCH,MODIFY\r?$")
        self.assertTrue(b.find_element(By.ID, "user_modify_0").is_selected())
        self.shot("user_edit")

        # The new user logs in (the user pages), then is deleted and cannot.
        self.log_in_as("/user.cgi", "carl", "carlpw1")
        self.assertIn("'carl' has been logged in", b.page_source)
        self.shot("user_logged_in")
        self.open("users", "&user_name=carl")
        self.navigate(b.find_element(By.ID, "delete"))
        self.assertIn("'carl' removed", self.message())
        self.assertNotIn("carl:", read_text(self.users))
        token, _ = Web(self.work.ports["http"]).login("carl", "carlpw1", "/user.cgi")
        self.assertIsNone(token)
        # The administrator's own login survives the users' reloads.
        self.open("users")
        self.assertIn("Logged in as root", b.page_source)


if __name__ == "__main__":
    unittest.main()
