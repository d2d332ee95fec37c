// A secondary log of one subsystem (the store's "BIN" log in database.log,
// the replication "Mirror" log): unqueued lines "<name>:<message>\r\n",
// flushed at once, restarted or rotated when the file passes its maximum.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrune::foundation {

class NamedLog {
 public:
  // While one lives, the lines this thread writes to the log are held and
  // then written together with a single flush when the outermost one ends:
  // a change writes several lines, and each flush is a system call.
  class Batch {
   public:
    explicit Batch(NamedLog& log);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    NamedLog& log_;
    bool outermost_ = false;
  };

  NamedLog() = default;
  ~NamedLog();
  NamedLog(const NamedLog&) = delete;
  NamedLog& operator=(const NamedLog&) = delete;

  // With `max_size` above 0 the log starts at once (a new file: with fewer
  // than 2 files the old one is removed, otherwise the files are rotated);
  // with 0 or less it never writes. False when the file cannot be opened.
  bool open(std::string_view name, std::string_view directory, std::string_view file_name,
            long max_size, int files);
  // "<name>:<message>\r\n"; an empty format writes a line of 50 "-".
  [[gnu::format(printf, 2, 3)]] void write(const char* format, ...);
  // "<name>:Debug:<message>\r\n", also written to the main log at debug level.
  [[gnu::format(printf, 2, 3)]] void write_debug(const char* format, ...);
  // The separator line of 50 "-" (what an empty format writes).
  void write_rule();
  void close();

  std::string path() const;
  long current_size() const;

 private:
  void append_locked(const std::string& text);
  // Appends at once, or to this thread's batch of this log when one is open.
  void append(const std::string& text);
  void start_locked();

  mutable std::mutex mutex_;
  std::string name_;
  std::string path_;
  long current_size_ = 0;
  long max_size_ = 0;
  int files_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace kestrune::foundation
