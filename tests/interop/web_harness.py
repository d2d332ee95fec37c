"""What the web administration tests share: a work area with an LDAP and a
Web module, a page client without a browser (Web) and its root login, a
python-ldap connection to the server under test, headless Chromium from
Debian's packages with its form login, and a throwaway slapd to pull from."""

import html
import os
import re
import unittest
import urllib.error
import urllib.parse
import urllib.request

from kestrune_harness import WorkArea

BASE = "dc=example,dc=com"
USERS = ["root:rootpw:*:ALL,ADMIN,HIDDEN20", "reader:readpw:*:SEARCH"]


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


def web_as_root(work):
    """A page client of `work`'s Web module and root's token."""
    web = Web(work.ports["http"])
    token, _ = web.login("root", "rootpw")
    return web, token


def ldap_as(work, who="root", password="rootpw"):
    """A python-ldap connection to `work`'s LDAP module, bound as `who`."""
    import ldap  # only the tests that read the directory back need python-ldap

    conn = ldap.initialize("ldap://127.0.0.1:%d" % work.ports["ldap"])
    conn.simple_bind_s(who, password)
    return conn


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

needs_browser = unittest.skipUnless(HAVE_BROWSER, "chromium, chromium-driver and python3-selenium are TEST_PACKAGES")


def start_browser(test_class, window_size="1280,900", capabilities=None):
    """Class set-up: test_class.browser, a headless Chromium whose profile
    lives in test_class.work and which quits at class clean-up; the
    screenshot folder exists."""
    os.makedirs(SHOTS, exist_ok=True)
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=" + window_size, "--user-data-dir=" + test_class.work.file("chromium")]:
        options.add_argument(argument)
    for name, value in (capabilities or {}).items():
        options.set_capability(name, value)
    test_class.browser = webdriver.Chrome(service=Service(DRIVER), options=options)
    test_class.addClassCleanup(test_class.browser.quit)
    test_class.browser.set_page_load_timeout(20)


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


def next_page(browser, element, timeout=15, until_loaded=False):
    """Clicks a link or button and waits until the page it was on is gone
    (and, with `until_loaded`, until the next one has loaded)."""
    old = browser.find_element(By.TAG_NAME, "html")
    element.click()
    WebDriverWait(browser, timeout).until(page_replaced(old))
    if until_loaded:
        WebDriverWait(browser, timeout).until(
            lambda driver: driver.execute_script("return document.readyState") == "complete")


def log_in_with_form(browser, url, user, password, until_loaded=False):
    """Fills in and sends the login form that `url` shows."""
    browser.get(url)
    browser.find_element(By.ID, "user").send_keys(user)
    browser.find_element(By.ID, "pass").send_keys(password)
    next_page(browser, browser.find_element(By.CSS_SELECTOR, "button[type=submit]"), until_loaded=until_loaded)


def brand_token(browser):
    """The token in the link of the page's brand, as the page wrote it."""
    return browser.find_element(By.CSS_SELECTOR, "a.brand").get_attribute("href").split("utoken=")[1]


try:
    import slapd_harness
    NO_SLAPD = slapd_harness.available()
except ImportError as error:  # pragma: no cover - the harness is in this folder
    NO_SLAPD = str(error)


def slapd_source(test, suffix, password, **options):
    """A throwaway slapd for `suffix` (rootdn cn=admin,<suffix>), stopped at
    the test's clean-up, holding only its suffix entry; the slapd and a
    connection bound as its rootdn."""
    import ldap
    import ldap.modlist

    admin = "cn=admin," + suffix
    slapd = slapd_harness.Slapd(suffix, admin, password, **options)
    test.addCleanup(slapd.stop)
    slapd.start()
    remote = ldap.initialize(slapd.uri)
    remote.simple_bind_s(admin, password)
    dc = suffix.split(",")[0].split("=", 1)[1]
    remote.add_s(suffix, ldap.modlist.addModlist({"objectClass": [b"dcObject", b"organization"],
                                                  "dc": [dc.encode()], "o": [dc.capitalize().encode()]}))
    return slapd, remote
