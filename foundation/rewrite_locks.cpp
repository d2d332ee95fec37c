// The per-file rewrite locks (see rewrite_locks.h).
#include "foundation/rewrite_locks.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace kestrune::foundation {
namespace {

std::string lock_key(std::string_view path) {
  std::string given(path);
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) != nullptr) return resolved;
  return given;
}

}  // namespace

std::mutex& file_rewrite_lock(std::string_view path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::string key = lock_key(path);
  std::lock_guard lock(table_mutex);
  std::unique_ptr<std::mutex>& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace kestrune::foundation
