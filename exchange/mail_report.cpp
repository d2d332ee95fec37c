// Mail reports; see mail_report.h.
#include "exchange/mail_report.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/base64.h"
#include "foundation/computer_name.h"
#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/channel.h"
#include "platform/system_info.h"

namespace kestrune::exchange {
namespace {

// Builds plain-text reports with optional attachments and sends them over SMTP to the configured
// address, which is both sender and recipient. mail_settings() parses the configuration and
// mail_setup() stores it as the process-wide settings, which must happen before mail_new() can
// give a message. Lines and attachment paths are then collected in the message, and
// mail_send_with() runs the SMTP dialogue, calling mail_data_text() for the content once the
// server is ready for it. Failures while sending are logged and come back as false.
constexpr const char* kProduct = "Kestrune";
constexpr const char* kVersion = "Kestrune v2.0e";
constexpr const char* kBuild = "3";
constexpr std::size_t kAttachmentLine = 60;

std::mutex settings_mutex;
// The reference is to shared state: hold settings_mutex for as long as it is used.
MailSettings& current() {
  static MailSettings settings;
  return settings;
}

// Header values carry no line end: a subject can never add a header.
std::string header_value(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// One body line as sent: line ends inside it (CR LF, and a lone CR or LF,
// which SMTP allows only as a pair: a server may take "\r.\r" for the end
// of the data) become separate lines, and a line that begins with "." gets
// a second one (RFC 5321 4.5.2).
void add_body_line(std::string& out, std::string_view line) {
  std::size_t start = 0;
  while (true) {
    // The text "a", CR LF, ".b" goes out as the lines "a" and "..b". An empty line still gives one
    // CR LF.
    const std::size_t end = line.find_first_of("\r\n", start);
    std::string_view piece = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty() && piece.front() == '.') out += '.';
    out.append(piece);
    out += "\r\n";
    if (end == std::string_view::npos) return;
    start = end + (line.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    // A line end at the very end of the text closes its last line and does not add an empty one.
    if (start == line.size()) return;
  }
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream input(path, std::ios::binary);
  // Tells only whether the file opened; an empty file is read as an empty string with ok true.
  ok = static_cast<bool>(input);
  std::ostringstream all;
  all << input.rdbuf();
  return all.str();
}

// The leading number of an SMTP reply line, 0 when there is none. Multi-line
// replies ("250-...") are read to their last line; `extensions` gathers them.
int read_reply(net::Channel& channel, std::string& text, std::vector<std::string>* extensions = nullptr) {
  for (;;) {
    std::optional<std::string> line = channel.read_line(true);
    if (!line) {
      text = "no answer";
      return 0;
    }
    text = *line;
    if (extensions && line->size() > 4) extensions->push_back(line->substr(4));
    // A "-" after the three digits means more lines follow: "250-SIZE" reads on, "250 OK" ends the
    // reply. A line with no leading number gives 0, which lies outside the ranges the callers
    // accept and so counts as a failure.
    if (line->size() < 4 || (*line)[3] != '-') return std::atoi(line->c_str());
  }
}

// Sends one command and waits for its reply, which must have a code from low to high, both
// included. The reply is read before the next command goes out, so commands and replies stay
// paired.
bool command(net::Channel& channel, const std::string& sent, int low, int high, std::string* reply_out = nullptr,
             std::vector<std::string>* extensions = nullptr) {
  if (channel.write_text(sent + "\r\n") != 1) {
    foundation::log_error("SMTP: Sent: \"%s\" : Server responded with: %s", sent.c_str(), "write failed");
    return false;
  }
  std::string reply;
  int code = read_reply(channel, reply, extensions);
  if (reply_out) *reply_out = reply;
  if (code < low || code > high) {
    foundation::log_error("SMTP: Sent: \"%s\" : Server responded with: %s", sent.c_str(), reply.c_str());
    return false;
  }
  return true;
}

}  // namespace

MailSettings mail_settings(const foundation::IniStore& settings) {
  MailSettings mail;
  std::optional<std::string> value = settings.get("admin_email");
  if (!value || value->empty()) value = settings.get("replicate_email");
  // Set before the early returns below, so these two are filled in even when no usable mail
  // address is configured.
  mail.manual_url = settings.get_or("manual_url", "https://kestrune.invalid/manual");
  mail.timeout_seconds = static_cast<int>(settings.get_int("mail_timeout", 20));
  if (!value) return mail;
  foundation::TokenCursor cursor(*value);
  auto server = foundation::split_quoted(cursor, " \t");
  auto address = foundation::split_quoted(cursor, " \t");
  if (!server || !address || address->find('@') == std::string_view::npos) return mail;
  mail.server = std::string(*server);
  // "host:2525" gives the server "host" and port 2525. With "host:" or a port that is no number,
  // atoi gives 0 and the port keeps its default; with ":25" the server is empty and mail stays
  // off.
  std::size_t colon = mail.server.rfind(':');
  if (colon != std::string::npos) {
    int port = std::atoi(mail.server.c_str() + colon + 1);
    mail.server.resize(colon);
    if (port > 0) mail.port = port;
  }
  mail.address = header_value(*address);
  mail.domain = mail.address.substr(mail.address.find('@') + 1);
  mail.enabled = !mail.server.empty();
  return mail;
}

void mail_setup(const MailSettings& settings) {
  std::lock_guard<std::mutex> hold(settings_mutex);
  current() = settings;
}

// Returns a copy, so that the lock is not held while a message is built or sent.
MailSettings mail_current() {
  std::lock_guard<std::mutex> hold(settings_mutex);
  return current();
}

// Gives no message while mail is off, which spares callers the work of filling one. The subject is
// cut to 1023 bytes.
std::optional<MailMessage> mail_new(std::string_view subject) {
  if (!mail_current().enabled) return std::nullopt;
  MailMessage message;
  message.subject = std::string(subject.substr(0, 1023));
  return message;
}

void mail_add_line(MailMessage& message, std::string_view line) { message.lines.emplace_back(line); }

// Only the path is kept; the contents are read when the message is sent, so the file must stay in
// place until then. A missing file is logged and the message goes on without it.
void mail_attach(MailMessage& message, const std::string& path) {
  if (!foundation::file_exists(path)) {
    foundation::log_error("MESSAGE: Cannot attach File {%s} Does not exists.", path.c_str());
    return;
  }
  message.attachments.push_back(path);
}

std::string mail_data_text(const MailMessage& message, const MailSettings& settings, std::string_view date) {
  const std::string address = header_value(settings.address);
  const std::string when = header_value(date);
  std::string out;
  out += "From: \"" + std::string(kProduct) + "\" <" + address + ">\r\n";
  out += "To: \"" + std::string(kProduct) + " Admin\" <" + address + ">\r\n";
  out += "Subject: " + header_value(message.subject) + "\r\n";
  out += "Date: " + when + "\r\n";
  // Decided by the list of attachments, not by what can be read later: if none of the files opens,
  // the mail is still multipart, with the text as its only part.
  const bool parts = !message.attachments.empty();
  if (parts) {
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/mixed; boundary=\"" + std::string(kMailBoundary) + "\"\r\n";
    out += "\r\nThis is a multi-part message in MIME format.\r\n\r\n";
    out += "--" + std::string(kMailBoundary) + "\r\n";
    out += "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n";
    out += "Content-Transfer-Encoding: 7bit\r\n";
  }
  const std::string rule(49, '-');
  const std::string computer = foundation::computer_name();
  // This empty line ends the headers: those of the text part when there are attachments, otherwise
  // those of the message itself.
  out += "\r\n";
  add_body_line(out, std::string(kVersion) + " (Build " + kBuild + ")");
  add_body_line(out, "Computer: " + computer + "       Operating System: " + platform::operating_system_name());
  add_body_line(out, "Report Generated at: " + when);
  add_body_line(out, rule);
  add_body_line(out, "");
  for (const std::string& line : message.lines) add_body_line(out, line);
  add_body_line(out, "");
  add_body_line(out, rule);
  add_body_line(out, "This email was sent by " + std::string(kProduct) + " on '" + computer + "'");
  add_body_line(out, "If you have any questions as to why you were sent");
  add_body_line(out, "this email please consult " + std::string(kProduct) + "'s manaual at:");
  add_body_line(out, "<" + settings.manual_url + ">");
  if (!parts) return out;
  for (const std::string& path : message.attachments) {
    bool ok = false;
    std::string contents = read_file(path, ok);
    // A file that can no longer be opened is left out before its boundary is written, so no empty
    // part appears.
    if (!ok) continue;
    const std::string name = header_value(base_name(path));
    out += "--" + std::string(kMailBoundary) + "\r\n";
    out += "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
    out += "\r\n";
    // Each 60 characters carry 45 bytes: a file of 100 bytes encodes to 136 characters, sent as
    // lines of 60, 60 and 16. Base64 has no ".", so these lines go out without add_body_line().
    const std::string encoded = foundation::base64_encode(contents);
    for (std::size_t at = 0; at < encoded.size(); at += kAttachmentLine)
      out += encoded.substr(at, kAttachmentLine) + "\r\n";
    out += "\r\n";
  }
  out += "--" + std::string(kMailBoundary) + "--\r\n";
  return out;
}

// Runs the dialogue in the order SMTP asks for: greeting, EHLO or HELO, TLS if offered, sender,
// recipient, data. The first refused step ends the attempt, except EHLO, which falls back to HELO.
bool mail_send_with(const MailMessage& message, const MailSettings& settings) {
  if (!settings.enabled) return false;
  foundation::log_info("SMTP: Sending Email Message: %s", header_value(message.subject).c_str());
  net::Channel channel;
  if (!channel.open(settings.server, settings.port, settings.timeout_seconds)) {
    foundation::log_error("SMTP: Failed to connect to %s:%d {%s}", settings.server.c_str(), settings.port,
                          channel.last_error().c_str());
    return false;
  }
  channel.set_timeout(settings.timeout_seconds, 0);
  std::string reply;
  int greeting = read_reply(channel, reply);
  if (greeting < 200 || greeting > 299) {
    foundation::log_error("SMTP: Sent: \"%s\" : Server responded with: %s", "(connect)", reply.c_str());
    return false;
  }
  // EHLO tells whether the server offers STARTTLS; a server that does not
  // know it gets the plain HELO.
  std::vector<std::string> extensions;
  bool extended = command(channel, "EHLO " + settings.domain, 200, 299, nullptr, &extensions);
  if (!extended && !command(channel, "HELO " + settings.domain, 200, 299)) return false;
  bool offers_tls = false;
  for (const std::string& extension : extensions)
    offers_tls = offers_tls || foundation::equals_ignore_case(extension.substr(0, 8), "STARTTLS");
  if (offers_tls) {
    // Once STARTTLS is offered, a failure here gives up the message instead of going on
    // unencrypted.
    if (!command(channel, "STARTTLS", 200, 299)) return false;
    if (!channel.tls_connect()) {
      foundation::log_error("SMTP: STARTTLS failed {%s}", channel.last_error().c_str());
      return false;
    }
    // The server forgets the first EHLO when TLS starts, so the client has to introduce itself
    // again.
    if (!command(channel, "EHLO " + settings.domain, 200, 299)) return false;
  }
  const std::string address = header_value(settings.address);
  if (!command(channel, "MAIL FROM:<" + address + ">", 200, 299)) return false;
  if (!command(channel, "RCPT TO:<" + address + ">", 200, 299)) return false;
  // DATA is answered with a 3xx code, meaning that the server now waits for the text; a 2xx here
  // would be out of step.
  if (!command(channel, "DATA", 300, 399)) return false;
  foundation::TimeRecord now = foundation::time_now(foundation::local_zone_text());
  std::string data = mail_data_text(message, settings, foundation::time_format(now, "wkd, d mon yyyy HH:MM:SS TIMEZONE"));
  // The text always ends with CR LF, so this "." stands alone on its line and marks the end of the
  // data. Lines inside the body cannot do so, since add_body_line() doubles a leading ".".
  if (channel.write_text(data + ".\r\n") != 1) {
    foundation::log_error("SMTP: Sent: \"DATA\" : Server responded with: %s", "write failed");
    return false;
  }
  int code = read_reply(channel, reply);
  if (code < 200 || code > 299) {
    foundation::log_error("SMTP: Sent: \"DATA\" : Server responded with: %s", reply.c_str());
    return false;
  }
  // The server has already accepted the message, so neither the write nor the reply to QUIT is
  // checked.
  channel.write_text("QUIT\r\n");
  return true;
}

// Takes the settings as they are now, not as they were at mail_new(); if mail was switched off in
// between, mail_send_with() returns false.
bool mail_send(const MailMessage& message) { return mail_send_with(message, mail_current()); }

// Builds and sends a report in one call. It does nothing while mail is off, and a failed sending
// shows only in the log, as the result of mail_send() is not passed on.
void mail_report(std::string_view subject, const std::vector<std::string>& lines,
                 const std::vector<std::string>& attachments) {
  std::optional<MailMessage> message = mail_new(subject);
  if (!message) return;
  for (const std::string& line : lines) mail_add_line(*message, line);
  for (const std::string& path : attachments) mail_attach(*message, path);
  mail_send(*message);
}

}  // namespace kestrune::exchange
