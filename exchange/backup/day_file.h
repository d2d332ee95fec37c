// Appending change records to today's day file. The one idea: appends are
// made durable in groups - fsync at most a second after the first unsynced
// record, and always before a whole backup, a day change and a stop - so a
// busy directory does not pay one fsync per change and a clean stop loses
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::exchange::backup {

// The day file's name for the display-local date of `instant`.
std::string day_file_name(std::int64_t instant, int zone_offset);

class DayFileWriter {
 public:
  DayFileWriter() = default;
  ~DayFileWriter() { close(); }
  DayFileWriter(const DayFileWriter&) = delete;
  DayFileWriter& operator=(const DayFileWriter&) = delete;

  // Appends each record, preceded by CR LF, to `directory`/`name`
  // (created 0600). False when the file cannot be opened or written; the
  // records were then not appended (a partial write is cut off again).
  bool append(const std::string& directory, const std::string& name, const std::vector<std::string>& records,
              std::int64_t now_ms);
  // fsync when something is unsynced and a second has passed since the
  // first unsynced append (or always, with `now_ms` < 0).
  void sync(std::int64_t now_ms = -1);
  // Syncs and closes; the next append opens again.
  void close();
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::int64_t unsynced_since_ms_ = -1;
};

}  // namespace kestrune::exchange::backup
