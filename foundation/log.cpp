// The main log: lines are queued under the log's lock by any thread and put on
// disk by flushes of the owner thread, with size-limited rotation into
// numbered files and an optional echo on standard output.
//
// The log's own mutex plays the part of the LDAP_LOG named lock rather than
// taking it from the MutexRegistry: the registry writes its dumps and its
// "MUTEX:" complaints through this log and flushes it before ending a
// deadlocked process, and the log is written long before the named locks are
// defined at the start of serving and after they are freed (when a named lock
// does nothing, which would leave the queues unguarded while the signal
// thread or late worker threads still write).
#include "foundation/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/date_time.h"
#include "foundation/file_utils.h"

namespace kestrune::foundation {

namespace {

constexpr std::size_t kMaxMessage = 1023;
constexpr int kRenameTries = 11;

std::atomic<int> g_lost_lines{0};
std::atomic<int> g_fatal_descriptor{-1};
std::mutex g_current_mutex;
std::shared_ptr<LogFile> g_current;
// Under g_current_mutex: which log is current (compared, never followed),
// and its file level, read without a lock by every writer so that a line
// the log would drop (the debug lines of every request, at the usual
// levels) is dropped before it is formatted or any lock is taken.
const LogFile* g_current_raw = nullptr;
std::atomic<int> g_current_level{-1};

std::string numbered(const std::string& base, int n) { return base + std::to_string(n) + ".log"; }

}  // namespace

LogFile::LogFile(ThreadIdentity owner) : owner_(owner) {}

LogFile::~LogFile() { close(); }

void LogFile::set_limits(long max_size, int files, bool echo_all) {
  std::lock_guard<std::mutex> guard(mutex_);
  max_size_ = max_size;
  files_ = files;
  echo_all_ = echo_all;
}

bool LogFile::open(std::string_view directory, std::string_view name, bool name_is_final) {
  std::lock_guard<std::mutex> guard(mutex_);
  close_file_locked();
  owns_file_ = true;
  std::string file(name);
  if (!name_is_final) file = path_without_extension(file) + ".log";
  path_ = path_join(directory, file);
  if (!open_locked()) {
    file_level_ = -1;
    publish_level();
    return false;
  }
  return true;
}

void LogFile::open_stream(std::FILE* stream) {
  std::lock_guard<std::mutex> guard(mutex_);
  close_file_locked();
  file_ = stream;
  owns_file_ = false;
  files_ = 0;
  max_size_ = 0;
  current_size_ = 0;
}

bool LogFile::open_locked() {
  if (!owns_file_) return false;
  const std::string& path = path_.empty() ? std::string("init.log") : path_;
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) return false;
  std::fseek(file_, 0, SEEK_END);
  current_size_ = std::ftell(file_);
  g_fatal_descriptor.store(fileno(file_));
  return true;
}

void LogFile::close_file_locked() {
  if (file_ == nullptr) return;
  if (!owns_file_) {
    std::fflush(file_);
    file_ = nullptr;
    return;
  }
  if (g_fatal_descriptor.load() == fileno(file_)) g_fatal_descriptor.store(-1);
  std::fclose(file_);
  file_ = nullptr;
}

bool LogFile::set_level_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kLogLevels.size(); ++i) {
    if (name == kLogLevels[i].name) {
      set_file_level(static_cast<int>(i));
      return true;
    }
  }
  return false;
}

void LogFile::set_file_level(int level) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    file_level_ = level;
  }
  publish_level();
}

int LogFile::file_level() const { return file_level_.load(); }

void LogFile::publish_level() {
  std::lock_guard<std::mutex> guard(g_current_mutex);
  if (g_current_raw == this) g_current_level.store(file_level_.load());
}

void LogFile::set_echo_level(int level) {
  std::lock_guard<std::mutex> guard(mutex_);
  echo_level_ = level;
}

int LogFile::echo_level() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return echo_level_;
}

std::string LogFile::path() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return path_.empty() ? std::string("init.log") : path_;
}

long LogFile::current_size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return current_size_;
}

bool LogFile::rotate() {
  std::lock_guard<std::mutex> guard(mutex_);
  return rotate_locked();
}

bool LogFile::rotate_locked() {
  if (files_ <= 0 || !owns_file_) return true;
  close_file_locked();
  std::string current = path_.empty() ? std::string("init.log") : path_;
  std::string base = path_without_extension(current);
  remove_file(numbered(base, files_));
  for (int c = files_; c >= 2; --c) rename_file(numbered(base, c - 1), numbered(base, c));
  // With no current file there is nothing to shift; that is no reason to
  // switch rotation off (every first start would otherwise do so).
  if (!file_exists(current)) return true;
  for (int attempt = 0; attempt < kRenameTries; ++attempt) {
    if (rename_file(current, numbered(base, 1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  files_ = 0;
  rotation_failed_ = true;
  return false;
}

void LogFile::write(int level, std::string_view message) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (level > file_level_) return;
  }
  std::string text(message.substr(0, kMaxMessage));
  if ((text.empty() || text.back() != '\n') && text.size() < kMaxMessage) text += '\n';

  bool full;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    full = file_queue_.size() > kLogBacklogLimit;
  }
  if (full) {
    flush();
    std::lock_guard<std::mutex> guard(mutex_);
    if (file_queue_.size() > kLogBacklogLimit) {
      g_lost_lines.fetch_add(1);
      return;
    }
  }

  std::string line;
  if (text[0] == '\n') {
    line = text;
  } else {
    ThreadIdentity me = current_thread_identity();
    char head[64];
    std::snprintf(head, sizeof head, " [%11s] ", identity_text(me).c_str());
    line = time_format(time_now_display(), kLogDatePattern);
    line += head;
    line += kLogLevels[level < 0 ? 0 : (level > 3 ? 3 : level)].label;
    line += text;
  }

  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (echo_all_ || level <= echo_level_) console_queue_.push_back(line);
    file_queue_.push_back(std::move(line));
  }
  if (current_thread_identity() == owner_) flush();
}

