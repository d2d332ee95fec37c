// The LDAP module type's set-up and clear: the first LDAP module of a run
// loads the directory (the store with its schema, bins, referrals and
// RootDSE, the users, the administrator from the settings, the
// entry-password attribute); later LDAP modules share what it loaded.
#include "ldap/service/ldap_setup.h"

#include <mutex>

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/mail_hook.h"
#include "foundation/server_stop.h"
#include "foundation/strings.h"
#include "ldap/protocol/result_codes.h"
#include "ldap/service/dynamic_entries.h"
#include "foundation/spawn.h"
#include "ldap/service/ldap_connection.h"
#include "store/data_bank.h"
#include "store/data_manager.h"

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

// Entry passwords read from the store.
class BankPasswords : public EntryPasswordSource {
 public:
  explicit BankPasswords(store::DataBank& bank) : bank_(bank) {}
  bool entry_attribute_values(std::string_view dn, std::string_view attribute,
                              std::vector<std::string>& values) override {
    std::optional<store::Entry> entry = bank_.read_entry(nullptr, dn);
    if (!entry) return false;
    for (const store::EntryAttribute& found : entry->attributes) {
      if (!foundation::equals_ignore_case(found.name, attribute)) continue;
      for (const store::EntryValue& value : found.values) values.emplace_back(value.text());
      break;
    }
    return true;
  }
  bool entry_exists(std::string_view dn) override { return bank_.read_entry(nullptr, dn).has_value(); }

 private:
  store::DataBank& bank_;
};

// The data manager's dynamic-entry steps over the process's dynamic entries;
// expired entries are deleted through `bank` like any delete.
store::DynamicEntryHooks dynamic_entry_hooks(store::DataBank& bank) {
  store::DynamicEntryHooks hooks;
  hooks.scan = [&bank](int& records_seen) {
    long counter = 0;
    int registered = dynamic_entries().scan(bank.access(), counter);
    records_seen += static_cast<int>(counter);
    return registered;
  };
  hooks.next_expiry = [] { return dynamic_entries().next_expiry(); };
  hooks.time_out = [&bank](std::int64_t now) {
    dynamic_entries().time_out(now, [&bank](const std::string& dn) { return bank.remove(nullptr, dn); });
  };
  return hooks;
}

}  // namespace

LdapShared::LdapShared() = default;
LdapShared::~LdapShared() {
  // The users must stop reading through the bank before it goes.
  if (users) users->set_entry_password_attribute(nullptr, "");
  // The manager works on the bank's bins: it stops (bins left whole) first.
  data_manager.reset();
  if (bank) bank->close();
}

void ldap_use_bank_passwords(LdapShared& shared, std::string_view attribute) {
  shared.record_password.assign(attribute);
  if (!shared.bank || attribute.empty()) {
    shared.users->set_entry_password_attribute(nullptr, "");
    return;
  }
  shared.entry_passwords = std::make_unique<BankPasswords>(*shared.bank);
  shared.users->set_entry_password_attribute(shared.entry_passwords.get(), attribute);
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
  shared->limits = ldap_limits_from(settings);

  shared->users->load_users(shared->work_area);
  ShellTable shell = load_shell_table(settings);
  if (!shell.empty()) {
    foundation::sp_init_with_log();
    shared->shell_table = std::make_shared<const ShellTable>(std::move(shell));
    shared->shell_limits = shell_limits(settings);
  }

  // The store reads its modes (bin_no_disk, bin_safe_write,
  // bin_verify_changes), time-outs, default_dn and referrals from the
  // settings itself.
  shared->bank = std::make_unique<store::DataBank>();
  store::DataBankOptions bank_options;
  // Stored data is checked against schema changes before they apply.
  bank_options.verify_schema_changes = store::dm_verify_schema_changes;
  // A bin that fails its check after a change is a fatal condition of the
  // store: the run loop stops the server rather than serve from it.
  bank_options.request_shutdown = [] {
    foundation::request_server_stop("DATA_ACCESS: a bin failed its check after a change");
  };
  dynamic_entries().load_subtrees(settings);
  // Validation gives entries below the dynamic subtrees their expiry.
  shared->bank->set_dynamic_expiry(&dynamic_entries());
  bool opened = shared->bank->open(shared->work_area, shared->base_dns, settings, bank_options);
  if (opened) {
    // Checks every bin, creates the base entries and the RootDSE; with
    // `nothreads` (the "-schema" check) the check runs now and decides.
    store::DataManagerStart manager = store::dm_start(*shared->bank, settings, dynamic_entry_hooks(*shared->bank));
    shared->data_manager = std::move(manager.manager);
    opened = manager.ok;
  }
  const bool nothreads = settings.get_bool("nothreads") > 0;
  if (!opened) {
    foundation::log_error("NLDAP: LDAP ports FAILED to be setup correctly.");
    if (!nothreads) foundation::send_mail_report("Kestrune - Started", {"LDAP ports FAILED to be setup correctly."});
    shared.reset();
    setup_count = -1;
    failed_settings = &settings;
    return false;
  }

  const std::string admin_name = setting(settings, "admin_username");
  const std::string admin_password = setting(settings, "admin_password");
  if (!admin_name.empty() && !admin_password.empty()) shared->users->add_administrator(admin_name, admin_password);
  ldap_use_bank_passwords(*shared, setting(settings, "record_password"));

  // The backup manager thread starts here once it exists.
  state = std::move(shared);
  failed_settings = nullptr;
  setup_count = 1;
  if (!nothreads)
    foundation::send_mail_report("Kestrune - Started", {"LDAP port on Kestrune have been setup correctly."});
  return true;
}

void ldap_clear() {
  std::shared_ptr<LdapShared> released;
  {
    std::lock_guard lock(state_mutex);
    foundation::log_info("NLDAP: DataBank Clear");
    // Each LDAP module closed clears once; the directory goes with the last.
    if (setup_count > 1) {
      setup_count -= 1;
      return;
    }
    released.swap(state);
    setup_count = 0;
  }
  // Connections still finishing keep their own reference: the store and
  // the users are freed when the last of them lets go.
  released.reset();
}

std::string ldap_store_dump(LdapShared& shared, int flags) {
  return shared.bank ? shared.bank->dump(flags) : std::string();
}

ShellSite ldap_shell_site(const net::Connection& connection, const LdapServerSession& session) {
  ShellSite site;
  site.module_name = connection.module_name;
  if (session.shared) {
    site.table = session.shared->shell_table;
    site.limits = session.shared->shell_limits;
    site.temp_path = session.shared->temp_path;
    site.users = session.shared->users;
  }
  return site;
}

foundation::Result ldap_set_entry_password(LdapShared& shared, LdapServerSession& session, std::string_view dn,
                                           std::string_view password) {
  if (!shared.bank) return {kLdapUnwillingToPerform, "Password Modify needs the directory store"};
  if (shared.record_password.empty()) {
    return {kLdapUnwillingToPerform, "No 'record_password' setting: entries hold no passwords"};
  }
  store::Entry change;
  store::db_entry_add_text(change, store::kTagReplace, shared.record_password, password);
  std::optional<std::string> user;
  if (!session.bound_name.empty()) user = session.bound_name;
  return shared.bank->modify(session.speed.get(), dn, std::move(change), user, session.operation_context);
}

}  // namespace kestrune::ldap
