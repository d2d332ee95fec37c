// Intent files; see intent_record.h.
#include "store/intent_record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "platform/files.h"
#include "store/bin_format.h"
#include "store/disk_space.h"

namespace kestrune::store {

namespace fmt = bin_format;
namespace ifmt = intent_format;

namespace {

std::string folder_of(std::string_view bins_root) { return foundation::path_join(bins_root, ifmt::kFolder); }

// Conversion stops at the first non-digit, so "12.intent" gives 12; a name that starts with no
// digits gives 0 and sorts first.
std::uint64_t number_of(const std::string& path) {
  std::string name = foundation::path_base_name(path);
  return std::strtoull(name.c_str(), nullptr, 10);
}

}  // namespace

// Every text goes behind its own length, so DNs and records may hold any byte, zeros included. One
// change with a 5-byte DN and an empty record takes 1 + 4 + 5 + 4 = 14 bytes, 26 with magic, count
// and end mark.
std::string intent_encode(const ChangeSet& changes) {
  std::string out(ifmt::kMagic);
  fmt::append_u32(out, static_cast<std::uint32_t>(changes.size()));
  for (const RecordChange& change : changes) {
    out.push_back(static_cast<char>(change.kind));
    fmt::append_u32(out, static_cast<std::uint32_t>(change.dn.size()));
    out.append(change.dn);
    fmt::append_u32(out, static_cast<std::uint32_t>(change.record.size()));
    out.append(change.record);
  }
  out.append(ifmt::kEndMark);
  return out;
}

std::optional<ChangeSet> intent_decode(std::string_view bytes) {
  std::size_t at = 0;
  auto take_u32 = [&](std::uint32_t& value) {
    // `at` never passes the end of `bytes`, so this subtraction cannot wrap. Both helpers move
    // `at` only after the bytes are known to be there.
    if (bytes.size() - at < 4) return false;
    value = fmt::read_u32(bytes, at);
    at += 4;
    return true;
  };
  auto take_text = [&](std::string& text) {
    std::uint32_t length = 0;
    // The length is compared with what is left instead of being added to `at`, so a huge stated
    // length is refused and not read.
    if (!take_u32(length) || bytes.size() - at < length) return false;
    text.assign(bytes.substr(at, length));
    at += length;
    return true;
  };
  if (bytes.substr(0, ifmt::kMagic.size()) != ifmt::kMagic) return std::nullopt;
  at = ifmt::kMagic.size();
  std::uint32_t count = 0;
  if (!take_u32(count)) return std::nullopt;
  ChangeSet changes;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    RecordChange change;
    char kind = bytes[at++];
    if (kind != static_cast<char>(RecordChangeKind::Remove) && kind != static_cast<char>(RecordChangeKind::Add)) {
      return std::nullopt;
    }
    change.kind = static_cast<RecordChangeKind>(kind);
    if (!take_text(change.dn) || !take_text(change.record)) return std::nullopt;
    changes.push_back(std::move(change));
  }
  // The rest must be exactly the end mark: a file cut short fails, and so does one with bytes
  // after the mark.
  if (bytes.substr(at) != ifmt::kEndMark) return std::nullopt;
  return changes;
}

std::optional<std::string> intent_write(std::string_view bins_root, std::uint64_t number, const ChangeSet& changes) {
  std::string folder = folder_of(bins_root);
  foundation::create_directory(folder + "/", true);
  char name[40];
  // The largest 64-bit number has 20 digits; with ".intent" and the closing zero that is 28
  // characters, inside the 40.
  std::snprintf(name, sizeof name, ifmt::kFilePattern, static_cast<unsigned long long>(number));
  std::string path = foundation::path_join(folder, name);
  foundation::SafeFile file;
  if (!file.open(path) || !file.write(intent_encode(changes)) || !file.commit()) {
    note_write_failure(file.error_number());
    foundation::log_error("DATA_ACCESS: Failed to write the intent record {%s} %s", path.c_str(), file.error().c_str());
    return std::nullopt;
  }
  return path;
}

void intent_remove(const std::string& path) {
  foundation::remove_file(path);
  // The file's name lives in its directory, so without this sync a crash could bring the removed
  // file back, and it would count as pending again.
  platform::sync_directory(foundation::path_directory(path));
}

std::vector<std::string> intent_pending(std::string_view bins_root) {
  std::string folder = folder_of(bins_root);
  std::vector<std::string> files = foundation::list_directory(folder, "*.intent", foundation::kListFiles, false);
  std::erase_if(files, [](const std::string& path) {
    return path.size() < ifmt::kSuffix.size() || path.compare(path.size() - ifmt::kSuffix.size(), ifmt::kSuffix.size(), ifmt::kSuffix) != 0;
  });
  // Sorted by number because text order would put "10.intent" before "9.intent".
  std::sort(files.begin(), files.end(),
            [](const std::string& a, const std::string& b) { return number_of(a) < number_of(b); });
  return files;
}

}  // namespace kestrune::store
