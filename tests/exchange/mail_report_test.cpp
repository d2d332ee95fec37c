// Mail reports: the settings forms, the text that goes out (plain, and
// multipart with a 56-byte attachment as two base64 lines), header and
// dot-stuffing probes, and the SMTP conversation against a scripted server.
#include "exchange/mail_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "foundation/ini_store.h"
#include "net/channel.h"

namespace kestrune::exchange {
namespace {

// The value goes through an ini store, so a test exercises the parsing of the admin_email setting
// itself and not a MailSettings filled by hand.
MailSettings settings_from(const std::string& value) {
  foundation::IniStore store;
  store.load_table();
  store.set("admin_email", value);
  return mail_settings(store);
}

TEST(MailReportTest, SettingsForms) {
  // The form is a server, a space and an address. Without a port it is 25, and the domain is the
  // part of the address after the "@".
  MailSettings plain = settings_from("mail.example.com admin@example.com");
  EXPECT_TRUE(plain.enabled);
  EXPECT_EQ(plain.server, "mail.example.com");
  EXPECT_EQ(plain.port, 25);
  EXPECT_EQ(plain.domain, "example.com");
  EXPECT_EQ(settings_from("mail.example.com:2525 admin@example.com").port, 2525);
  // An address without "@", or no address at all, leaves mail switched off.
  EXPECT_FALSE(settings_from("mail.example.com admin.example.com").enabled);
  EXPECT_FALSE(settings_from("mail.example.com").enabled);
}

TEST(MailReportTest, PlainMessageHasNoMimeAndValuesCannotBreakIt) {
  MailSettings settings;
  settings.enabled = true;
  settings.address = "admin@example.com";
  MailMessage message;
  // A line break inside the subject would begin a header of its own if it went out as it is.
  message.subject = "Kestrune - Started\r\nBcc: victim@example.com";
  // The lines cover a leading dot, a dot after an embedded CR LF, and single CR and LF characters
  // with a lone dot between them.
  message.lines = {"first", ".dot line", "two\r\n.lines", "bare\r.\rends\n.too"};
  std::string text = mail_data_text(message, settings, "Fri, 18 Dec 2026 20:00:00 +0000");
  // The CR and LF are dropped and nothing is put in their place, so the rest stays part of the
  // subject.
  EXPECT_NE(text.find("Subject: Kestrune - StartedBcc: victim@example.com\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(text.find("MIME-Version"), std::string::npos);
  // Each kind of line break becomes CR LF, and dots are doubled after the split.
  // "bare\r.\rends\n.too" therefore goes out as four lines: bare, "..", ends and "..too".
  EXPECT_NE(text.find("\r\nfirst\r\n..dot line\r\ntwo\r\n..lines\r\nbare\r\n..\r\nends\r\n..too\r\n"),
            std::string::npos);
  // CR and LF only ever go out as a pair.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') EXPECT_EQ(text.substr(i, 2), "\r\n") << i;
    if (text[i] == '\n') EXPECT_EQ(text[i - 1], '\r') << i;
  }
  EXPECT_NE(text.find("From: \"Kestrune\" <admin@example.com>\r\nTo: \"Kestrune Admin\" <admin@example.com>\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("Kestrune v2.0e (Build 3)\r\n"), std::string::npos);
  // No line of the text is a lone "." that would end the DATA early.
  EXPECT_EQ(text.find("\r\n.\r\n"), std::string::npos);
}

TEST(MailReportTest, AttachmentOf56BytesIsTwoBase64Lines) {
  // The process id keeps test processes that run at the same time from using the same file.
  std::string path = ::testing::TempDir() + "/report_" + std::to_string(::getpid()) + ".log";
  std::string bytes;
  // Includes a zero byte and values above 127, so the attachment cannot pass as text.
  for (int i = 0; i < 56; ++i) bytes += static_cast<char>(i * 7);
  // The stream is a temporary that closes at the end of this statement, so the bytes are on file
  // before the message is built from them.
  std::ofstream(path, std::ios::binary) << bytes;
  MailSettings settings;
  settings.address = "admin@example.com";
  MailMessage message;
  message.subject = "s";
  message.attachments = {path};
  std::string text = mail_data_text(message, settings, "now");
  // Only the file name is expected in the header, without the directory it lies in.
  std::string part = "Content-Type: application/octet-stream; name=\"report_" + std::to_string(::getpid()) +
                     ".log\"\r\nContent-Transfer-Encoding: base64\r\n";
  std::size_t at = text.find(part);
  ASSERT_NE(at, std::string::npos);
  // The part's headers end at the first blank line; the 4 steps over its CR LF CR LF to the first
  // base64 character.
  std::size_t body = text.find("\r\n\r\n", at) + 4;
  std::size_t first_end = text.find("\r\n", body);
  std::size_t second_end = text.find("\r\n", first_end + 2);
  // 45 bytes fill the first line with 60 characters. The remaining 11 make four groups, 16
  // characters, and as the last group holds two bytes it ends in exactly one "=".
  EXPECT_EQ(first_end - body, 60u);
  EXPECT_EQ(second_end - first_end - 2, 16u);
  EXPECT_EQ(text[second_end - 1], '=');
  EXPECT_NE(text[second_end - 2], '=');
  EXPECT_NE(text.find("--kestrune20e1--\r\n"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: multipart/mixed; boundary=\"kestrune20e1\"\r\n"), std::string::npos);
  std::remove(path.c_str());
}

// An SMTP server that answers RCPT with `rcpt_code` and records commands.
class ScriptedSmtp {
 public:
  // Tries up to 100 random ports from 20000 to 31999 and leaves the port at 0 if none could be
  // opened. The thread starts after listening has begun, so a client may connect as soon as the
  // constructor returns.
  explicit ScriptedSmtp(int rcpt_code) : rcpt_code_(rcpt_code) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
      int port = 20000 + static_cast<int>(random() % 12000);
      if (listener_.listen("127.0.0.1", port, 5)) port_ = port;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtp() { finish(); }
  // Waits for the conversation to end; then commands and data are complete.
  void finish() {
    // A test may call finish() and the destructor calls it again; a thread can be joined only
    // once, hence the check.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Written by the server thread without a lock, so these may be read only after finish() has
  // returned.
  std::vector<std::string> commands;
  std::string data;

 private:
  // Serves a single connection. The waits for a client and for its lines have limits, so a client
  // that never comes does not keep finish() waiting forever.
  void serve() {
    if (listener_.wait_readable(5, 0) != 1) return;
    auto channel = listener_.accept();
    if (!channel) return;
    channel->set_timeout(5, 0);
    channel->write_text("220 scripted\r\n");
    bool in_data = false;
    while (auto line = channel->read_line(true)) {
      if (in_data) {
        // A line with only a dot ends the message and is not stored; after it, lines are commands
        // again.
        if (*line == ".") {
          in_data = false;
          channel->write_text("250 queued\r\n");
        } else {
          // Lines are kept as they arrived, with doubled dots left in place, so tests can see the
          // dot-stuffing itself.
          data += *line + "\n";
        }
        continue;
      }
      commands.push_back(*line);
      if (line->rfind("EHLO", 0) == 0) {
        // In an SMTP reply "250-" announces a further line and "250 " is the last, so the client
        // has to read both before its next command.
        channel->write_text("250-scripted\r\n250 8BITMIME\r\n");
      } else if (line->rfind("RCPT", 0) == 0) {
        channel->write_text(std::to_string(rcpt_code_) + " answer\r\n");
      } else if (*line == "DATA") {
        channel->write_text("354 go ahead\r\n");
        in_data = true;
      } else if (*line == "QUIT") {
        channel->write_text("221 bye\r\n");
        return;
      } else {
        channel->write_text("250 ok\r\n");
      }
    }
  }
  int rcpt_code_;
  net::Channel listener_;
  int port_ = 0;
  std::thread thread_;
};

// Mail on to a scripted server on loopback (its port set by the test).
MailSettings loopback_settings(int timeout_seconds) {
  MailSettings settings;
  settings.enabled = true;
  settings.server = "127.0.0.1";
  settings.address = "admin@example.com";
  settings.domain = "example.com";
  settings.timeout_seconds = timeout_seconds;
  return settings;
}

TEST(MailReportTest, ConversationSendsAndStopsAtARefusal) {
  MailSettings settings = loopback_settings(5);
  MailMessage message;
  message.subject = "Kestrune - Test";
  message.lines = {".leading dot"};
  // Declared outside the block because the server and its data are gone when the block ends.
  std::string received;
  {
    ScriptedSmtp server(250);
    settings.port = server.port();
    EXPECT_TRUE(mail_send_with(message, settings));
    // The client can return while the server thread is still working; joining it first makes the
    // data complete and free of a race.
    server.finish();
    received = server.data;
  }
  // The body line went out dot-stuffed; the server sees one line end of DATA only.
  EXPECT_NE(received.find("\n..leading dot\n"), std::string::npos) << received;
  EXPECT_NE(received.find("Subject: Kestrune - Test\n"), std::string::npos);
  {
    ScriptedSmtp refusing(550);
    settings.port = refusing.port();
    // The server's 550 answer to the recipient must come back to the caller as a failed send.
    EXPECT_FALSE(mail_send_with(message, settings));
  }
}

TEST(MailReportTest, RefusedRecipientSendsNoData) {
  MailSettings settings = loopback_settings(2);
  MailMessage message;
  message.subject = "s";
  std::vector<std::string> commands;
  {
    ScriptedSmtp refusing(550);
    settings.port = refusing.port();
    EXPECT_FALSE(mail_send_with(message, settings));
    refusing.finish();
    commands = refusing.commands;
  }
  // Only the first three commands are fixed. Whatever the client sends after the refusal is left
  // open, except that it must not be DATA.
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0], "EHLO example.com");
  EXPECT_EQ(commands[1], "MAIL FROM:<admin@example.com>");
  EXPECT_EQ(commands[2], "RCPT TO:<admin@example.com>");
  for (const std::string& command : commands) EXPECT_NE(command, "DATA");
}

}  // namespace
}  // namespace kestrune::exchange
