// The remembered settings file path (see settings_file.h).
#include "foundation/settings_file.h"

#include <mutex>

#include "foundation/file_utils.h"

namespace kestrune::foundation {
namespace {

std::mutex path_mutex;
std::string path_in_force;  // guarded by path_mutex

}  // namespace

void remember_settings_file(std::string_view path) {
  std::string_view kept = path;
  if (kept.size() > 4 && kept.substr(kept.size() - 4) == ".tmp") kept.remove_suffix(4);
  std::lock_guard lock(path_mutex);
  path_in_force = std::string(kept);
}

std::string remembered_settings_file() {
  std::string path;
  {
    std::lock_guard lock(path_mutex);
    path = path_in_force;
  }
  if (path.empty()) return path;
  if (path_base_name(path).find('.') == std::string::npos) path += ".ini";
  return path;
}

}  // namespace kestrune::foundation
