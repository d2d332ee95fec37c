// The main log: every subsystem writes diagnostics through these four writers.
// Lines from worker threads are queued and put on disk by the main thread's
// flushes, so a writer never touches the file. Messages keep their subsystem
// prefix ("NLDAP:", "BIN_BASE:", ...) as part of the text.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/thread_identity.h"

namespace kestrune::foundation {

enum LogLevel : int { kLogError = 0, kLogInfo = 1, kLogDebug = 2, kLogExtDebug = 3 };

[[gnu::format(printf, 1, 2)]] void log_error(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_info(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_debug(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_edebug(const char* format, ...);
[[gnu::format(printf, 2, 3)]] void log_write(int level, const char* format, ...);
void log_vwrite(int level, const char* format, va_list values);

struct LogLevelRow {
  const char* name;   // the "log_level" setting value
  const char* label;  // written after the thread identity
};

inline constexpr std::array<LogLevelRow, 4> kLogLevels{{
    {"error", "Error: "},
    {"info", " Info: "},
    {"debug", "Debug: "},
    {"ext_debug", "EDebug: "},
}};

// Beyond this many unflushed lines further lines are counted as lost, which
// bounds the memory a stalled main thread can cause.
inline constexpr std::size_t kLogBacklogLimit = 9999;

class LogFile {
 public:
  // `owner` is the thread whose writes flush at once (the main thread).
  explicit LogFile(ThreadIdentity owner = current_thread_identity());
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Rotation threshold in bytes (0: no limit) and number of numbered files
  // (0: no rotation).
  void set_limits(long max_size, int files, bool echo_all = false);
  // Closes any open file and opens `directory`/`name` for appending; unless
  // `name_is_final` the name's extension is replaced by ".log". On failure
  // the log switches itself off (file level -1) and returns false.
  bool open(std::string_view directory, std::string_view name, bool name_is_final);
  // Writes to `stream` (standard error), which stays open and is never
  // rotated: a one-shot command run beside a live server must leave that
  // server's log files alone.
  void open_stream(std::FILE* stream);
  // "error", "info", "debug", "ext_debug"; false for another name.
  bool set_level_by_name(std::string_view name);
  void set_file_level(int level);
  int file_level() const;
  void set_echo_level(int level);
  int echo_level() const;
  // Shifts base.log to base1.log, base1.log to base2.log, ... dropping the
  // oldest; the next write starts a new file. False (and rotation off) when
  // the current file could not be renamed.
  bool rotate();
  // Queues one formatted message (a line feed is added when missing); the
  // owner's writes are flushed at once.
  void write(int level, std::string_view message);
  // Writes the queued lines; returns how many reached the file.
  int flush();
  // Flushes and closes the file.
  void close();

  std::string path() const;
  long current_size() const;
  const ThreadIdentity& owner() const { return owner_; }

 private:
  bool open_locked();
  bool rotate_locked();
  void close_file_locked();
  int stop_locked(std::vector<std::string>& lines, int written);
  // Tells log_vwrite the file level when this is the current log.
  void publish_level();

  const ThreadIdentity owner_;
  mutable std::mutex mutex_;  // the LDAP_LOG lock: queues and file
  std::vector<std::string> file_queue_;
  std::vector<std::string> console_queue_;
  int files_ = 0;
  bool rotation_failed_ = false;
  bool echo_all_ = false;
  int echo_level_ = -1;
  // Atomic so that writers can drop a line without the lock; changed under it.
  std::atomic<int> file_level_{kLogInfo};
  std::string path_;
  long max_size_ = 0;
  long current_size_ = 0;
  std::FILE* file_ = nullptr;
  bool owns_file_ = true;  // false for a stream given to open_stream
};

// The process's log (null: logging off). Writers take a shared copy, so a
// log detached by start-up stays alive until its last writer is done.
void log_make_current(std::shared_ptr<LogFile> log);
std::shared_ptr<LogFile> log_current();
// Flushes the current log; 0 when there is none.
int log_flush();
// Lines dropped because the backlog was full, since the last report.
int log_lost_lines();
// Descriptor of the current log's open file, or -1: only for the fatal
// signal handler, which may write nothing but raw bytes.
int log_fatal_descriptor();

}  // namespace kestrune::foundation
