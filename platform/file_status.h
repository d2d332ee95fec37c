// File facts the template cache and the include confinement need: a file's
// change stamp without opening it, and the real path with every symbolic
// link and "." or ".." resolved, so a path can be checked against a folder.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::platform {

struct FileStamp {
  bool exists = false;  // a regular file (after following links)
  std::int64_t modified_ns = 0;
  std::int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const std::string& path);

// The absolute path with links resolved; false when some part is missing.
bool real_path(const std::string& path, std::string& resolved);

}  // namespace kestrune::platform
