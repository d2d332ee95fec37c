// The last writer of every replicated DN; see write_stamps.h.
#include "replication/write_stamps.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "platform/files.h"
#include "store/dn.h"

namespace kestrune::replication {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The key comes last because a DN may hold blanks; the parser cuts at the first two only.
std::string line_of(const std::string& key, const WriteStamp& stamp) {
  return std::to_string(stamp.when) + " " + stamp.tag + " " + key + "\n";
}

}  // namespace

std::optional<StampLine> parse_stamp_line(std::string_view line) {
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // At most 18 digits, so the sum fits a signed 64-bit number. A line without two blanks, or one
  // that starts with a blank, is no stamp.
  if (second == std::string_view::npos || first == 0 || first > 18) return std::nullopt;
  StampLine out;
  for (char c : line.substr(0, first)) {
    if (c < '0' || c > '9') return std::nullopt;
    out.stamp.when = out.stamp.when * 10 + (c - '0');
  }
  out.stamp.tag = std::string(line.substr(first + 1, second - first - 1));
  out.key = std::string(line.substr(second + 1));
  if (!valid_tag(out.stamp.tag) || out.key.empty() || out.key.find('\n') != std::string::npos ||
      out.key.find('\r') != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

bool stamp_before(const WriteStamp& a, const WriteStamp& b) {
  if (a.when != b.when) return a.when < b.when;
  // Stamps of 1000 from "alpha" and 1000 from "Beta" order alpha first, so Beta wins on every
  // server. With equal time and tag neither is before the other.
  return lower(a.tag) < lower(b.tag);
}

WriteStamps::WriteStamps(std::string path) : path_(std::move(path)) {}

WriteStamps::~WriteStamps() {
  if (fd_ >= 0) ::close(fd_);
}

std::string WriteStamps::key_of(std::string_view dn) {
  // DNs name entries without regard to case, whatever spelling a client
  // used.
  auto normal = store::dn_normal_form(dn);
  // A DN that has no normal form is still keyed, by its own text in lower case.
  return lower(normal ? *normal : dn);
}

// Reads the file, keeps the latest stamp of each key, rewrites the file with one line per key and
// only then opens it for appending, so new lines follow the compacted ones. A file that cannot be
// read counts as empty.
bool WriteStamps::load(std::string& error) {
  std::lock_guard<std::mutex> hold(guard_);
  stamps_.clear();
  std::string text;
  if (foundation::read_file(path_, text)) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      auto parsed = parse_stamp_line(line);
      if (!parsed) continue;
      const WriteStamp& stamp = parsed->stamp;
      const std::string& key = parsed->key;
      auto found = stamps_.find(key);
      // The later stamp wins wherever its line stands, so the result does not hang on the order of
      // the lines.
      if (found == stamps_.end() || stamp_before(found->second, stamp)) stamps_[key] = stamp;
    }
  }
  std::string compact;
  for (const auto& [key, stamp] : stamps_) compact += line_of(key, stamp);
  if (!foundation::safe_write_file(path_, compact, &error)) return false;
  fd_ = platform::open_for_append(path_);
  if (fd_ < 0) {
    error = "Failed to open " + path_;
    return false;
  }
  return true;
}

std::optional<WriteStamp> WriteStamps::stamp_of(std::string_view dn) const {
  std::lock_guard<std::mutex> hold(guard_);
  auto found = stamps_.find(key_of(dn));
  if (found == stamps_.end()) return std::nullopt;
  return found->second;
}

bool WriteStamps::newer(std::string_view dn, const WriteStamp& stamp) const {
  // `stamp_of` takes the lock itself, so it must not be held here. The answer can be outdated once
  // the lock is released; `record` therefore compares again under its own hold.
  auto current = stamp_of(dn);
  return !current || stamp_before(*current, stamp);
}

bool WriteStamps::record(std::string_view dn, const WriteStamp& stamp) {
  std::string key = key_of(dn);
  std::lock_guard<std::mutex> hold(guard_);
  auto found = stamps_.find(key);
  // An equal or older stamp changes nothing and is a success.
  if (found != stamps_.end() && !stamp_before(found->second, stamp)) return true;
  stamps_[key] = stamp;
  // Without an open file, as before `load`, the stamp holds in memory only, and false tells the
  // caller so.
  if (fd_ < 0) return false;
  std::string line = line_of(key, stamp);
  // True is returned only once the line is appended and synced. The lock is held throughout, so
  // lines reach the file in the order the map took them.
  if (!platform::append_whole(fd_, line.data(), line.size()) || !platform::sync_data(fd_)) {
    foundation::log_error("REPLICATE: Failed to keep the writer of '%s' in %s", key.c_str(), path_.c_str());
    return false;
  }
  return true;
}

}  // namespace kestrune::replication
