// Pid file checks. A stale file (its process is gone) is replaced after the
// warning; a live one stops start-up unless -force, because two servers on
// one work area would corrupt each other's bins.
#include "core/pid_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "foundation/log.h"
#include "platform/system_info.h"

namespace kestrune::core {

namespace {
constexpr const char* kServerName = "Kestrune";
}

int pid_file_read(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return 0;
  return std::atoi(line.c_str());
}

PidFileResult pid_file_write(const std::string& path, bool force, const std::string& program_path) {
  int previous = pid_file_read(path);
  int mine = platform::current_process_id();
  if (previous > 0) {
    foundation::log_error("Possible other %s server running (PID=%d)\n", kServerName, previous);
    if (previous != mine && platform::process_is_running(previous) && !force) {
      foundation::log_info("To override enter: %s -force\n", program_path.c_str());
      return PidFileResult::kOtherRunning;
    }
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  bool ok = file != nullptr && std::fprintf(file, "%d", mine) > 0;
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) {
    foundation::log_error("Failed to create {%s}\n", path.c_str());
    foundation::log_error("Possible other %s server running (PID=%d)\n", kServerName, -1);
    foundation::log_info("To override enter: %s -force\n", program_path.c_str());
    return PidFileResult::kFailed;
  }
  return PidFileResult::kWritten;
}

void pid_file_remove(const std::string& path) {
  if (pid_file_read(path) == platform::current_process_id()) std::remove(path.c_str());
}

}  // namespace kestrune::core
