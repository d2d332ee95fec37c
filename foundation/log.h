// The main log: every subsystem writes diagnostics through these four writers.
// Lines from worker threads are queued and put on disk by the main thread's
// flushes, so a writer never touches the file. Messages keep their subsystem
// prefix ("NLDAP:", "BIN_BASE:", ...) as part of the text.
#pragma once

namespace kestrune::foundation {

enum LogLevel : int { kLogError = 0, kLogInfo = 1, kLogDebug = 2, kLogExtDebug = 3 };

[[gnu::format(printf, 1, 2)]] void log_error(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_info(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_debug(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_edebug(const char* format, ...);
[[gnu::format(printf, 2, 3)]] void log_write(int level, const char* format, ...);

}  // namespace kestrune::foundation
