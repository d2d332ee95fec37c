// Linux sources of the machine facts start-up and the banners show.
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

namespace kestrune::platform {

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string program_path(std::string_view argv0) {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string(argv0);
  return std::string(path, static_cast<std::size_t>(length));
}

std::string program_base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string operating_system_name() {
  struct utsname info {};
  if (uname(&info) != 0) return "Linux";
  return std::string(info.sysname) + " " + info.release;
}

std::string current_directory() {
  char path[PATH_MAX];
  if (getcwd(path, sizeof path) == nullptr) return {};
  return path;
}

}  // namespace kestrune::platform

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace kestrune::platform {

bool process_is_running(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A process that has ended but was not yet reaped (its parent is gone and
  // no one waits for it) still answers kill(); its state in /proc says "Z".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

int current_process_id() { return static_cast<int>(getpid()); }

}  // namespace kestrune::platform
