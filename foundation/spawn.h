// The spawned-process object: one external program per request, talked to
// over its standard input and output, as the shell back end, the template
// `do` function and the spawn self-test use it.
//
// The one idea: a command line is split into an argument vector here and
// never reaches a shell, so what a value holds cannot become a second
// command; and every read is bounded (a pause per read, a cap on the bytes a
// child may send), so a child that hangs or floods ends the request, not the
// server.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace kestrune::foundation {

// A reporter receives one ready message ("LIB_SPAWN: ..." already added).
using SpawnReporter = void (*)(const char* text);

// Keeps the reporters; the first call reports (info) the library version.
void sp_init(SpawnReporter error, SpawnReporter info, SpawnReporter debug);
// Sends the reporters to the main log (error, info, debug levels).
void sp_init_with_log();

// How a child is started and how much of it is taken.
struct SpawnOptions {
  std::string working_directory;  // empty: the server's
  int read_wait_ms = 100;         // one read waits at most this for data
  int write_wait_ms = 10000;      // one write waits at most this for the child to read
  std::size_t output_cap = 16u << 20;  // bytes of output taken before the child is cut off
};

// The environment names a child inherits from the server, in this order.
const std::vector<std::string>& spawn_environment_names();

// Splits a settings value into an argument vector: words at blanks and
// tabs, "double" or 'single' quotes keep blanks inside one word.
std::vector<std::string> split_command_line(std::string_view command_line);

class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess();

  platform::ChildProcess child;
  SpawnOptions options;
  bool end_of_data = false;  // 0xFF or end of file seen
  bool overflowed = false;   // the child wrote more than the output cap
  std::size_t taken = 0;     // output bytes handed out so far
  std::string error_output;  // the first few KiB the child wrote to stderr
};

// The caller's line buffer for sp_gets: output read but not handed out.
struct SpawnLineBuffer {
  std::string pending;
};

// Starts the program a command line names. Null on failure, reported as
// "CreateProcess Failed %s err %d" with "File Not Found", "Path Not Found"
// or "Access Denied" where the error says so.
std::unique_ptr<SpawnedProcess> sp_open(std::string_view command_line, const SpawnOptions& options = {});
std::unique_ptr<SpawnedProcess> sp_open_arguments(const std::vector<std::string>& arguments,
                                                 const SpawnOptions& options = {});

// Bytes written, or -1 (last error set) when the child's input is closed.
long sp_write(SpawnedProcess* process, std::string_view bytes);
// Closes the child's input (after the request is written).
void sp_end_input(SpawnedProcess* process);

// One read of up to size-1 bytes into `buffer` (NUL-terminated): the count,
// 0 when no data came within the read pause, -1 once the data has ended
// (0xFF, end of file, or the output cap) with the last error "sp_read: read
// EOF".
long sp_read(SpawnedProcess* process, char* buffer, std::size_t size);

// Hands out the output up to and including the next line feed, or size-1
// bytes when no line feed comes first, into `line`. The count, or -1 when a
// read gave nothing (no data yet, or the end: see `sp_at_end`).
long sp_gets(SpawnedProcess* process, std::string& line, std::size_t size, SpawnLineBuffer& buffer);

bool sp_at_end(const SpawnedProcess* process);

// Waits up to `wait_ms` for the child to exit; true when it has.
bool sp_wait(SpawnedProcess* process, int wait_ms);

// Ends the child (SIGTERM, then SIGKILL), reaps it, frees the object; the
// holder becomes null. False for a null holder ("sp_gets: Invalid sp
// pointer").
bool sp_close(std::unique_ptr<SpawnedProcess>& process);

// The text the last invalid use of sp_write or sp_read left.
std::string sp_last_error();

}  // namespace kestrune::foundation
