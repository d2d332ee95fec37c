// The crash report at the next start; see crash_report.h.
#include "core/crash_report.h"

#include <cstdio>
#include <iterator>
#include <fstream>

#include "exchange/mail_report.h"
#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "platform/signals.h"

namespace kestrune::core {

namespace {

// The main log of the run that crashed: this start may already have rotated
// it, so the newest of "kestrune.log" and its numbered copies that holds the
// handler's line.
std::string crashed_log(const std::string& folder, int signal_number, int count) {
  // The quotes are part of the search text: signal 1 looks for '1' and so does not match a line
  // about signal 11.
  const std::string line = "Detected Signal '" + std::to_string(signal_number) + "'";
  // Number 0 stands for the name without a number. With a count of 4 the loop tries kestrune.log,
  // then kestrune1.log to kestrune4.log, and the first match wins.
  for (int number = 0; number <= count; ++number) {
    std::string path = folder + "kestrune" + (number == 0 ? std::string() : std::to_string(number)) + ".log";
    // A log that does not exist or cannot be opened reads as empty text, so the search passes over
    // it without a check of its own.
    std::ifstream input(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (text.find(line) != std::string::npos) return path;
  }
  return folder + "kestrune.log";
}

}  // namespace

bool send_crash_report(const foundation::IniStore& settings, const std::string& pid_path) {
  const std::string marker = pid_path + platform::kCrashMarkerSuffix;
  std::ifstream input(marker);
  if (!input) return false;
  int signal_number = 0;
  // An empty or unreadable marker leaves the number at 0, and the report still goes out, as signal
  // 0.
  input >> signal_number;
  input.close();
  // The marker goes before the mail is tried, so a start that fails while mailing does not send
  // the same report again at the next one.
  std::remove(marker.c_str());
  foundation::log_error("The last run ended on signal %d: sending the crash report", signal_number);
  char subject[120];
  if (signal_number == 11)
    std::snprintf(subject, sizeof subject, "%s - Segmentation violation", "Kestrune");
  else
    std::snprintf(subject, sizeof subject, "%s - Signal %d", "Kestrune", signal_number);
  exchange::MailSettings mail = exchange::mail_current();
  std::string support = settings.get_or("support_contact", mail.address);
  std::string log_path = settings.get_or("log_path", "./");
  // crashed_log joins folder and file name directly, so "logs" must become "logs/" here. An empty
  // path stays empty and means the working directory.
  if (!log_path.empty() && log_path.back() != '/') log_path += '/';
  exchange::mail_report(subject,
                        {"Kestrune has encountered a 'Unexpected Signal'. Attached is the lastest",
                         "kestrune.log file. Please pass this information on to:", "<" + support + ">"},
                        {crashed_log(log_path, signal_number, static_cast<int>(settings.get_int("log_num", 4)))});
  return true;
}

}  // namespace kestrune::core
