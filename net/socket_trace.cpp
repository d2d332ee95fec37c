// Socket trace file shared by every channel.
#include "net/socket_trace.h"

#include <cstdio>
#include <mutex>

namespace kestrune::net {
namespace {

std::mutex trace_lock;
std::FILE* trace_file = nullptr;

}  // namespace

bool open_trace(std::string_view directory, std::string_view file_name, bool remove_first) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += file_name;
  std::lock_guard guard(trace_lock);
  // The old file is closed before the new one is tried, so a failed open leaves tracing off.
  if (trace_file != nullptr) {
    std::fclose(trace_file);
    trace_file = nullptr;
  }
  if (remove_first) std::remove(path.c_str());
  // Append mode keeps earlier content unless remove_first deleted it; the e flag closes the
  // descriptor on exec.
  trace_file = std::fopen(path.c_str(), "abe");
  return trace_file != nullptr;
}

void close_trace() {
  std::lock_guard guard(trace_lock);
  if (trace_file != nullptr) std::fclose(trace_file);
  trace_file = nullptr;
}

bool trace_is_open() {
  std::lock_guard guard(trace_lock);
  return trace_file != nullptr;
}

std::string trace_escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // Control bytes and both angle brackets become three-digit decimal codes, so a carriage return
    // shows as <013> and a literal < as <060>, which can't be mistaken for a code. Bytes above 127
    // pass unchanged.
    if (byte < 32 || byte == 127 || c == '<' || c == '>') {
      char code[8];
      std::snprintf(code, sizeof code, "<%03d>", byte);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

void trace_text(std::string_view text) {
  std::lock_guard guard(trace_lock);
  if (trace_file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), trace_file);
  std::fflush(trace_file);
}

void trace_bytes(std::string_view introduction, std::string_view bytes) {
  std::lock_guard guard(trace_lock);
  if (trace_file == nullptr) return;
  // One write under the lock keeps records of different threads apart. The introduction goes in
  // unescaped.
  std::string record(introduction);
  record += trace_escape(bytes);
  record += "'\r\n";
  std::fwrite(record.data(), 1, record.size(), trace_file);
  std::fflush(trace_file);
}

}  // namespace kestrune::net
