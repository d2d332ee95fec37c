// The core's side of the server-control interface (net/server_control.h):
// stop requests go to the run state, module snapshots come from the module
// set of the run, the admission snapshot from its admission table, and the
// store lock from the store the LDAP set-up loaded.
#pragma once

#include <atomic>
#include <memory>

#include "core/modules.h"
#include "net/server_control.h"

namespace kestrune::core {

class CoreServerControl : public net::ServerControl {
 public:
  // `modules` must outlive the control (serve() owns both).
  explicit CoreServerControl(ModuleSet& modules) : modules_(modules) {}
  CoreServerControl(const CoreServerControl&) = delete;
  CoreServerControl& operator=(const CoreServerControl&) = delete;

  void request_stop(int restart_code, std::string_view reason) override;
  int restart_code() const override;
  std::vector<net::ModuleSnapshot> modules() const override;
  std::vector<std::string> failed_modules() const override;
  int close_connection(std::string_view identity) override;
  net::AdmissionSnapshot admission() const override;
  bool lock_store(std::string_view reason) override;
  void unlock_store() override;

 private:
  ModuleSet& modules_;
  std::atomic<bool> store_locked_{false};
};

// Installs a CoreServerControl over `modules` for as long as it lives.
class ScopedServerControl {
 public:
  explicit ScopedServerControl(ModuleSet& modules);
  ~ScopedServerControl();
  ScopedServerControl(const ScopedServerControl&) = delete;
  ScopedServerControl& operator=(const ScopedServerControl&) = delete;

 private:
  CoreServerControl control_;
  net::ServerControl* previous_;
};

}  // namespace kestrune::core
