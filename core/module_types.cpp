// Module type table. Each protocol plugs its operations into its row; until
// a protocol exists its row still binds, admits and counts connections, and
// closes each one cleanly (close_unserved_connection).
#include "core/module_types.h"

#include <array>
#include <atomic>

#include "core/console/console_thread.h"
#include "core/run_state.h"
#include "exchange/backup/backup_manager.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/ldap_tls.h"
#include "web/admin/admin_http.h"
#include "web/http/http_server.h"
#include "web/http/http_settings.h"
#include "replication/mirror_server.h"

namespace kestrune::core {
namespace {

// The mirror server works on the store an "ldap" module loads, so a
// "replicate" line is only ready once such a line has been set up.
bool replicate_ready() { return ldap::ldap_setup_count() > 0; }
bool always_set_up(const foundation::IniStore&) { return true; }

// The first LDAP module loads the store; the backup manager watches that
// store's changes and runs beside it, so it starts with the first LDAP
// module and stops before the last one releases the store. One-shot checks
// (`nothreads`) start no backup thread.
bool ldap_setup_with_backup(const foundation::IniStore& settings) {
  if (!ldap::ldap_setup(settings)) return false;
  if (ldap::ldap_setup_count() == 1 && settings.get_bool("nothreads") <= 0) {
    auto shared = ldap::ldap_shared();
    exchange::backup::backup_manager().set_restart_handler([] { core::request_stop(kRestartRestore); });
    exchange::backup::backup_manager().set_up(settings, shared ? shared->bank.get() : nullptr);
  }
  return true;
}

void ldap_clear_with_backup() {
  if (ldap::ldap_setup_count() == 1) {
    // A restore selected for the restart keeps the directories it needs.
    exchange::backup::backup_manager().clear(run_state().restart.load() == kRestartRestore);
  }
  ldap::ldap_clear();
}

// "ldap" offers StartTLS when a certificate loads; "ldaps" is refused
// without one.
bool ldap_module_setup(const foundation::IniStore& settings) {
  ldap::ldap_tls_setup(settings, false);
  return ldap_setup_with_backup(settings);
}
bool ldaps_module_setup(const foundation::IniStore& settings) {
  return ldap::ldap_tls_setup(settings, true) && ldap_setup_with_backup(settings);
}

// The close of the LDAP and HTTP types: the thread watches its stop request.
bool request_stop(net::Connection& connection) {
  int expected = 0;
  return connection.stop_request.compare_exchange_strong(expected, 1);
}

constexpr std::array kModuleTypes{
    ModuleType{"manager",
               {always_set_up, nullptr, manager_connection_thread, net::acknowledged_stop, nullptr, nullptr}},
    ModuleType{"ldap", {ldap_module_setup, ldap_clear_with_backup, ldap::ldap_connection_thread, ldap::ldap_close,
                        ldap::ldap_process, nullptr}},
    ModuleType{"ldaps", {ldaps_module_setup, ldap_clear_with_backup, ldap::ldaps_connection_thread, ldap::ldap_close,
                         ldap::ldap_process, nullptr}},
    ModuleType{"replicate",
               {replication::mirror_module_setup, replication::mirror_module_clear, replication::mirror_connection_thread,
                net::acknowledged_stop, nullptr, replicate_ready}},
    ModuleType{"http", {web::admin_http_setup, web::http_clear, web::http_connection_thread, request_stop, nullptr,
                        nullptr}},
    ModuleType{"https", {web::admin_https_setup, web::http_clear, web::https_connection_thread, request_stop, nullptr,
                         nullptr}},
};

}  // namespace

const ModuleType* find_module_type(std::string_view name) {
  for (const ModuleType& type : kModuleTypes) {
    if (foundation::equals_ignore_case(type.name, name)) return &type;
  }
  return nullptr;
}

void close_unserved_connection(net::Connection& connection) {
  connection.mark_started();
  // At info: an operator who points a browser or console at such a port
  // must learn from the log why it closed at once.
  foundation::log_info("module type '%s' is not built yet, connection from %s closed",
                       connection.module ? connection.module->type.c_str() : "", connection.remote.c_str());
  connection.mark_shut_down();
}

}  // namespace kestrune::core
