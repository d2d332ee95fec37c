// The crash report: a fatal signal leaves a marker beside the pid file (the
// handler may not send mail), and the next start mails the administrator
// with the main log attached, then removes the marker.
#pragma once

#include <string>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::core {

// Sends the report when `pid_path` has a crash marker; true when one was
// found (whether or not mail is on, the marker is then removed).
bool send_crash_report(const foundation::IniStore& settings, const std::string& pid_path);

}  // namespace kestrune::core
