// The core's server control; see server_control.h.
#include "core/server_control.h"

#include <string>

#include "core/admission.h"
#include "core/run_state.h"
#include "foundation/log.h"
#include "foundation/named_locks.h"
#include "ldap/service/ldap_setup.h"
#include "store/data_bank.h"

namespace kestrune::core {

// Lets the rest of the server read and steer the current run through one interface. Stop requests
// become run-state flags, and the status calls copy live modules, connections and admission
// records into plain rows that stay valid after the originals change or go away. The store lock is
// the one stateful part: store_locked_ remembers whether this object took it. ScopedServerControl
// puts the object in place and later restores the previous one. Restart codes cross unconverted,
// hence the equality check here.
static_assert(net::kStopEnd == kRestartNone && net::kStopReload == kRestartReload &&
              net::kStopRestore == kRestartRestore);

void CoreServerControl::request_stop(int restart_code, std::string_view reason) {
  // The view need not end in a zero byte, which %s requires, so the text is copied first.
  const std::string text(reason);
  foundation::log_info("%s - Closing server down please wait\n", text.c_str());
  // The core:: prefix is needed: without it the name would find this member function and not the
  // run-state one.
  core::request_stop(restart_code);
}

int CoreServerControl::restart_code() const { return run_state().restart.load(); }

std::vector<net::ModuleSnapshot> CoreServerControl::modules() const {
  std::vector<net::ModuleSnapshot> out;
  for (const std::shared_ptr<Module>& module : modules_snapshot(modules_)) {
    net::ModuleSnapshot row;
    row.type = module->type;
    row.name = module->name;
    row.address = module->address;
    row.port = module->port;
    row.max_connections = module->max_connections.load();
    row.timeout_seconds = module->timeout_seconds;
    row.allow_list = module->allow_list;
    row.start_time = module->start_time;
    row.accepted = module->accepted.load();
    for (const std::shared_ptr<net::Connection>& connection : module->connection_snapshot()) {
      net::ConnectionSnapshot item;
      item.identity = connection->identity;
      item.remote = connection->remote;
      item.status = connection->status();
      item.start_time = connection->start_time;
      if (connection->channel) {
        item.local = connection->channel->local_address();
        item.bytes_in = connection->channel->bytes_in();
        item.bytes_out = connection->channel->bytes_out();
      }
      row.connections.push_back(std::move(item));
    }
    for (const net::AddressStats& stats : module->address_snapshot()) {
      row.past.push_back({stats.address, stats.bytes_in, stats.bytes_out, stats.connections, stats.last_seen});
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> CoreServerControl::failed_modules() const {
  foundation::NamedLockGuard guard(foundation::kLockActiveModule);
  return modules_.failed;
}

int CoreServerControl::close_connection(std::string_view identity) {
  int asked = 0;
  for (const std::shared_ptr<Module>& module : modules_snapshot(modules_)) {
    for (const std::shared_ptr<net::Connection>& connection : module->connection_snapshot()) {
      if (connection->identity != identity) continue;
      // The close runs outside LDAP_S_MODULE: a close that waits for its
      // thread must not hold the list that thread leaves at its end.
      // A type without a close operation cannot be asked: not counted, so
      // the page does not report a close that never happened.
      if (module->ops.close == nullptr) continue;
      module->ops.close(*connection);
      ++asked;
    }
  }
  return asked;
}

net::AdmissionSnapshot CoreServerControl::admission() const {
  net::AdmissionSnapshot out;
  std::shared_ptr<net::AdmissionLimits> limits;
  {
    // The lock covers only the copy of the pointer. The shared_ptr then keeps the limits alive
    // while the rows are built without the lock.
    foundation::NamedLockGuard guard(foundation::kLockActiveModule);
    limits = modules_.admission;
  }
  const auto* table = dynamic_cast<const AdmissionTable*>(limits.get());
  // Reached when no limits are set or they are of another type; the caller gets an empty snapshot.
  if (table == nullptr) return out;
  out.rules = table->rules();
  for (const AddressRecord& record : table->records()) {
    net::AdmissionAddressSnapshot row;
    row.address = record.address;
    row.identifier = record.identifier;
    row.current_connections = record.current_connections;
    row.accepted = record.accepted;
    row.refused = record.refused;
    row.block_until = record.block_until;
    row.window_start = record.window_start;
    row.window_count = record.window_count;
    row.pass_block_until = record.pass_block_until;
    row.pass_window_start = record.pass_window_start;
    row.pass_window_count = record.pass_window_count;
    out.addresses.push_back(std::move(row));
  }
  return out;
}

bool CoreServerControl::lock_store(std::string_view reason) {
  std::shared_ptr<ldap::LdapShared> shared = ldap::ldap_shared();
  if (!shared || !shared->bank || !shared->bank->ready()) return false;
  store::DataAccess& access = shared->bank->access();
  if (store_locked_.exchange(true)) return false;
  // Someone else (a restore, a grab, another backup) made it read-only: not
  // ours to take. The check and the setting are one step under the store's
  // tree lock, so nobody can slip in between.
  if (!access.set_read_only(reason)) {
    store_locked_.store(false);
    return false;
  }
  return true;
}

void CoreServerControl::unlock_store() {
  // Only a lock taken by lock_store is released, so a repeated call does nothing and a read-only
  // state set by someone else stays.
  if (!store_locked_.exchange(false)) return;
  std::shared_ptr<ldap::LdapShared> shared = ldap::ldap_shared();
  if (shared && shared->bank) shared->bank->access().clear_read_only();
}

ScopedServerControl::ScopedServerControl(ModuleSet& modules)
    : control_(modules), previous_(net::install_server_control(&control_)) {}

// Restores whatever was installed before, so nested scopes must end in reverse order. control_ is
// still alive at this point, as members are destroyed after the body.
ScopedServerControl::~ScopedServerControl() { net::install_server_control(previous_); }

}  // namespace kestrune::core
