// What the run loop needs from the listener modules: set them up from the
// "module" lines, wait for any listening socket to become ready, accept on the
// ready ones, retry the lines whose bind failed, and close everything at the
// end of a run. The run loop knows modules only through these calls, so it
// never depends on a protocol.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::core {

// One bound listener; the record protocol threads share (net/connection.h).
using Module = net::Module;

using ModuleList = std::vector<std::shared_ptr<Module>>;

// The active modules (bound and listening) and the module lines whose bind
// failed and that the accept loop retries.
struct ModuleSet {
  // Both lists are guarded by the LDAP_A_MODULE named lock. The run loop
  // works on a copy taken under it, so module set-up on another thread never
  // races the loop.
  ModuleList active;
  std::vector<std::string> failed;
  // The admission limits of this run, made from the settings by modules_setup
  // and shared with every module (and so with every connection thread).
  std::shared_ptr<net::AdmissionLimits> admission;
};

// Replaces the active modules by those made from every "module" line of
// `settings`; lines whose bind failed are appended to `set.failed`.
// `settings` must stay live until modules_close.
void modules_setup(foundation::IniStore& settings, ModuleSet& set);

// A copy of the active list, taken under LDAP_A_MODULE.
ModuleList modules_snapshot(ModuleSet& set);

// Waits up to `timeout_ms` for any listening socket of `modules` to become
// readable or show an error; returns the ready ones (empty on time-out). With
// an empty list it returns at once.
ModuleList modules_wait_ready(const ModuleList& modules, int timeout_ms);

// Accepts one waiting connection on `module` and starts its thread; false
// when nothing was accepted or the connection was refused.
bool modules_accept(Module& module);

// Tries every failed line again; lines that now bind move to the active list.
void modules_retry_failed(foundation::IniStore& settings, ModuleSet& set);

// Asks every connection to stop, waits for them, closes every active module
// and empties both lists.
void modules_close(ModuleSet& set);

// The set the last modules_setup filled, until modules_close empties it;
// null otherwise. The manager console lists and acts on it.
ModuleSet* modules_serving();

// True when an active module's type is "ldap" (any case).
bool module_set_has_ldap(ModuleSet& set);

// Runs the set-up of the module type `type` on its own, without binding a
// socket, as the "-schema" check does; a set-up that succeeded is cleared
// again. False when it failed or no such type exists.
bool module_type_check(const foundation::IniStore& settings, std::string_view type);

}  // namespace kestrune::core
