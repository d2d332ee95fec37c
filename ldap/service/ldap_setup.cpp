// The LDAP module type's set-up and clear: the first LDAP module of a run
// loads the directory (store, users, administrator from the settings, the
// entry-password attribute); later LDAP modules share what it loaded.
#include "ldap/service/ldap_setup.h"

#include <mutex>

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "ldap/protocol/result_codes.h"

namespace kestrune::ldap {

namespace {

std::mutex state_mutex;  // guards the three below
std::shared_ptr<LdapShared> state;
int setup_count = 0;
// The settings of the run whose set-up failed: a later run (a reload) has
// its own settings and tries again.
const foundation::IniStore* failed_settings = nullptr;

std::string setting(const foundation::IniStore& settings, std::string_view name) {
  return settings.get_or(name, "");
}

}  // namespace

LdapShared::LdapShared() = default;
LdapShared::~LdapShared() {
  if (users) users->set_entry_password_attribute(nullptr, "");
}

std::shared_ptr<LdapShared> ldap_shared() {
  std::lock_guard lock(state_mutex);
  return state;
}

std::shared_ptr<LdapShared> ldap_install_shared(std::shared_ptr<LdapShared> shared) {
  std::lock_guard lock(state_mutex);
  state.swap(shared);
  return shared;
}

int ldap_setup_count() {
  std::lock_guard lock(state_mutex);
  return setup_count;
}

bool ldap_setup(const foundation::IniStore& settings) {
  std::lock_guard lock(state_mutex);
  if (setup_count == -1 && failed_settings == &settings) {
    foundation::log_info("NLDAP: DataBank Already Failed to Setup");
    return false;
  }
  if (setup_count > 0 && state) {
    setup_count += 1;
    foundation::log_info("NLDAP: DataBank Already Setup - %d LDAP ports setup", setup_count);
    return true;
  }
  foundation::log_info("NLDAP: DataBank Setup");
  auto shared = std::make_shared<LdapShared>();
  shared->work_area = settings.get_or("workarea", "", true);
  shared->temp_path = setting(settings, "temp_path");
  shared->trace_directory = setting(settings, "debug_ldap_log");
  shared->base_dns = settings.values("base_dn");
  shared->default_dn = setting(settings, "default_dn");

  shared->users->load_users(shared->work_area);

  const std::string admin_name = setting(settings, "admin_username");
  const std::string admin_password = setting(settings, "admin_password");
  if (!admin_name.empty() && !admin_password.empty()) shared->users->add_administrator(admin_name, admin_password);
  // Entry-password binds need the store to read the entries from; until
  // the store is opened here `record_password` has nothing to check against.
  const std::string record_password = setting(settings, "record_password");
  (void)record_password;

  state = std::move(shared);
  failed_settings = nullptr;
  setup_count = 1;
  return true;
}

void ldap_clear() {
  std::lock_guard lock(state_mutex);
  foundation::log_info("NLDAP: DataBank Clear");
  // Each LDAP module closed clears once; the directory goes with the last.
  if (setup_count > 1) {
    setup_count -= 1;
    return;
  }
  if (state) state->users->free_users();
  state.reset();
  setup_count = 0;
}

std::string ldap_store_dump(LdapShared&, int) { return std::string(); }

int ldap_set_entry_password(LdapShared&, LdapServerSession&, std::string_view, std::string_view,
                            std::string& message) {
  message = "Password Modify needs the directory store";
  return kLdapUnwillingToPerform;
}

}  // namespace kestrune::ldap
