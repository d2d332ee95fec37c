// Module type table. Each protocol plugs its operations into its row; until
// a protocol exists its row still binds, admits and counts connections, and
// closes each one cleanly (close_unserved_connection).
#include "core/module_types.h"

#include <array>
#include <atomic>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/ldap_tls.h"
#include "web/http/http_server.h"
#include "web/http/http_settings.h"

namespace kestrune::core {
namespace {

// The mirror server works on the store an "ldap" module loads, so a
// "replicate" line is only ready once such a line has been set up.
bool replicate_ready() { return ldap::ldap_setup_count() > 0; }
bool always_set_up(const foundation::IniStore&) { return true; }

// The close of the LDAP and HTTP types: the thread watches its stop request.
bool request_stop(net::Connection& connection) {
  int expected = 0;
  return connection.stop_request.compare_exchange_strong(expected, 1);
}

constexpr std::array kModuleTypes{
    ModuleType{"manager", {always_set_up, nullptr, close_unserved_connection, net::acknowledged_stop, nullptr, nullptr}},
    ModuleType{"ldap", {ldap::ldap_plain_setup, ldap::ldap_clear, ldap::ldap_connection_thread, ldap::ldap_close,
                        ldap::ldap_process, nullptr}},
    ModuleType{"ldaps", {ldap::ldaps_setup, ldap::ldap_clear, ldap::ldaps_connection_thread, ldap::ldap_close,
                         ldap::ldap_process, nullptr}},
    ModuleType{"replicate",
               {always_set_up, nullptr, close_unserved_connection, net::acknowledged_stop, nullptr, replicate_ready}},
    ModuleType{"http", {web::http_setup, web::http_clear, web::http_connection_thread, request_stop, nullptr,
                        nullptr}},
    ModuleType{"https", {web::https_setup, web::http_clear, web::https_connection_thread, request_stop, nullptr,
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
  foundation::log_debug("MODULE: '%s' connection from %s closed: protocol not in this build",
                        connection.module ? connection.module->type.c_str() : "", connection.remote.c_str());
  connection.mark_shut_down();
}

}  // namespace kestrune::core
