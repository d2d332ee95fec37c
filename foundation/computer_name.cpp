// Computer name with a cache that retries until a real name was read.
#include "foundation/computer_name.h"

#include <mutex>

#include "platform/system_info.h"

namespace kestrune::foundation {

std::string computer_name() {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard<std::mutex> guard(mutex);
  if (cached.empty() || cached == "NONAME") {
    std::string name = platform::host_name();
    if (name.size() > 64) name.resize(64);
    cached = name.empty() ? "NONAME" : name;
  }
  return cached;
}

}  // namespace kestrune::foundation
