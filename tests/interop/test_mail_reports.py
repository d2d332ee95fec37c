"""Mail reports end to end, received by a real SMTP server (aiosmtpd): the
start report of the LDAP set-up, and the crash report that the next start
sends after a fatal signal, with the main log attached."""

import email
import email.policy
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrune_harness as harness  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402


class Collect:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        return "250 OK"


class MailReportsTest(harness.KestruneTestCase):
    def setUp(self):
        self.sink = Collect()
        self.port = harness.free_port()
        self.controller = Controller(self.sink, hostname="127.0.0.1", port=self.port)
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


if __name__ == "__main__":
    unittest.main()
