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

std::string line_of(const std::string& key, const WriteStamp& stamp) {
  return std::to_string(stamp.when) + " " + stamp.tag + " " + key + "\n";
}

}  // namespace

bool stamp_before(const WriteStamp& a, const WriteStamp& b) {
  if (a.when != b.when) return a.when < b.when;
  return lower(a.tag) < lower(b.tag);
}

WriteStamps::WriteStamps(std::string path) : path_(std::move(path)) {}

WriteStamps::~WriteStamps() {
  if (fd_ >= 0) ::close(fd_);
}

std::string WriteStamps::key_of(std::string_view dn) {
  auto normal = store::dn_normal_form(dn);
  return normal ? *normal : lower(dn);
}

bool WriteStamps::load(std::string& error) {
  std::lock_guard<std::mutex> hold(guard_);
  stamps_.clear();
  std::string text;
  if (foundation::read_file(path_, text)) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // A torn last line (a crash mid-append) is simply not a stamp.
      std::size_t first = line.find(' ');
      std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      if (second == std::string::npos) continue;
      WriteStamp stamp;
      try {
        stamp.when = std::stoll(line.substr(0, first));
      } catch (...) {
        continue;
      }
      stamp.tag = line.substr(first + 1, second - first - 1);
      std::string key = line.substr(second + 1);
      auto found = stamps_.find(key);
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
  auto current = stamp_of(dn);
  return !current || stamp_before(*current, stamp);
}

bool WriteStamps::record(std::string_view dn, const WriteStamp& stamp) {
  std::string key = key_of(dn);
  std::lock_guard<std::mutex> hold(guard_);
  auto found = stamps_.find(key);
  if (found != stamps_.end() && !stamp_before(found->second, stamp)) return true;
  stamps_[key] = stamp;
  if (fd_ < 0) return false;
  std::string line = line_of(key, stamp);
  if (!platform::append_whole(fd_, line.data(), line.size()) || !platform::sync_data(fd_)) {
    foundation::log_error("REPLICATE: Failed to keep the writer of '%s' in %s", key.c_str(), path_.c_str());
    return false;
  }
  return true;
}

}  // namespace kestrune::replication
