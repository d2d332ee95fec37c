// An LDIF file into the running directory as the "manager" user: the one
// entry point of the console's IMPORT and of the command-line import, which
// import with the options whole, replace and exists.
#pragma once

#include <string>

#include "exchange/ldif_feed.h"

namespace kestrune::exchange {

inline constexpr FeedOptions kConsoleImportOptions{true, false, true, false, true};

// Imports `path`; false with `error` set when the file cannot be read or the
// directory is not loaded, otherwise the report in `report` (false too when
// records failed).
bool import_ldif_file(const std::string& path, const FeedOptions& options, FeedOutput output, FeedReport& report,
                      std::string& error);

}  // namespace kestrune::exchange
