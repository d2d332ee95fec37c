// The store's "BIN" named log; see database_log.h.
#include "store/database_log.h"

#include <atomic>

namespace kestrune::store {

namespace {
// One process-wide log shared by every caller; this flag is a one-way latch that only
// open_database_log reads, so set it before the log is opened: a log already open stays open.
std::atomic<bool> g_kept_closed{false};
}  // namespace

// Built on the first call, which C++ makes safe between threads, and never deleted.
foundation::NamedLog& database_log() {
  static auto* log = new foundation::NamedLog();  // outlives threads still writing at exit
  return *log;
}

void keep_database_log_closed() { g_kept_closed.store(true); }

bool open_database_log(std::string_view log_directory) {
  if (g_kept_closed.load()) return false;
  return database_log().open(kDatabaseLogName, log_directory, kDatabaseLogFile, kDatabaseLogMaximum,
                             kDatabaseLogFiles);
}

void close_database_log() { database_log().close(); }

void database_log_separator() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  // The text is a printf-style format, and GCC warns about an empty one.
  database_log().write("");
#pragma GCC diagnostic pop
}

}  // namespace kestrune::store
