// "-fastimport <file>": an LDIF file loaded straight into the bins while the
// server is stopped. The store runs in memory only (no bin reaches disk
// during the import), the file goes through the same LDIF feed as every
// import, every bin is verified, and only then are the bins written.
//
// The one idea: the bins on disk are the old ones or the new ones, never a
// mix. Every bin is first written to "<bin>.tmp" and flushed; only when all
// of them are whole are they renamed into place. An import that reported
// failed records writes nothing unless -force is given.
#pragma once

#include <cstdio>
#include <string>

#include "exchange/database_reset.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::exchange {

// `force`: write the bins even when records failed. `hold_work_area` claims
// the work area for the import (false: a server holds it, and the import
// refuses to run); a server that starts meanwhile finds it held.
// `free_work_area` gives it back before the server is started again.
struct FastImportOptions {
  MaintenanceOptions maintenance;
  bool force = false;
  std::function<bool()> hold_work_area;
  std::function<void()> free_work_area;
};

bool fast_import(foundation::IniStore& settings, std::FILE* out, const std::string& file,
                 const FastImportOptions& options);

}  // namespace kestrune::exchange
