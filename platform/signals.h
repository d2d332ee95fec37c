// Signals on Linux. Interrupt, termination and hang-up are blocked in every
// thread and taken by one dedicated thread, so the server's handling (set the
// stop flag, log, let the run loop clean up) runs as ordinary code rather
// than inside an asynchronous handler. Fatal signals get a handler that only
// does async-signal-safe work and ends the process with a non-zero status,
// so a supervisor restarts the server.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::platform {

using SignalCallback = void (*)(int signal_number);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in every thread
// it starts later, and ignores SIGPIPE (a peer closing a socket must not end
// the process). Call first thing in main, before any thread exists.
void block_stop_signals();

// Starts the thread that waits for the blocked signals and calls `callback`
// for each. Once per process; later calls replace the callback.
bool start_signal_thread(SignalCallback callback);

// Installs the handler for SEGV, FPE, ILL, BUS and ABRT: it writes one line
// to `log_descriptor()` (when >= 0), leaves the crash marker, removes the pid
// file set below when it still names this process, and re-raises the signal
// with its default action.
void install_fatal_handlers(int (*log_descriptor)());

// A writer of more lines the fatal handler adds after its own (the fixed
// lock table). It runs inside the signal handler: it may only do
// async-signal-safe work (no locks, no allocation), writing whole lines to
// `fd` with write(2). Null for none.
using FatalDump = void (*)(int fd);
void set_fatal_dump(FatalDump dump);

// Decimal text of `value` into `out` (room for 21 bytes); the length. Safe
// inside a signal handler.
std::size_t signal_safe_decimal(char* out, long value);

// Beside the pid file, the fatal handler leaves "<pid file>.crash" with the
// signal number, so the next start can report the crash.
inline constexpr const char* kCrashMarkerSuffix = ".crash";

// The pid file the fatal handler removes; empty for none. Not thread-safe
// against a fatal signal arriving during the call (the handler then sees
// either the old or the new name, both terminated).
void set_fatal_pid_file(std::string_view path);

}  // namespace kestrune::platform
