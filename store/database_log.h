// The store's own log, "database.log": one line per step of every add and
// remove, so that after a crash the last record touched can be traced. A
// named log "BIN", rotated at 1,000,000 bytes with 4 files kept.
#pragma once

#include <string_view>

#include "foundation/named_log.h"

namespace kestrune::store {

inline constexpr const char* kDatabaseLogName = "BIN";
inline constexpr const char* kDatabaseLogFile = "database.log";
inline constexpr long kDatabaseLogMaximum = 1000000;
inline constexpr int kDatabaseLogFiles = 4;

// The process's database log; writes nothing until opened.
foundation::NamedLog& database_log();

// Opens "database.log" in `log_directory` (the log_path setting) when the
// data access layer starts; closed when it stops.
bool open_database_log(std::string_view log_directory);
void close_database_log();

// From now on this process never opens "database.log": a one-shot command
// that loads the store beside a live server must not rotate or write the
// server's file.
void keep_database_log_closed();

// The empty separator line written before each add and remove.
void database_log_separator();

}  // namespace kestrune::store
