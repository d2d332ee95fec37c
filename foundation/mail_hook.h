// The mail-report hook: how code below the mail sender (the LDAP set-up's
// start report) sends a report to the administrator. The sender lives above
// the LDAP layer, so core installs it here and the rest call through it;
// without a sender (one-shot tools, tests) a report is simply not sent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {

using MailReporter = std::function<void(std::string_view subject, const std::vector<std::string>& lines,
                                        const std::vector<std::string>& attachments)>;

// Installs (or, with an empty reporter, removes) the sender.
void set_mail_reporter(MailReporter reporter);

// Best effort: false when no sender is installed.
bool send_mail_report(std::string_view subject, const std::vector<std::string>& lines,
                      const std::vector<std::string>& attachments = {});

}  // namespace kestrune::foundation
