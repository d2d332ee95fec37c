"""The web server end to end with curl and raw sockets: static files with
their types and cache headers, the two kinds of missing files, "..", a
201-character path, keep-alive with several requests on one connection
(a POST body followed by a pipelined GET), URL-encoded and multipart POST
with an upload, HEAD, PUT, chunked and oversize requests."""

import os
import socket
import subprocess
import unittest

from kestrune_harness import KestruneTestCase, LISTENING


def curl(*args):
    result = subprocess.run(["curl", "-s", "-S", "--max-time", "10"] + list(args),
                            capture_output=True, timeout=30)
    return result


def split_reply(data):
    """(status line, headers dict, body, rest) of the first reply in data."""
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers[name.lower()] = value
    length = int(headers.get("content-length", "0"))
    return lines[0], headers, rest[:length], rest[length:]


class HttpTest(KestruneTestCase):
    @classmethod
    def setUpClass(cls):
        from kestrune_harness import WorkArea, Server
        cls.work = WorkArea(modules=[("ldap", "3600 10 LDAP"), ("http", "3600 20 Web")])
        cls.addClassCleanup(cls.work.remove)
        html = cls.work.file("html")
        os.makedirs(os.path.join(html, "rbimg"), exist_ok=True)
        os.makedirs(os.path.join(html, "a"), exist_ok=True)
        with open(os.path.join(html, "style.css"), "w") as f:
            f.write("body { color: red }\n")
        with open(os.path.join(html, "rbimg", "tree.gif"), "wb") as f:
            f.write(b"GIF89a-tree")
        with open(os.path.join(html, "a", "b.htm"), "w") as f:
            f.write("page a/b of ||product||\n")
        cls.server = Server(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.base = "http://127.0.0.1:%d" % cls.work.ports["http"]

    def get(self, path, *args):
        result = curl("-i", "--path-as-is", *args, self.base + path)
        self.assertEqual(result.returncode, 0, result.stderr)
        return split_reply(result.stdout)

    def raw(self, data, half_close=True):
        """Everything the server sends for `data` until it closes; with
        half_close the client ends its side first (keep-alive: the server
        closes once it has answered everything)."""
        with socket.create_connection(("127.0.0.1", self.work.ports["http"]), timeout=10) as s:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)

    def test_static_files_types_and_cache_headers(self):
        cases = [
            ("/", "text/html", b"<h1>Kestrune v2.0e</h1>", None),
            ("/style.css", "text/css", b"color: red", None),
            ("/rbimg/-cached-kestrune20e1/tree.gif", "image/gif", b"GIF89a-tree", "max-age=315360000"),
            ("/missing.gif", "image/gif", b"GIF89", None),
        ]
        for path, kind, part, cache in cases:
            status, headers, body, _ = self.get(path)
            self.assertEqual(status, "HTTP/1.1 200 OK", path)
            self.assertEqual(headers["content-type"], kind, path)
            self.assertIn(part, body, path)
            self.assertEqual(headers.get("cache-control"), cache, path)
            self.assertEqual(int(headers["content-length"]), len(body))
            self.assertNotIn("date", headers)

    def test_missing_files_dot_dot_and_long_paths(self):
        status, headers, body, _ = self.get("/nothere.css")
        self.assertEqual((status, headers["content-type"]), ("HTTP/1.1 200 OK", "text/html"))
        self.assertIn(b"<h1>Kestrune v2.0e</h1>", body)  # the index page
        status, headers, body, _ = self.get("/nothere/pic.png")
        self.assertEqual(headers["content-type"], "image/gif")
        with open(self.work.file("html", "missing.gif"), "rb") as f:
            self.assertEqual(body, f.read())
        _, _, body, _ = self.get("/a/../b.htm")
        self.assertEqual(body, b"page a/b of Kestrune\n")
        # ".." never climbs out of html_path: kestrune.ini sits right above it.
        _, _, body, _ = self.get("/../kestrune.ini")
        self.assertNotIn(b"module", body)
        _, _, body, _ = self.get("/" + "a" * 200)  # 201 characters: the root page
        self.assertIn(b"<h1>Kestrune v2.0e</h1>", body)

    def test_keep_alive_with_pipelined_post_body(self):
        body = b"cmd=test&name=kept"
        data = (b"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"
                b"POST /user.cgi HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (len(body), body) +
                b"GET /missing.gif HTTP/1.1\r\n\r\n"
                b"HEAD / HTTP/1.1\r\n\r\n"
                b"GET /style.css HTTP/1.0\r\n\r\n")
        rest = self.raw(data)
        status, headers, css, rest = split_reply(rest)
        self.assertEqual(headers["content-type"], "text/css")
        status, _, page, rest = split_reply(rest)
        self.assertIn(b"name=[kept]", page)
        status, headers, gif, rest = split_reply(rest)
        self.assertEqual(headers["content-type"], "image/gif")
        head, _, rest = rest.partition(b"\r\n\r\n")  # HEAD: headers only
        self.assertTrue(head.startswith(b"HTTP/1.1 501 Not Implemented"), head)
        self.assertIn(b"Content-Length: ", head)
        status, _, css2, rest = split_reply(rest)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(css2, css)
        self.assertEqual(rest, b"")

    def test_post_url_encoded_and_multipart_upload(self):
        result = curl("-d", "cmd=test&name=a+b%26c&text=x", self.base + "/x/User.CGI")
        self.assertIn(b"name=[a b&amp;c]", result.stdout)
        self.assertIn(b"text=[x]", result.stdout)
        upload = self.work.file("upload.ldif")
        with open(upload, "w") as f:
            f.write("dn: cn=up\ncn: up\n")
        result = curl("-F", "cmd=test", "-F", "text=two\nlines  ", "-F", "name=100%25",
                      "-F", "upload=@%s;type=text/plain" % upload, self.base + "/user.cgi")
        self.assertIn(b"text=[two\nlines]", result.stdout)
        self.assertIn(b"name=[100%]", result.stdout)
        self.assertIn(b"upload=[attached]", result.stdout)
        # The upload's temporary file went with the request.
        self.assertEqual([n for n in os.listdir(self.work.file("tmp")) if n.startswith("input_")], [])
        # A user command through the administrator name before any login.
        result = curl(self.base + "/Admin.CGI?cmd=test")
        self.assertIn(b"Sorry you do not have access to run this command", result.stdout)

    def test_head_put_chunked_and_oversize(self):
        result = curl("-I", self.base + "/")
        self.assertTrue(result.stdout.startswith(b"HTTP/1.1 501 Not Implemented"), result.stdout)
        status, headers, body, _ = self.get("/index.htm", "-X", "PUT", "-0", "-d", "x")
        self.assertEqual(status, "HTTP/1.0 501 Not Implemented")
        self.assertIn(b"501 - Not Implemented", body)  # the error page, expanded
        self.assertNotIn(b"||", body)
        cases = [
            (b"POST /user.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ncmd=\r\n0\r\n\r\n",
             b"HTTP/1.1 411 Length Required"),
            (b"POST /user.cgi HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", b"HTTP/1.1 413 "),
            (b"POST /user.cgi HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
             b"Content-Length: 999999999\r\n\r\n", b"HTTP/1.1 413 "),
            (b"GET / HTTP/1.1\r\n" + b"X-Filler: " + b"f" * 70000 + b"\r\n\r\n", b"HTTP/1.1 413 "),
        ]
        for request, status in cases:
            # The server answers and closes without waiting for a body.
            reply = self.raw(request + b"GET / HTTP/1.1\r\n\r\n", half_close=False)
            self.assertTrue(reply.startswith(status), reply[:80])
            self.assertEqual(reply.count(b"HTTP/1."), 1, reply[:200])
        # The server still serves.
        self.assertEqual(self.get("/style.css")[0], "HTTP/1.1 200 OK")


if __name__ == "__main__":
    unittest.main()
