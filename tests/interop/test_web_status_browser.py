"""The status pages in a real browser (Debian's headless Chromium): the
modules and the browser's own connection, closing another connection from
the page, threads, the sixteen named locks, bins, the log with a logged
<script> path shown as text, sorting a table by a column, reload (the page
notices the server is back and login works again) and shutdown (the server
ends and its pid file is gone). Writes screenshots into the build folder."""

import os
import re
import time
import unittest
import urllib.parse
import urllib.request

import ldap

from kestrune_harness import KestruneTestCase, process_running
from web_harness import (BASE, HAVE_BROWSER, SHOTS, brand_token, log_in_with_form, needs_browser, next_page,
                         start_browser, web_work)

if HAVE_BROWSER:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait


@needs_browser
class StatusBrowserTest(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_class_server(web_work(backup_ldif_file="backups", backup_grace_seconds="0"))
        cls.base = "http://127.0.0.1:%d" % cls.work.ports["http"]
        cls.ldap_url = "ldap://127.0.0.1:%d" % cls.work.ports["ldap"]
        start_browser(cls)
        cls.token = cls.log_in()

    @classmethod
    def log_in(cls):
        log_in_with_form(cls.browser, cls.base + "/admin.cgi", "root", "rootpw")
        return urllib.parse.unquote(brand_token(cls.browser))

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def open(self, cmd, **fields):
        fields.update({"cmd": cmd, "utoken": self.token})
        self.browser.get(self.base + "/admin.cgi?" + urllib.parse.urlencode(fields))

    def click_and_wait(self, element):
        next_page(self.browser, element, timeout=20)

    def column(self, table, index):
        return [row.find_elements(By.TAG_NAME, "td")[index].text
                for row in self.browser.find_elements(By.CSS_SELECTOR, "table#%s tbody tr" % table)]

    def test_1_status_modules_and_own_connection(self):
        self.open("status")
        self.assertEqual(sorted(self.column("modules", 0)), ["http", "ldap"])
        # The browser's own connection is listed and marked, without a button
        # that would close the page's own connection.
        own = self.browser.find_elements(By.CSS_SELECTOR, "#connections tr[data-type=http] [data-own=true]")
        self.assertEqual(len(own), 1)
        row = own[0].find_element(By.XPATH, "./ancestor::tr")
        self.assertEqual(row.find_elements(By.TAG_NAME, "button"), [])
        self.assertEqual(row.find_elements(By.TAG_NAME, "td")[2].text, "127.0.0.1")
        self.shot("status")

    def test_2_close_another_connection(self):
        conn = ldap.initialize(self.ldap_url)
        conn.simple_bind_s("root", "rootpw")
        self.open("status")
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#connections tr[data-type=ldap]")
        self.assertEqual(len(rows), 1)
        tid = rows[0].get_attribute("data-tid")
        self.click_and_wait(rows[0].find_element(By.TAG_NAME, "button"))
        self.assertIn("Thread ID (%s) has been shutdown" % tid, self.browser.find_element(By.CLASS_NAME, "msg").text)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#connections tr[data-type=ldap]"), [])
        with self.assertRaises(ldap.SERVER_DOWN):
            conn.search_s(BASE, ldap.SCOPE_BASE)
        self.shot("status_closed")

    def test_3_threads_locks_memory(self):
        self.open("threads")
        self.assertIn("Data Management Thread", self.column("threads", 1))
        self.shot("threads")
        self.open("mutex")
        names = self.column("named-locks", 1)
        self.assertEqual(len(names), 16)
        self.assertEqual(names[2], "LDAP_THREAD_LIST")
        # Sorting by name puts the rows in alphabetical order, twice reversed.
        heading = self.browser.find_elements(By.CSS_SELECTOR, "table#named-locks thead th")[1]
        heading.click()
        self.assertEqual(self.column("named-locks", 1), sorted(names))
        heading.click()
        self.assertEqual(self.column("named-locks", 1), sorted(names, reverse=True))
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "#slots span")), 2000)
        self.shot("locks")
        self.open("memory")
        bins = self.column("bins", 0)
        self.assertGreater(len(bins), 0)
        self.assertEqual(bins[0], "0000")
        self.assertEqual(self.browser.find_element(By.ID, "bank_num_bins").text, str(len(bins)))
        self.shot("memory")

    def test_3_backup_made_and_deleted_from_the_page(self):
        self.open("backup")
        self.click_and_wait(self.browser.find_element(By.CSS_SELECTOR, "form input[value=backup_now] ~ button"))
        self.assertIn("Backup made", self.browser.find_element(By.CLASS_NAME, "msg").text)
        (name,) = os.listdir(self.work.file("backups"))
        rows = [row.text for row in self.browser.find_elements(By.CSS_SELECTOR, "tr") if name in row.text]
        self.assertEqual(len(rows), 1)
        self.assertIn("complete", rows[0])
        self.shot("backup")
        delete = self.browser.find_element(By.CSS_SELECTOR, "form input[value=backup_delete] ~ button")
        self.browser.execute_script("window.confirm = function() { return true; }")
        self.click_and_wait(delete)
        self.assertEqual(os.listdir(self.work.file("backups")), [])

    def test_4_log_shows_markup_as_text(self):
        path = "/<script>window.__logged(1)</script>.htm"
        try:
            urllib.request.urlopen(self.base + urllib.parse.quote(path, safe="/<>()"), timeout=10).read()
        except urllib.error.HTTPError:
            pass
        # The main thread writes queued log lines about once a second.
        deadline = time.monotonic() + 15
        while "window.__logged" not in self.work.log_text() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.open("log")
        text = self.browser.find_element(By.ID, "log").text
        # Logged as the server turned the path ("/" to "\\"), shown as text.
        self.assertIn("<script>window.__logged(1)<\\script>.htm", text)
        self.assertIn("Command {", text)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#log script"), [])
        self.assertNotIn("<script>window.__logged", self.browser.page_source)
        self.shot("log")

    def test_5_reload_comes_back(self):
        pid = self.server.process.pid
        self.open("status")
        self.click_and_wait(self.browser.find_element(By.ID, "reload"))
        before = int(self.browser.find_element(By.ID, "server-state").get_attribute("data-started"))
        self.assertGreater(before, 0)
        WebDriverWait(self.browser, 40).until(
            expected_conditions.text_to_be_present_in_element((By.ID, "server-state"), "The server is back"))
        self.shot("reload")
        self.assertEqual(self.server.process.pid, pid)
        # A new run: its modules were set up again after the reload.
        request = urllib.request.Request(self.base + "/metrics", headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(request, timeout=10) as reply:
            starts = re.findall(r"^kestrune_module_start_time_seconds\{[^}]*\} (\d+)$", reply.read().decode(), re.M)
        self.assertEqual(len(starts), 2)
        self.assertGreaterEqual(min(int(s) for s in starts), before)
        self.assertIsNone(self.server.process.poll())
        self.token = type(self).token = self.log_in()
        self.open("status")
        self.assertEqual(sorted(self.column("modules", 0)), ["http", "ldap"])

    def test_6_shutdown_ends_the_server(self):
        pid_file = self.work.file("kestrune.pid")
        self.assertTrue(os.path.exists(pid_file))
        self.open("status")
        self.browser.find_element(By.ID, "shutdown").click()
        self.browser.switch_to.alert.accept()
        WebDriverWait(self.browser, 20).until(
            expected_conditions.text_to_be_present_in_element((By.ID, "server-state"), "The server has stopped"))
        self.shot("shutdown")
        self.assertEqual(self.server.process.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(pid_file))


if __name__ == "__main__":
    unittest.main()
