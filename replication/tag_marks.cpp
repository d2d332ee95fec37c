// Origin marks; see tag_marks.h.
#include "replication/tag_marks.h"

#include <cctype>
#include <cstdio>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "replication/incoming.h"

namespace kestrune::replication {
namespace {

// Map keys go through this, so "SiteA" and "sitea" share one mark; the file name keeps the
// spelling the caller gave.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

TagMarks::TagMarks(std::string base_directory) : base_(std::move(base_directory)) {}

void TagMarks::load() {
  std::lock_guard<std::mutex> hold(guard_);
  marks_.clear();
  for (const std::string& path : foundation::list_files(base_, "*.dat")) {
    std::string tag = foundation::path_base_name(path, true);
    if (!stream_origin(tag)) continue;
    std::string text;
    long long seconds = 0;
    int millis = 0;
    // Both numbers must be there and in range, else the mark is 0.0. The origin still gets its
    // entry, so `mark` answers zero for it and not nothing, as it does for an unknown tag.
    if (!foundation::read_file(path, text) || std::sscanf(text.c_str(), "%lld.%d", &seconds, &millis) != 2 ||
        millis < 0 || millis > 999 || seconds < 0) {
      seconds = 0;
      millis = 0;
    }
    marks_[lower(tag)] = seconds * 1000 + millis;
  }
}

std::optional<JournalMillis> TagMarks::mark(const std::string& tag) const {
  std::lock_guard<std::mutex> hold(guard_);
  auto found = marks_.find(lower(tag));
  if (found == marks_.end()) return std::nullopt;
  return found->second;
}

// The caller holds `guard_`; the mutex is not recursive, so it must not be taken again here.
bool TagMarks::write_locked(const std::string& tag, JournalMillis mark) {
  char line[64];
  // The milliseconds are a plain number without leading zeros: 5007 is written as "5.7", and
  // `load` reads it back as 5 * 1000 + 7.
  std::snprintf(line, sizeof line, "%lld.%lld", static_cast<long long>(mark / 1000),
                static_cast<long long>(mark % 1000));
  std::string error;
  if (!foundation::safe_write_file(foundation::path_join(base_, tag + ".dat"), line, &error)) {
    foundation::log_error("REPLICATE: [%s] Failed to write the applied mark: %s", tag.c_str(), error.c_str());
    return false;
  }
  // Set only after the file is written, so a failed write leaves the old mark and a later `raise`
  // tries again.
  marks_[lower(tag)] = mark;
  return true;
}

bool TagMarks::raise(const std::string& tag, JournalMillis mark) {
  std::lock_guard<std::mutex> hold(guard_);
  auto found = marks_.find(lower(tag));
  // An equal or lower mark is a success without a write.
  if (found != marks_.end() && found->second >= mark) return true;
  return write_locked(tag, mark);
}

bool TagMarks::create(const std::string& tag) {
  std::lock_guard<std::mutex> hold(guard_);
  // A known origin keeps its mark; creating it again does not reset it to zero.
  if (marks_.count(lower(tag)) != 0) return true;
  return write_locked(tag, 0);
}

}  // namespace kestrune::replication
