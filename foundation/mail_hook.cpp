// The process-wide mail reporter slot.
#include "foundation/mail_hook.h"

#include <mutex>

namespace kestrune::foundation {
namespace {
// Keeps one process-wide callable behind a mutex; a send copies it out under the lock and calls
// the copy afterwards.
std::mutex reporter_mutex;
MailReporter& slot() {
  static MailReporter reporter;
  return reporter;
}
}  // namespace

void set_mail_reporter(MailReporter reporter) {
  std::lock_guard<std::mutex> hold(reporter_mutex);
  slot() = std::move(reporter);
}

bool send_mail_report(std::string_view subject, const std::vector<std::string>& lines,
                      const std::vector<std::string>& attachments) {
  MailReporter reporter;
  {
    // Copying lets a slow reporter, or one that installs another, run without holding the mutex.
    std::lock_guard<std::mutex> hold(reporter_mutex);
    reporter = slot();
  }
  if (!reporter) return false;
  reporter(subject, lines, attachments);
  return true;
}

}  // namespace kestrune::foundation