int LogFile::stop_locked(std::vector<std::string>& lines, int written) {
  file_level_ = -1;
  publish_level();
  lines.clear();
  if (file_ != nullptr) std::fflush(file_);
  return written;
}

int LogFile::flush() {
  std::lock_guard<std::mutex> guard(mutex_);
  int lost = g_lost_lines.load();
  if (lost > 0 && file_ != nullptr) {
    std::printf("Lost %d log lines%s", lost, "\r\n");
    std::fprintf(file_, "*** Lost %d log lines ***%s", lost, "\r\n");
    g_lost_lines.fetch_sub(lost);
  }
  if (file_ == nullptr && file_level_ >= 0) {
    if (!open_locked()) {
      file_level_ = -1;
      publish_level();
      file_queue_.clear();
      console_queue_.clear();
      return 0;
    }
  }
  if (!console_queue_.empty()) {
    for (const std::string& line : console_queue_) {
      bool bare = line.empty() || line[0] == '\0' || line[0] == '\r' || line[0] == '\n';
      std::fputs(bare || line.size() < 3 ? line.c_str() : line.c_str() + 3, stdout);
    }
    std::fflush(stdout);
    console_queue_.clear();
  }

  std::vector<std::string> lines;
  lines.swap(file_queue_);
  int written = 0;
  if (file_ == nullptr) return 0;  // the log is off: queued lines are dropped
  for (const std::string& line : lines) {
    if (files_ > 0 && max_size_ > 0 && current_size_ > max_size_) {
      if (!rotate_locked() && current_size_ > 2 * max_size_) return stop_locked(lines, written);
      if (file_ == nullptr && !open_locked()) return stop_locked(lines, written);
    } else if (rotation_failed_ && max_size_ > 0 && current_size_ > 2 * max_size_) {
      // Rotation is off (a rename failed): the file may grow to twice its
      // limit and then the log stops.
      return stop_locked(lines, written);
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
      close_file_locked();
      std::printf("Error printing to log file\n");
      return stop_locked(lines, written);
    }
    current_size_ += static_cast<long>(line.size());
    ++written;
  }
  if (written > 0) std::fflush(file_);
  return written;
}

void LogFile::close() {
  flush();
  std::lock_guard<std::mutex> guard(mutex_);
  file_queue_.clear();
  console_queue_.clear();
  close_file_locked();
}

void log_make_current(std::shared_ptr<LogFile> log) {
  std::shared_ptr<LogFile> previous;
  std::lock_guard<std::mutex> guard(g_current_mutex);
  g_current_raw = log.get();
  g_current_level.store(log ? log->file_level() : -1);
  previous = std::move(g_current);
  g_current = std::move(log);
  // `previous` may be the last hold on the old log: it is closed after the
  // guard is released (declared before it), since closing publishes levels.
}

std::shared_ptr<LogFile> log_current() {
  std::lock_guard<std::mutex> guard(g_current_mutex);
  return g_current;
}

int log_flush() {
  auto log = log_current();
  return log ? log->flush() : 0;
}

int log_lost_lines() { return g_lost_lines.load(); }

int log_fatal_descriptor() { return g_fatal_descriptor.load(); }

void log_vwrite(int level, const char* format, va_list values) {
  if (format == nullptr || level > g_current_level.load(std::memory_order_relaxed)) return;
  auto log = log_current();
  if (!log || level > log->file_level()) return;
  char message[kMaxMessage + 1];
  std::vsnprintf(message, sizeof message, format, values);
  log->write(level, message);
}

#define KESTRUNE_LOG_WRITER(function, level)     \
  void function(const char* format, ...) {       \
    va_list values;                              \
    va_start(values, format);                    \
    log_vwrite(level, format, values);           \
    va_end(values);                              \
  }

KESTRUNE_LOG_WRITER(log_error, kLogError)
KESTRUNE_LOG_WRITER(log_info, kLogInfo)
KESTRUNE_LOG_WRITER(log_debug, kLogDebug)
KESTRUNE_LOG_WRITER(log_edebug, kLogExtDebug)
#undef KESTRUNE_LOG_WRITER

void log_write(int level, const char* format, ...) {
  va_list values;
  va_start(values, format);
  log_vwrite(level, format, values);
  va_end(values);
}

}  // namespace kestrune::foundation
