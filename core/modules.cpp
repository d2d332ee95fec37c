// Listener modules before any module type exists: no line can be bound, so a
// run serves nothing and start-up reports "No LDAP server running" (or, with
// -run, "No Modules have been setup"). The module types replace this file.
#include "core/modules.h"

#include <chrono>
#include <thread>

#include "foundation/log.h"

namespace kestrune::core {

void modules_setup(foundation::IniStore&, ModuleSet& set) {
  std::lock_guard<std::mutex> guard(set.lock);
  set.active.clear();
  foundation::log_info("Setting up Active Modules\n");
}

ModuleList modules_snapshot(ModuleSet& set) {
  std::lock_guard<std::mutex> guard(set.lock);
  return set.active;
}

ModuleList modules_wait_ready(const ModuleList&, int) { return {}; }

bool modules_accept(Module&) { return false; }

void modules_retry_failed(foundation::IniStore&, ModuleSet&) {}

void modules_close(ModuleSet& set) {
  std::lock_guard<std::mutex> guard(set.lock);
  set.active.clear();
  set.failed.clear();
}

bool module_set_has_ldap(ModuleSet&) { return false; }

}  // namespace kestrune::core
