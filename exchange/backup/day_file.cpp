// Day-file appends; see day_file.h.
#include "exchange/backup/day_file.h"

#include "exchange/backup/backup_format.h"
#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "platform/files.h"

namespace kestrune::exchange::backup {

namespace {
// Names day files by local date and appends records to the current one through a descriptor kept
// open between calls. append() switches files when the path changes and notes when unsynced data
// began; sync() flushes once that is old enough. No timer runs here, so the caller must keep
// calling sync().
constexpr std::int64_t kSyncIntervalMs = 1000;
}

std::string day_file_name(std::int64_t instant, int zone_offset) {
  return kDayFilePrefix + foundation::time_format({instant, zone_offset}, kDayFileDatePattern) + kDayFileExtension;
}

bool DayFileWriter::append(const std::string& directory, const std::string& name,
                           const std::vector<std::string>& records, std::int64_t now_ms) {
  const std::string path = foundation::path_join(directory, name);
  if (path != path_) close();
  if (fd_ < 0) {
    fd_ = platform::open_for_append(path);
    if (fd_ < 0) return false;
    path_ = path;
  }
  std::string text;
  for (const std::string& record : records) {
    text += kRecordSeparator;
    text += record;
  }
  // Half a record would spoil every record appended after it.
  if (!platform::append_whole(fd_, text.data(), text.size())) {
    close();
    return false;
  }
  // Later appends leave this time alone, or steady traffic would keep putting the fsync off. After
  // appends at 5000 and 5900, sync(5999) waits and sync(6000) flushes.
  if (unsynced_since_ms_ < 0) unsynced_since_ms_ = now_ms;
  return true;
}

void DayFileWriter::sync(std::int64_t now_ms) {
  if (fd_ < 0 || unsynced_since_ms_ < 0) return;
  if (now_ms >= 0 && now_ms - unsynced_since_ms_ < kSyncIntervalMs) return;
  platform::sync_descriptor(fd_);
  unsynced_since_ms_ = -1;
}

void DayFileWriter::close() {
  if (fd_ < 0) return;
  // Without an argument the interval is ignored, so pending data is flushed before the descriptor
  // goes.
  sync();
  platform::close_descriptor(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace kestrune::exchange::backup
