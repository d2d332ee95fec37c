"""A burst of saves of the settings pages while the server is killed with
SIGKILL: the settings file is afterwards either the old or the new one,
never a mixture or a cut copy, and the server starts from it again."""

import random
import threading
import time
import unittest
import urllib.error

from kestrune_harness import KestruneTestCase, Server
from test_web_admin import Web, web_work


# Two values of a setting the server does not read at start-up; the long
# one makes the file large enough that a cut copy would show.
SHORT_AND_LONG = ("/img/", "/img/" + "x" * 60000 + "/")


class KillDuringSavesTest(KestruneTestCase):
    ROUNDS = 3

    def save(self, web, token, value):
        try:
            status, _, page = web.request("/admin.cgi", {"cmd": "http_save", "utoken": token, "http_img": value})
            return status == 200 and "Saved to kestrune.ini" in page
        except (OSError, urllib.error.URLError):
            return False  # the server died under the request

    def test_kill_during_a_burst_of_saves_leaves_a_whole_file(self):
        work = web_work()
        self.addCleanup(work.remove)
        ini = work.file("kestrune.ini")
        for _ in range(self.ROUNDS):
            server = Server(work)
            self.addCleanup(server.stop)
            server.start()
            web = Web(work.ports["http"])
            self.assertTrue(server.wait_for_port(work.ports["http"]))
            token, page = web.login("root", "rootpw")
            self.assertIsNotNone(token, page)
            # The two files the burst alternates between.
            wholes = set()
            for value in SHORT_AND_LONG:
                self.save(web, token, value)
                with open(ini, "rb") as f:
                    wholes.add(f.read())
            self.assertEqual(len(wholes), 2)
            stop = threading.Event()

            saved = []

            def burst(n):
                i = n
                while not stop.is_set():
                    if self.save(web, token, SHORT_AND_LONG[i % 2]):
                        saved.append(i)
                    i += 1

            threads = [threading.Thread(target=burst, args=(n,)) for n in range(4)]
            for thread in threads:
                thread.start()
            # Kill once saves are under way, at a moment no test chooses.
            deadline = time.monotonic() + 20
            while len(saved) < 5 and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertGreaterEqual(len(saved), 5)
            time.sleep(random.uniform(0, 0.3))
            server.process.kill()
            server.process.wait()
            stop.set()
            for thread in threads:
                thread.join(10)
            with open(ini, "rb") as f:
                self.assertIn(f.read(), wholes)
            server.stop()


if __name__ == "__main__":
    unittest.main()
