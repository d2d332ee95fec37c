// Mail reports to the administrator: the settings, a message with body
// lines and attached files, and its sending over SMTP to the one configured
// server. Best effort: every failure is logged and answered false; callers
// never stop on a mail.
//
// The one idea: what goes out is built as one text first (headers, body,
// MIME parts) from values that cannot break it: header values lose CR and
// LF, body lines that begin with "." are dot-stuffed, attachments are
// base64. The conversation then only carries that text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::exchange {

struct MailSettings {
  bool enabled = false;
  std::string server;
  int port = 25;
  std::string address;  // sender and recipient
  std::string domain;   // the part of the address after "@"
  int timeout_seconds = 20;
  std::string manual_url;  // named in every report's footer
};

// "admin_email" (or "replicate_email"): "<server>[:port] <address>".
MailSettings mail_settings(const foundation::IniStore& settings);
// Makes `settings` the process's mail settings (once per run).
void mail_setup(const MailSettings& settings);
MailSettings mail_current();

inline constexpr const char* kMailBoundary = "kestrune20e1";

struct MailMessage {
  std::string subject;
  std::vector<std::string> lines;
  std::vector<std::string> attachments;  // file paths
};

// A new message, or nothing when mail is off.
std::optional<MailMessage> mail_new(std::string_view subject);
void mail_add_line(MailMessage& message, std::string_view line);
// Adds `path` when the file exists; otherwise logs
// "MESSAGE: Cannot attach File {%s} Does not exists.".
void mail_attach(MailMessage& message, const std::string& path);

// The DATA text of a message (headers, body, parts, dot-stuffed, without
// the final "."), with `date` in the Date header and the body.
std::string mail_data_text(const MailMessage& message, const MailSettings& settings, std::string_view date);

// Sends with the current settings; false when mail is off or the server did
// not take it.
bool mail_send(const MailMessage& message);
bool mail_send_with(const MailMessage& message, const MailSettings& settings);

// A report of `subject` with `lines`, sent at once when mail is on.
void mail_report(std::string_view subject, const std::vector<std::string>& lines,
                 const std::vector<std::string>& attachments = {});

}  // namespace kestrune::exchange
