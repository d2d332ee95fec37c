// "-emptydb": the whole database removed while the server is stopped, the
// bins folder and the schema index files, so the next start begins empty
// (the schema definitions and user.dat stay).
//
// The one idea: emptying is undoable unless asked otherwise. The bins and
// index files are moved into a dated folder of the work area rather than
// deleted; "-nobackup" deletes them.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::exchange {

struct MaintenanceOptions {
  bool yes = false;          // -yes: no question
  bool no_start = false;     // -nostart: leave the server stopped
  bool keep_backup = true;   // off with -nobackup
  std::function<bool()> stop_server;   // stops a running server; true when none runs afterwards
  std::function<bool()> start_server;  // starts it again
  std::function<bool()> ask;           // the "Continue?" question; true for yes
};

// False when the user said no, the server could not be stopped or the
// files could not be moved or removed.
bool empty_database(const foundation::IniStore& settings, std::FILE* out, const MaintenanceOptions& options);

}  // namespace kestrune::exchange
