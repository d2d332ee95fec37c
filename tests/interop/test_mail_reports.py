"""Mail reports end to end, received by a real SMTP server (aiosmtpd): the
start report of the LDAP set-up, and the crash report that the next start
sends after a fatal signal, with the main log attached; over STARTTLS to a
server whose certificate the sender trusts, and never to one it does not."""

import email
import email.policy
import os
import shutil
import signal
import ssl
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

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
