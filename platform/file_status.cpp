// POSIX stat() and realpath() behind the file facts.
#include "platform/file_status.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace kestrune::platform {

// Turns a path into a comparable change stamp or a link-free absolute path; a folder, a device or
// a failed stat() gives the default stamp, whose exists is false.
FileStamp file_stamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  FileStamp stamp;
  stamp.exists = true;
  stamp.modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                      status.st_mtim.tv_nsec;
  stamp.size = static_cast<std::int64_t>(status.st_size);
  return stamp;
}

bool real_path(const std::string& path, std::string& resolved) {
  // Given a null buffer, realpath() allocates the result, hence the free() below.
  char* result = ::realpath(path.c_str(), nullptr);
  if (result == nullptr) return false;
  resolved = result;
  std::free(result);
  return true;
}

}  // namespace kestrune::platform
