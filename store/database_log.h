// The store's own log, "database.log": one line per step of every add and
// remove, so that after a crash the last record touched can be traced. A
// named log with the name "BIN", rotated at 1,000,000 bytes with 4 files.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrune::store {

inline constexpr const char* kDatabaseLogName = "BIN";
inline constexpr const char* kDatabaseLogFile = "database.log";
inline constexpr long kDatabaseLogMaximum = 1000000;
inline constexpr int kDatabaseLogFiles = 4;

class DatabaseLog {
 public:
  DatabaseLog() = default;
  ~DatabaseLog() { close(); }
  DatabaseLog(const DatabaseLog&) = delete;
  DatabaseLog& operator=(const DatabaseLog&) = delete;

  // Opens `file_name` in `directory` (rotating what was there). With a
  // maximum of 0 or less the log never writes. False when it cannot be opened.
  bool open(std::string_view name, std::string_view directory, std::string_view file_name, long maximum,
            int files);
  void close();
  bool is_open() const;

  // "%s:%s\r\n" with the name and the message. Several store threads write
  // at once, so lines are serialised.
  [[gnu::format(printf, 2, 3)]] void write(const char* format, ...);
  // The empty separator line: 50 "-" after the name.
  void separator();
  // "%s:Debug:%s\r\n", also sent to the main log at debug level.
  [[gnu::format(printf, 2, 3)]] void write_debug(const char* format, ...);

  std::string path() const;

 private:
  void append_line(const std::string& line);
  void start_file();  // caller holds guard_

  mutable std::mutex guard_;
  std::string name_;
  std::string path_;
  long maximum_ = 0;
  int files_ = 0;
  long size_ = 0;
  std::FILE* file_ = nullptr;
};

// The process's database log, opened by the data access layer at start.
DatabaseLog& database_log();

}  // namespace kestrune::store
