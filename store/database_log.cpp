// The store's "BIN" named log; see database_log.h.
#include "store/database_log.h"

#include <cstdarg>
#include <cstdio>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/log.h"

namespace kestrune::store {

DatabaseLog& database_log() {
  static DatabaseLog* log = new DatabaseLog();  // outlives threads still writing at exit
  return *log;
}

bool DatabaseLog::open(std::string_view name, std::string_view directory, std::string_view file_name,
                       long maximum, int files) {
  std::lock_guard<std::mutex> hold(guard_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  name_ = std::string(name.substr(0, 511));
  path_ = foundation::path_join(directory, file_name);
  maximum_ = maximum;
  files_ = files;
  size_ = 0;
  if (maximum_ <= 0) return true;
  start_file();
  return file_ != nullptr;
}

void DatabaseLog::close() {
  std::lock_guard<std::mutex> hold(guard_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

bool DatabaseLog::is_open() const {
  std::lock_guard<std::mutex> hold(guard_);
  return file_ != nullptr;
}

std::string DatabaseLog::path() const {
  std::lock_guard<std::mutex> hold(guard_);
  return path_;
}

// Closes the file, shifts the numbered files up (the oldest is dropped) and
// opens a new one; with fewer than two files the old file is simply removed.
void DatabaseLog::start_file() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (files_ < 2) {
    std::remove(path_.c_str());
  } else {
    std::string base = foundation::path_without_extension(path_);
    std::remove((base + std::to_string(files_) + ".log").c_str());
    for (int c = files_; c >= 2; --c) {
      std::rename((base + std::to_string(c - 1) + ".log").c_str(), (base + std::to_string(c) + ".log").c_str());
    }
    for (int attempt = 0; attempt < 11; ++attempt) {
      if (std::rename(path_.c_str(), (base + "1.log").c_str()) == 0 || !foundation::file_exists(path_)) break;
      std::this_thread::yield();
    }
  }
  file_ = std::fopen(path_.c_str(), "ab");
  size_ = 0;
  if (file_) {
    std::fseek(file_, 0, SEEK_END);
    size_ = std::ftell(file_);
  }
}

void DatabaseLog::append_line(const std::string& line) {
  std::lock_guard<std::mutex> hold(guard_);
  if (!file_ || maximum_ <= 0) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ = std::ftell(file_);
  if (size_ > maximum_) start_file();
}

namespace {

std::string format_message(const char* format, va_list arguments) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  return buffer;
}

}  // namespace

void DatabaseLog::write(const char* format, ...) {
  if (!format) return;
  std::string name;
  {
    std::lock_guard<std::mutex> hold(guard_);
    if (!file_) return;
    name = name_;
  }
  va_list arguments;
  va_start(arguments, format);
  std::string line = name + ":" + format_message(format, arguments) + "\r\n";
  va_end(arguments);
  append_line(line);
}

void DatabaseLog::separator() {
  std::string name;
  {
    std::lock_guard<std::mutex> hold(guard_);
    if (!file_) return;
    name = name_;
  }
  append_line(name + ":" + std::string(50, '-') + "\r\n");
}

void DatabaseLog::write_debug(const char* format, ...) {
  if (!format) return;
  va_list arguments;
  va_start(arguments, format);
  std::string message = format_message(format, arguments);
  va_end(arguments);
  std::string name;
  {
    std::lock_guard<std::mutex> hold(guard_);
    name = name_;
  }
  append_line(name + ":Debug:" + message + "\r\n");
  foundation::log_debug("%s:%s", name.c_str(), message.c_str());
}

}  // namespace kestrune::store
