// The process object over platform/process: reporters, the fixed child
// environment, argument splitting, and reads that stop at the 0xFF end byte.
#include "foundation/spawn.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/log.h"

namespace kestrune::foundation {
namespace {

// Runs an external program and talks to it through pipes: sp_open splits the command line,
// sp_open_arguments starts the child, sp_write and sp_end_input send the request, and sp_gets
// collects lines through sp_read until sp_at_end. sp_init has to come first, or no child is
// started. The reporters and the last error text are shared by all threads, each group under its
// own mutex. A SpawnedProcess has no lock, so its calls must not overlap.
constexpr const char* kSpawnVersion = "2.1c";
// The cast keeps this a plain char even where char is signed; memchr in sp_read converts it back
// to the octet 0xFF.
constexpr char kEndOfData = static_cast<char>(0xFF);
constexpr std::size_t kErrorOutputKept = 4096;
constexpr std::size_t kLineBufferSize = 2000;
constexpr int kCloseGraceMs = 500;

std::mutex reporter_mutex;
SpawnReporter error_reporter = nullptr;
SpawnReporter info_reporter = nullptr;
SpawnReporter debug_reporter = nullptr;
bool initialised = false;

std::mutex last_error_mutex;
std::string last_error;

// The slot comes by reference so that it is read under the mutex, not at the call. The reporter
// runs after the mutex is released and may therefore take other locks or call back in here. A null
// reporter drops the message. Text beyond 599 characters is cut, and with the 11-character prefix
// it still fits into `line`.
[[gnu::format(printf, 2, 3)]] void report(const SpawnReporter& slot, const char* format, ...) {
  SpawnReporter reporter;
  {
    std::lock_guard<std::mutex> hold(reporter_mutex);
    reporter = slot;
  }
  if (reporter == nullptr) return;
  char text[600];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  char line[640];
  std::snprintf(line, sizeof line, "LIB_SPAWN: %s", text);
  reporter(line);
}

void set_last_error(const char* text) {
  std::lock_guard<std::mutex> hold(last_error_mutex);
  last_error = text;
}

bool valid(const SpawnedProcess* process) { return process != nullptr && process->child.pid > 0; }

// Takes what is waiting on stderr without pausing. Reading goes on after the kept text is full,
// because a child blocked on a full stderr pipe would stop producing output as well. With 4000
// bytes kept and 1024 arriving, room is 96 and the other 928 are dropped.
void drain_error_output(SpawnedProcess& process) {
  char chunk[1024];
  for (;;) {
    long got = platform::read_child_pipe(process.child.error_fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    std::size_t room = kErrorOutputKept - std::min(kErrorOutputKept, process.error_output.size());
    process.error_output.append(chunk, std::min(room, static_cast<std::size_t>(got)));
  }
}

std::vector<std::string> child_environment() {
  std::vector<std::string> environment;
  for (const std::string& name : spawn_environment_names()) {
    std::string value = platform::environment_value(name.c_str());
    // A name with an empty value is left out, so the child sees it as unset.
    if (!value.empty()) environment.push_back(name + "=" + value);
  }
  return environment;
}

void report_start_failure(const std::string& shown, int error_number) {
  report(error_reporter, "CreateProcess Failed %s err %d\n", shown.c_str(), error_number);
  if (error_number == ENOENT) report(info_reporter, "%s", "File Not Found");
  if (error_number == ENOTDIR) report(info_reporter, "%s", "Path Not Found");
  if (error_number == EACCES || error_number == EPERM) report(info_reporter, "%s", "Access Denied");
}

void log_error_line(const char* text) { log_error("%s", text); }
void log_info_line(const char* text) { log_info("%s", text); }
void log_debug_line(const char* text) { log_debug("%s", text); }

}  // namespace

void sp_init(SpawnReporter error, SpawnReporter info, SpawnReporter debug) {
  bool first;
  {
    std::lock_guard<std::mutex> hold(reporter_mutex);
    error_reporter = error;
    info_reporter = info;
    debug_reporter = debug;
    first = !initialised;
    initialised = true;
  }
  // Outside the block above because report() locks the same mutex, which is not recursive.
  if (first) report(info_reporter, "lib_spawn initialized Version %s", kSpawnVersion);
}

void sp_init_with_log() { sp_init(log_error_line, log_info_line, log_debug_line); }

const std::vector<std::string>& spawn_environment_names() {
  static const std::vector<std::string> names = {"PATH", "HOME", "USER", "LANG", "TZ", "TMPDIR"};
  return names;
}

std::vector<std::string> split_command_line(std::string_view command_line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  // The open quote character, or 0 outside quotes. The other kind of quote is plain text inside,
  // there is no backslash escape, and an unclosed quote runs to the end of the line.
  char quote = 0;
  for (char c : command_line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      // Set by the quote itself, so that '' yields an empty argument. Quotes do not end a word
      // either: a"b c"d becomes the single word ab cd.
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Also runs when a start failed or sp_close has already ended the child, so end_child has to
// accept both states.
SpawnedProcess::~SpawnedProcess() { platform::end_child(child, kCloseGraceMs); }

std::unique_ptr<SpawnedProcess> sp_open(std::string_view command_line, const SpawnOptions& options) {
  std::vector<std::string> arguments = split_command_line(command_line);
  if (arguments.empty()) {
    // A line with no words is reported like a missing program, "File Not Found" included.
    report_start_failure(std::string(command_line), ENOENT);
    return nullptr;
  }
  return sp_open_arguments(arguments, options);
}

std::unique_ptr<SpawnedProcess> sp_open_arguments(const std::vector<std::string>& arguments,
                                                 const SpawnOptions& options) {
  {
    std::lock_guard<std::mutex> hold(reporter_mutex);
    if (!initialised) {
      // Goes to stderr because no reporters are installed yet.
      std::fprintf(stderr, "LIB_SPAWN: Please call: sp_init(..) first\n");
      return nullptr;
    }
  }
  std::string shown;
  for (const std::string& argument : arguments) shown += (shown.empty() ? "" : " ") + argument;
  auto process = std::make_unique<SpawnedProcess>();
  process->options = options;
  int error_number = 0;
  if (!platform::start_child(arguments, child_environment(), options.working_directory, process->child,
                             error_number)) {
    report_start_failure(shown, error_number);
    return nullptr;
  }
  report(debug_reporter, "PID = %d", process->child.pid);
  return process;
}

long sp_write(SpawnedProcess* process, std::string_view bytes) {
  if (!valid(process)) {
    set_last_error("sp_write: Invalid sp pointer");
    return -1;
  }
  if (!platform::write_child_pipe(process->child.input_fd, bytes.data(), bytes.size(),
                                   process->options.write_wait_ms)) {
    report(error_reporter, "Write failed %d {%.*s}", errno, static_cast<int>(std::min<std::size_t>(bytes.size(), 200)),
           bytes.data());
    return -1;
  }
  return static_cast<long>(bytes.size());
}

void sp_end_input(SpawnedProcess* process) {
  if (valid(process)) platform::close_child_input(process->child);
}

long sp_read(SpawnedProcess* process, char* buffer, std::size_t size) {
  // Size 2 is the least that holds one byte and the closing NUL.
  if (!valid(process) || buffer == nullptr || size < 2) {
    set_last_error("sp_read: Invalid sp pointer");
    return -1;
  }
  buffer[0] = '\0';
  if (process->end_of_data) {
    set_last_error("sp_read: read EOF");
    return -1;
  }
  // Done before each wait for output, so a child that is busy writing errors can get on to its
  // answer.
  drain_error_output(*process);
  long got = platform::read_child_pipe(process->child.output_fd, buffer, size - 1, process->options.read_wait_ms);
  // -2 means the pause ran out with no data; it must be tested before the general failure below,
  // since the child may still answer.
  if (got == -2) return 0;
  if (got < 0) {
    report(info_reporter, "Read failed %d", errno);
    return -1;
  }
  if (got == 0) {
    process->end_of_data = true;
    set_last_error("sp_read: read EOF");
    return -1;
  }
  auto count = static_cast<std::size_t>(got);
  // Whatever follows the end byte in this chunk is discarded. If the end byte comes first, this
  // call returns 0 with end_of_data set, and the next one returns -1.
  if (const void* end = std::memchr(buffer, kEndOfData, count)) {
    count = static_cast<std::size_t>(static_cast<const char*>(end) - buffer);
    process->end_of_data = true;
  }
  if (process->taken + count > process->options.output_cap) {
    // Hands out just what still fits: with a cap of 100, 90 taken and 20 read, count becomes 10.
    // Reaching the cap exactly is not an overflow. The child keeps running until it is closed.
    count = process->options.output_cap - std::min(process->options.output_cap, process->taken);
    process->end_of_data = true;
    process->overflowed = true;
  }
  process->taken += count;
  buffer[count] = '\0';
  return static_cast<long>(count);
}

long sp_gets(SpawnedProcess* process, std::string& line, std::size_t size, SpawnLineBuffer& buffer) {
  line.clear();
  if (size < 2) return -1;
  // Reads until a line feed is pending or size-1 bytes are there. The break caps pending at 2000
  // bytes, so a longer line comes out in pieces; it also keeps room at 1 or more, which gives
  // sp_read its minimum size of 2.
  while (buffer.pending.find('\n') == std::string::npos && buffer.pending.size() < size - 1) {
    if (buffer.pending.size() >= kLineBufferSize) break;
    char chunk[kLineBufferSize + 1];
    std::size_t room = kLineBufferSize - buffer.pending.size();
    long got = sp_read(process, chunk, room + 1);
    if (got <= 0) {
      // At the end, what is left is the last line.
      if (sp_at_end(process) && !buffer.pending.empty()) break;
      // Text already pending stays in the caller's buffer, so a later call continues the same
      // line. The same buffer must therefore be passed for the whole life of one process.
      return -1;
    }
    buffer.pending.append(chunk, static_cast<std::size_t>(got));
  }
  std::size_t feed = buffer.pending.find('\n');
  std::size_t take = feed == std::string::npos ? buffer.pending.size() : feed + 1;
  // With size 5 and "abcdefg\n" pending, take drops from 8 to 4: "abcd" is handed out and "efg\n"
  // waits for the next call.
  take = std::min(take, size - 1);
  line.assign(buffer.pending, 0, take);
  buffer.pending.erase(0, take);
  return static_cast<long>(take);
}

// A null process counts as ended, so a read loop over a failed start stops.
bool sp_at_end(const SpawnedProcess* process) { return process == nullptr || process->end_of_data; }

bool sp_wait(SpawnedProcess* process, int wait_ms) {
  // Without a running child there is nothing to wait for, so the answer is true at once.
  if (!valid(process)) return true;
  return platform::child_has_exited(process->child, wait_ms);
}

bool sp_close(std::unique_ptr<SpawnedProcess>& process) {
  if (!process) {
    report(info_reporter, "%s", "sp_gets: Invalid sp pointer");
    return false;
  }
  platform::end_child(process->child, kCloseGraceMs);
  process.reset();
  return true;
}

std::string sp_last_error() {
  // The text is copied under the lock, as another thread may replace it at any moment; it is the
  // latest from any process object, not from a particular one.
  std::lock_guard<std::mutex> hold(last_error_mutex);
  return last_error;
}

}  // namespace kestrune::foundation
