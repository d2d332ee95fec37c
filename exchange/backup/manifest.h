// The manifest of a backup folder (layout in backup_format.h): the size and
// SHA-256 of every archive as it was written, and the moment of the backup.
// The one idea: a restore trusts an archive only when it is still exactly
// the file the backup wrote, so a truncated or altered archive is refused
// before anything of the running data is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::exchange::backup {

struct ManifestLine {
  std::string name;
  std::int64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct Manifest {
  std::vector<ManifestLine> archives;
  std::int64_t instant = 0;
};

// Lower-case hex SHA-256 of a file's content and its size; nothing when it
// cannot be read.
std::optional<ManifestLine> describe_file(const std::string& path);

// Describes each archive in `folder` and writes the manifest durably.
bool write_manifest(const std::string& folder, const std::vector<std::string>& archive_names, std::int64_t instant,
                    std::string& error);

std::optional<Manifest> read_manifest(const std::string& folder, std::string& error);

// True when every archive the manifest names (and each of `required`) is in
// `folder` with the recorded size and digest; otherwise the first mismatch
// in `error`.
bool verify_folder(const std::string& folder, const std::vector<std::string>& required, std::string& error);

}  // namespace kestrune::exchange::backup
