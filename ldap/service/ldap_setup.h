// Set-up and clear of the LDAP module type: the first "ldap" (or "ldaps")
// module of a run loads the whole directory once, and every further LDAP
// module shares it.
//
// The one idea: the shared state is one `LdapShared` behind a shared
// pointer. Each connection thread takes its own reference when it starts, so
// a clear (or the set-up of the next run) never pulls the store or the users
// from under a connection that is still finishing its request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "ldap/service/request_limits.h"
#include "ldap/service/shell_backend.h"
#include "ldap/service/users.h"

namespace kestrune::foundation {
class IniStore;
}
namespace kestrune::net {
struct Connection;
}
namespace kestrune::store {
class DataBank;
class DataManager;
}

namespace kestrune::ldap {

struct LdapShared {
  LdapShared();
  ~LdapShared();
  LdapShared(const LdapShared&) = delete;
  LdapShared& operator=(const LdapShared&) = delete;

  // The store; null when the state was built without one (tests).
  std::unique_ptr<store::DataBank> bank;
  // The data manager thread over `bank`; null with `nothreads`, with
  // `no_manager_thread` or in tests. Stopped before the bank closes.
  std::unique_ptr<store::DataManager> data_manager;
  // What entry-password binds read through; points into `bank`.
  std::unique_ptr<EntryPasswordSource> entry_passwords;
  std::string record_password;  // setting `record_password`
  std::shared_ptr<Users> users = std::make_shared<Users>();
  std::string work_area;
  std::string temp_path;        // setting `temp_path`
  std::string trace_directory;  // setting `debug_ldap_log`; empty: no trace files
  std::vector<std::string> base_dns;  // setting `base_dn`, every value
  std::string default_dn;             // setting `default_dn`
  LdapLimits limits;                  // what one request may cost
  // The "shell" lines; null when there are none.
  std::shared_ptr<const ShellTable> shell_table;
  ShellLimits shell_limits;
};

// The module type's set-up entry: true when the module may run.
bool ldap_setup(const foundation::IniStore& settings);
// The module type's clear entry: called once per LDAP module closed; the
// shared state is released when the last of them is cleared.
void ldap_clear();

// The state in force, or null while no LDAP module is set up.
std::shared_ptr<LdapShared> ldap_shared();
// Plugs `shared.bank` in as the source of entry passwords for `attribute`
// (the `record_password` setting).
void ldap_use_bank_passwords(LdapShared& shared, std::string_view attribute);

// Replaces the state in force (null releases it) and returns the previous
// one. The set-up uses it; tests install a state built by hand.
std::shared_ptr<LdapShared> ldap_install_shared(std::shared_ptr<LdapShared> shared);

// The store dump for the console's "stats" (flags 0x01 summary, 0x02 bins,
// 0x10 fields, 0x20 structures); empty when there is no store.
std::string ldap_store_dump(LdapShared& shared, int flags);

struct LdapServerSession;

// The shell back end as a request on `connection` meets it.
ShellSite ldap_shell_site(const net::Connection& connection, const LdapServerSession& session);

// Writes `password` into the `record_password` attribute of the entry `dn`
// through the store, which codes it as the schema field says. Returns the
// LDAP result code with the reason of a failure.
foundation::Result ldap_set_entry_password(LdapShared& shared, LdapServerSession& session, std::string_view dn,
                                           std::string_view password);

// The set-up count: 0 not set up, -1 set-up failed, otherwise the number of
// LDAP modules set up.
int ldap_setup_count();

}  // namespace kestrune::ldap
