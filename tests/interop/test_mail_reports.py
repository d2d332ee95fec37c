"""Mail reports end to end, received by a real SMTP server (aiosmtpd): the
start report of the LDAP set-up, and the crash report that the next start
sends after a fatal signal, with the main log attached (a 56-byte log
checked byte for byte as it travels: two base64 lines of 60 and 16
characters); the restore report, whose subject and lines carry the backup
folder's name: a name holding CR, "." and a header line neither adds a
header nor ends the mail early; over STARTTLS to a server whose certificate
the sender trusts, and never to one it does not."""

import base64
import email
import email.policy
import os
import re
import shutil
import signal
import ssl
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402
from test_backup import CONSOLE_PW, MODULES, SETTINGS, USERS, backup_now  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402


class Collect:
    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        self.tls.append(session.ssl is not None)
        return "250 OK"

    def __init__(self):
        self.messages = []
        self.tls = []


class MailTestCase(harness.KestruneTestCase):
    def start_smtp(self, **options):
        self.sink = Collect()
        self.port = harness.free_port()
        self.controller = Controller(self.sink, hostname="127.0.0.1", port=self.port, **options)
        self.controller.start()
        self.addCleanup(self.controller.stop)

    def wait_for(self, subject, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for _, _, content in self.sink.messages:
                message = email.message_from_bytes(content, policy=email.policy.default)
                if message["Subject"] == subject:
                    return message
            time.sleep(0.1)
        self.fail("no mail %r; got %r" % (subject, [m[2][:200] for m in self.sink.messages]))


class MailReportsTest(MailTestCase):
    def setUp(self):
        self.start_smtp()

    def test_start_report_and_crash_report_with_the_log(self):
        work = self.make_work(settings={"admin_email": "127.0.0.1:%d admin@example.com" % self.port,
                                        "base_dn": "dc=example,dc=com", "support_contact": "help@example.com"},
                              modules=[("ldap", "3600 10 LDAP")])
        server = harness.Server(work)
        self.addCleanup(server.stop)
        server.start()
        started = self.wait_for("Kestrune - Started")
        self.assertIn("LDAP port on Kestrune have been setup correctly.", started.get_content())
        sender, recipients, _ = self.sink.messages[0]
        self.assertEqual((sender, recipients), ("admin@example.com", ["admin@example.com"]))

        os.kill(server.process.pid, signal.SIGSEGV)
        server.process.wait(timeout=20)
        harness.forget_at_exit(server)
        self.assertTrue(os.path.exists(work.file("kestrune.pid.crash")))

        again = harness.Server(work)
        self.addCleanup(again.stop)
        again.start()
        crash = self.wait_for("Kestrune - Segmentation violation")
        parts = list(crash.iter_parts())
        self.assertEqual(len(parts), 2)
        self.assertIn("<help@example.com>", parts[0].get_content())
        self.assertRegex(parts[1].get_filename(), r"^kestrune\d*\.log$")  # this start may have rotated it
        self.assertIn(b"Detected Signal '11'", parts[1].get_content())
        self.assertFalse(os.path.exists(work.file("kestrune.pid.crash")))

    def test_crash_report_attachment_travels_byte_for_byte(self):
        work = self.make_work(settings={"admin_email": "127.0.0.1:%d admin@example.com" % self.port,
                                        "base_dn": "dc=example,dc=com"},
                              modules=[("ldap", "3600 10 LDAP")])
        # What the fatal handler leaves: the marker beside the pid file, and
        # the crashed run's log (a rotated copy) holding the handler's line.
        # 56 bytes with control octets, CR, LF and a high octet.
        log = b"Detected Signal '11'\r\n.\r\n" + bytes((i * 7) % 256 for i in range(30)) + b"\xff"
        self.assertEqual(len(log), 56)
        with open(work.file("log", "kestrune2.log"), "wb") as f:
            f.write(log)
        with open(work.file("kestrune.pid.crash"), "w") as f:
            f.write("11\n")
        server = harness.Server(work)
        self.addCleanup(server.stop)
        server.start()
        self.wait_for("Kestrune - Segmentation violation")
        raw = [content for _, _, content in self.sink.messages if b"Segmentation violation" in content][0]
        name = re.search(rb'filename="(kestrune\d\.log)"', raw).group(1)
        encoded = base64.b64encode(log)
        self.assertEqual([len(encoded[:60]), len(encoded[60:])], [60, 16])
        part = (b'--kestrune20e1\r\nContent-Type: application/octet-stream; name="' + name + b'"\r\n'
                b"Content-Transfer-Encoding: base64\r\n"
                b'Content-Disposition: attachment; filename="' + name + b'"\r\n\r\n' +
                encoded[:60] + b"\r\n" + encoded[60:] + b"\r\n\r\n--kestrune20e1--\r\n")
        self.assertTrue(raw.endswith(part), raw[-400:])
        self.assertTrue(encoded.endswith(b"=") and not encoded.endswith(b"=="))
        self.assertIn(b'Content-Type: multipart/mixed; boundary="kestrune20e1"\r\n', raw)

    def test_restore_report_keeps_a_folder_name_inside_its_lines(self):
        # The backup folder is a setting and any text a file name may hold:
        # here CR, a lone "." after it and a header line. It reaches the
        # restore report's subject and lines.
        backups = "./b\r.\rBcc: victim@example.com/"
        settings = dict(SETTINGS, admin_email="127.0.0.1:%d admin@example.com" % self.port,
                        backup_ldif_file=backups)
        work = self.make_work(settings=settings, user_lines=USERS, modules=MODULES)
        server = self.start_server(work)
        folder = backup_now(self, work)
        self.wait_for("Kestrune - Database Backup - " + folder)
        client = harness.connect_console(work.ports["manager"])
        self.addCleanup(client.close)
        self.assertEqual(client.ask("LOGIN " + CONSOLE_PW), ["+OK Logged In"])
        self.assertTrue(client.ask("BACKUP RESTORE " + folder)[-1].startswith("+OK Restoring"))
        restored = self.wait_for("Kestrune - Database Restore - %s/b.Bcc: victim@example.com/%s" % (work.path, folder),
                                 timeout=60)
        self.assertIsNone(restored["Bcc"])
        raw = [content for _, _, content in self.sink.messages if b"Database Restore" in content][0]
        headers, _, body = raw.partition(b"\r\n\r\n")
        self.assertEqual([line for line in headers.split(b"\r\n") if line.lower().startswith(b"bcc")], [])
        # CR and LF travel only as line ends, and the lone "." is a line of
        # the body (dot-stuffed on the wire), the footer still after it.
        self.assertNotRegex(raw, rb"\r(?!\n)|(?<!\r)\n")
        self.assertIn(b"Uncompresing '%s/b\r\n.\r\nBcc: victim@example.com/%s/bins.compress'" % (
            work.path.encode(), folder.encode()), body)
        self.assertIn(b"This email was sent by Kestrune", body.split(b"\r\n.\r\n", 1)[1])
        for sender, recipients, _ in self.sink.messages:
            self.assertEqual((sender, recipients), ("admin@example.com", ["admin@example.com"]))
        server.stop()


class MailOverStartTlsTest(MailTestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="kestrune-mail-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.ca, cert, key = harness.make_signed_certificate(folder)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        # Mail is refused until the sender has switched to TLS.
        self.start_smtp(tls_context=context, require_starttls=True)

    def start_with(self, settings):
        settings.update({"admin_email": "127.0.0.1:%d admin@example.com" % self.port, "base_dn": "dc=example,dc=com"})
        work = self.make_work(settings=settings, modules=[("ldap", "3600 10 LDAP")])
        server = harness.Server(work)
        self.addCleanup(server.stop)
        server.start()
        return server

    def test_report_goes_over_tls_to_a_trusted_server(self):
        self.start_with({"tls_client_ca_file": self.ca})
        started = self.wait_for("Kestrune - Started")
        self.assertIn("LDAP port on Kestrune have been setup correctly.", started.get_content())
        self.assertEqual(self.sink.tls, [True])

    def test_an_untrusted_certificate_gets_no_mail(self):
        # The test authority is in no system store: the sender must stop.
        server = self.start_with({})
        server.wait_for_log("SMTP: STARTTLS failed {the peer's certificate is refused")
        self.assertEqual(self.sink.messages, [])


if __name__ == "__main__":
    unittest.main()
