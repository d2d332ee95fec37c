// Temporary-bin recovery and the record counter file; see bin_files.h.
#include "store/bin_files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "platform/files.h"
#include "store/bin_format.h"
#include "store/disk_space.h"
#include "store/bin_record.h"

namespace kestrune::store {

namespace fmt = bin_format;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A temporary is complete when it parses to a terminator without help: the
// zero padding a bin load adds must not make a truncated file look whole.
bool temporary_complete(const std::string& contents) {
  ImageScan scan = scan_image(contents, contents.size(), true);
  return scan.sound && scan.terminator_end <= contents.size();
}

void sync_directory(const std::string& path) { platform::sync_directory(foundation::path_directory(path)); }

}  // namespace

TemporaryRecovery bin_recover_temporaries(std::string_view bins_root) {
  TemporaryRecovery result;
  std::string pattern = "*" + std::string(fmt::kBinSuffix) + std::string(fmt::kTemporarySuffix);
  std::vector<std::string> temporaries = foundation::list_directory(bins_root, pattern, foundation::kListFiles, true);
  std::erase_if(temporaries, [&](const std::string& path) {
    return !ends_with(path, std::string(fmt::kBinSuffix) + std::string(fmt::kTemporarySuffix));
  });
  if (temporaries.empty()) return result;
  foundation::log_info("DATA_ACCESS: Located '%d' tmp bins - Checking them", static_cast<int>(temporaries.size()));
  for (const std::string& temporary : temporaries) {
    std::string bin = temporary.substr(0, temporary.size() - fmt::kTemporarySuffix.size());
    std::string contents;
    const bool bin_missing = !foundation::file_exists(bin);
    const bool read = foundation::read_file(temporary, contents);
    bool take = bin_missing && read && temporary_complete(contents);
    if (bin_missing && !take && (!read || contents.size() > fmt::kEmptyBinSize)) {
      // Every rewrite keeps the bin until its temporary is whole, so a bin
      // missing beside a broken temporary is damage, not a crash of ours:
      // the records it held are lost. Keep the file for whoever repairs it.
      foundation::log_error("DATA_ACCESS: '%s' is missing and its temporary is not whole - records lost",
                            bin.c_str());
      result.damaged.push_back(temporary);
      continue;
    }
    if (!take) {
      foundation::log_info("DATA_ACCESS: Removing - '%s'", temporary.c_str());
      if (foundation::remove_file(temporary)) {
        result.removed.push_back(temporary);
      } else {
        ++result.errors;
      }
      continue;
    }
    foundation::log_info("DATA_ACCESS: Accepted and Using - '%s'", temporary.c_str());
    bool renamed = false;
    for (int attempt = 0; attempt < 10 && !renamed; ++attempt) {
      renamed = foundation::rename_file(temporary, bin);
      if (!renamed) {
        foundation::log_error("Failed to renamed: {%.200s} to {%.200s}", temporary.c_str(), bin.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (renamed) {
      sync_directory(bin);
      result.accepted.push_back(bin);
    } else {
      ++result.errors;
    }
  }
  return result;
}

std::unique_ptr<Bin> bin_create_in(std::string_view directory, int capacity_k) {
  std::string folder = foundation::path_strip_trailing_separator(directory);
  foundation::create_directory(folder + "/", true);
  for (int number = 1; number < 1000000; ++number) {
    char name[32];
    std::snprintf(name, sizeof name, fmt::kBinFilePattern, number);
    std::string path = foundation::path_join(folder, name);
    std::string temporary = path + std::string(fmt::kTemporarySuffix);
    if (foundation::file_exists(path)) continue;
    // The empty bin is written whole beside its name and then linked to it:
    // a crash never leaves a bin file shorter than its terminator, so a bin
    // of 0 bytes always means lost data. The exclusive create of the
    // temporary and the exclusive link each give the name one owner.
    int fd = platform::open_exclusive(temporary);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      note_write_failure(errno);
      foundation::log_error("DATA_ACCESS: Failed to open BIN file {%s}", path.c_str());
      return nullptr;
    }
    const char empty[fmt::kEmptyBinSize] = {0, 0, 0, 0};
    bool ok = platform::write_all(fd, empty, sizeof empty) && platform::sync_descriptor(fd);
    if (!ok) note_write_failure(errno);
    ok = platform::close_descriptor(fd) && ok;
    bool linked = ok && platform::link_new_name(temporary, path);
    const int link_error = errno;
    foundation::remove_file(temporary);
    if (!linked) {
      if (ok && link_error == EEXIST) continue;
      foundation::log_error("DATA_ACCESS: Failed to open BIN file {%s}", path.c_str());
      return nullptr;
    }
    platform::sync_directory(folder);
    auto bin = std::make_unique<Bin>(path, fmt::kEmptyBinSize);
    bin_init_empty(*bin, capacity_k);
    return bin;
  }
  foundation::log_error("DATA_ACCESS: Failed to open BIN file {%s}", folder.c_str());
  return nullptr;
}

std::unique_ptr<Bin> bin_create_in_memory(std::string_view directory, int capacity_k,
                                          const std::function<bool(const std::string&)>& taken) {
  std::string folder = foundation::path_strip_trailing_separator(directory);
  for (int number = 1;; ++number) {
    char name[32];
    std::snprintf(name, sizeof name, fmt::kBinFilePattern, number);
    std::string path = foundation::path_join(folder, name);
    if (taken(path)) continue;
    auto bin = std::make_unique<Bin>(path, fmt::kEmptyBinSize);
    bin_init_empty(*bin, capacity_k);
    return bin;
  }
}

bool write_next_id(std::string_view bins_root, const schema::ItemId& counter) {
  std::string path = foundation::path_join(bins_root, kNextIdFile);
  std::string contents;
  schema::item_id_append(counter, contents);
  if (!foundation::safe_write_file(path, contents)) {
    foundation::log_error("DATA_ACCESS: failed to write to {%s}", path.c_str());
    return false;
  }
  return true;
}

NextIdState read_next_id(std::string_view bins_root, schema::ItemId& counter) {
  std::string path = foundation::path_join(bins_root, kNextIdFile);
  if (!foundation::file_exists(path)) return NextIdState::Missing;
  std::string contents;
  if (!foundation::read_file(path, contents)) return NextIdState::Damaged;
  std::size_t position = 0;
  schema::ItemId read;
  if (!schema::item_id_read(contents, position, read) || position != contents.size() || read.empty()) {
    foundation::log_error("DATA_ACCESS: Damaged record counter {%s}", path.c_str());
    return NextIdState::Damaged;
  }
  counter = read;
  return NextIdState::Read;
}

}  // namespace kestrune::store
