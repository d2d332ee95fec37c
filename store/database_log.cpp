// The store's "BIN" named log; see database_log.h.
#include "store/database_log.h"

namespace kestrune::store {

foundation::NamedLog& database_log() {
  static auto* log = new foundation::NamedLog();  // outlives threads still writing at exit
  return *log;
}

bool open_database_log(std::string_view log_directory) {
  return database_log().open(kDatabaseLogName, log_directory, kDatabaseLogFile, kDatabaseLogMaximum,
                             kDatabaseLogFiles);
}

void close_database_log() { database_log().close(); }

void database_log_separator() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  database_log().write("");
#pragma GCC diagnostic pop
}

}  // namespace kestrune::store
