// Start-up, serving and clean-up: the restart loop, one run (options,
// settings, log, one-shot commands or serving), the accept loop and the
// handling of stop signals.
#pragma once

#include <string>
#include <vector>

#include "core/modules.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::core {

// The module calls the accept loop makes; tests replace them.
struct ModuleCalls {
  void (*setup)(foundation::IniStore&, ModuleSet&);
  ModuleList (*snapshot)(ModuleSet&);
  ModuleList (*wait_ready)(const ModuleList&, int timeout_ms);
  bool (*accept)(Module&);
  void (*retry_failed)(foundation::IniStore&, ModuleSet&);
  void (*close)(ModuleSet&);
  bool (*has_ldap)(ModuleSet&);
  void (*pause)(int milliseconds);
};

const ModuleCalls& default_module_calls();

// The server proper: sets up the modules and accepts until the stop flag is
// set. `exit_file` is looked for in the current directory every tenth pass.
void serve(foundation::IniStore& settings, int run_mode, const ModuleCalls& calls = default_module_calls());

// One pass of start-up, serving and clean-up. 0 after a normal run or a
// successful one-shot command; non-zero when set-up or the command failed.
int run_once(const std::vector<std::string>& arguments, const std::string& program_path);

// The restart loop: runs again while a restart was requested. Returns the
// status of the last run.
int service_main(const std::vector<std::string>& arguments, const std::string& program_path);

// Handling of SIGINT, SIGTERM and SIGHUP, called on the signal thread.
void handle_stop_signal(int signal_number);

inline constexpr const char* kServerName = "Kestrune";
inline constexpr const char* kServerFileName = "kestrune";

}  // namespace kestrune::core
