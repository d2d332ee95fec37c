// Secondary logs: written directly by their subsystem's threads, each write
// (or each batch of a thread's writes) flushed so the file is complete even
// when the process dies.
#include "foundation/named_log.h"

#include <chrono>
#include <cstdarg>
#include <thread>

#include "foundation/log.h"

namespace kestrune::foundation {

namespace {

// Formats lines for one subsystem's log, appends them to its file and replaces or rotates that
// file once it passes its maximum size. Each write goes through append(), which either adds the
// text to the calling thread's open batch or takes the log's mutex and calls append_locked().
// Batches live in a thread-local buffer, so they need the mutex only when the outermost one ends.
// Functions ending in _locked expect the mutex to be held already.
constexpr std::size_t kMaxMessage = 1023;
constexpr int kRenameTries = 11;

// A dot counts only after the last slash: "logs/database.log" gives "logs/database", while
// "logs.d/mirror" comes back unchanged.
std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

std::string numbered(const std::string& base, int n) { return base + std::to_string(n) + ".log"; }

// Cuts the message to 1023 bytes; the name and line ending are added afterwards and do not count.
std::string format_message(const char* format, va_list values) {
  char message[kMaxMessage + 1];
  std::vsnprintf(message, sizeof message, format, values);
  return message;
}

// The lines held by this thread's open batch, for one log at a time.
struct HeldLines {
  const void* log = nullptr;
  std::string text;
};
thread_local HeldLines held_lines;

}  // namespace

NamedLog::~NamedLog() { close(); }

NamedLog::Batch::Batch(NamedLog& log) : log_(log) {
  // Only the first batch on a thread claims the buffer. A nested batch, even for another log, does
  // nothing, and lines for that other log are written at once.
  if (held_lines.log == nullptr) {
    held_lines.log = &log_;
    outermost_ = true;
  }
}

NamedLog::Batch::~Batch() {
  if (!outermost_) return;
  // The buffer is released before the file is touched, so the thread can start a new batch
  // whatever happens next. The log must outlive the batch.
  std::string text = std::move(held_lines.text);
  held_lines.text.clear();
  held_lines.log = nullptr;
  if (text.empty()) return;
  std::lock_guard<std::mutex> guard(log_.mutex_);
  log_.append_locked(text);
}

void NamedLog::append(const std::string& text) {
  if (held_lines.log == this) {
    held_lines.text += text;
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  append_locked(text);
}

bool NamedLog::open(std::string_view name, std::string_view directory, std::string_view file_name,
                    long max_size, int files) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  name_ = std::string(name.substr(0, 511));
  path_ = std::string(directory);
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  path_ += file_name;
  max_size_ = max_size;
  files_ = files;
  current_size_ = 0;
  // A disabled log still counts as opened, and path() reports its name, but append_locked() drops
  // its lines.
  if (max_size_ <= 0) return true;
  start_locked();
  return file_ != nullptr;
}

void NamedLog::start_locked() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (files_ < 2) {
    std::remove(path_.c_str());
  } else {
    std::string base = base_of(path_);
    std::remove(numbered(base, files_).c_str());
    // Runs from the highest number down so that no file overwrites one not yet moved. With 3
    // files, number 3 is removed, 2 becomes 3, 1 becomes 2, and the current file then becomes 1.
    for (int c = files_; c >= 2; --c) std::rename(numbered(base, c - 1).c_str(), numbered(base, c).c_str());
    for (int attempt = 0; attempt < kRenameTries; ++attempt) {
      if (std::rename(path_.c_str(), numbered(base, 1).c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  file_ = std::fopen(path_.c_str(), "ab");
  current_size_ = 0;
  if (file_ != nullptr) {
    // If the renames failed, the old file is still there and is appended to, so the size is taken
    // from its real end.
    std::fseek(file_, 0, SEEK_END);
    current_size_ = std::ftell(file_);
  }
}

void NamedLog::append_locked(const std::string& text) {
  // Lines are also dropped after close() or a failed reopen, until open() is called again.
  if (max_size_ <= 0 || file_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  current_size_ = std::ftell(file_);
  // Checked after writing, so a file may pass the maximum by its last write, and a batch is never
  // split between two files.
  if (current_size_ > max_size_) start_locked();
}

void NamedLog::write(const char* format, ...) {
  std::string text;
  if (format == nullptr || format[0] == '\0') {
    text = std::string(50, '-') + "\r\n";
  } else {
    va_list values;
    va_start(values, format);
    text = format_message(format, values);
    va_end(values);
    text = name_ + ":" + text + "\r\n";
  }
  append(text);
}

void NamedLog::write_rule() { append(std::string(50, '-') + "\r\n"); }

void NamedLog::write_debug(const char* format, ...) {
  if (format == nullptr) return;
  va_list values;
  va_start(values, format);
  std::string message = format_message(format, values);
  va_end(values);
  append(name_ + ":Debug:" + message + "\r\n");
  // Called after append() has released the mutex, so the main log is never entered with this log
  // locked.
  log_debug("%s:%s", name_.c_str(), message.c_str());
}

// Harmless when repeated, as the destructor does after an explicit close.
void NamedLog::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

std::string NamedLog::path() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return path_;
}

long NamedLog::current_size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return current_size_;
}

}  // namespace kestrune::foundation
