// The block tags of the setup pages: the configured modules, admission
// limits, base DNs, referrals and users as rows for the page templates, and
// the two raw editors' texts (secrets masked, the text escaped so that the
// browser hands back exactly what the file holds).
#include <algorithm>
#include <array>

#include "foundation/file_utils.h"
#include "foundation/strings.h"
#include "ldap/service/users.h"
#include "web/admin/module_lines.h"
#include "web/admin/raw_editor_text.h"
#include "web/admin/setup_commands.h"
#include "web/admin/setup_files.h"
#include "web/template/escapes.h"
#include "web/template/template_engine.h"

namespace kestrune::web {
namespace {

constexpr int kEmptyRows = 2;  // rows for new entries below the stored ones

void expand(TemplateEngine& engine, const BlockCall& call) {
  if (call.body) engine.expand_body(*call.body);
}

void set_or_remove(VariableSet& variables, std::string_view name, std::optional<std::string_view> value) {
  if (value) {
    variables.set(name, *value);
  } else {
    variables.remove_exact(name);
  }
}

std::string words_at(std::string_view value, std::size_t n) {
  foundation::TokenCursor cursor(value);
  std::optional<std::string_view> word;
  for (std::size_t i = 0; i <= n; ++i) {
    word = foundation::split_quoted(cursor, " \t");
    if (!word) return {};
  }
  return std::string(*word);
}

// ---- Settings blocks --------------------------------------------------------

void begin_ini_modules(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const auto store = load_setup_settings(variables);
  if (!store) return;
  for (const std::string& value : store->values("module")) {
    const ModuleLine line = parse_module_value(value);
    if (line.port <= 0 || line.type.empty() || line.address.empty()) continue;
    variables.set("module_type", line.type);
    variables.set("module_id", line.id.empty() ? std::string("none") : line.id);
    set_or_remove(variables, "module_allow", line.allow);
    variables.set("module_ip", line.address);
    variables.set("module_port", std::to_string(line.port));
    variables.set("module_max", std::to_string(line.max));
    variables.set("module_timeout", std::to_string(line.timeout > 0 ? line.timeout : kDefaultModuleTimeout));
    expand(engine, call);
  }
}

// Takes out of `values` the first whose first word is `id` (any case) and
// sets the variables of its words two, three and four.
void set_limit(VariableSet& variables, std::vector<std::string>& values, std::string_view id,
               std::span<const std::string_view> names) {
  for (std::string_view name : names) variables.remove_exact(name);
  const auto found = std::find_if(values.begin(), values.end(), [&](const std::string& value) {
    return foundation::equals_ignore_case(words_at(value, 0), id);
  });
  if (found == values.end()) return;
  for (std::size_t n = 0; n < names.size(); ++n) {
    const ModuleLine numbers = parse_module_value("x x " + words_at(*found, n + 1));
    variables.set(names[n], std::to_string(numbers.port));
  }
  values.erase(found);
}

void begin_ini_ip_limits(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  static constexpr std::array<std::string_view, 1> kConnection = {"ip_connection"};
  static constexpr std::array<std::string_view, 3> kRate = {"ip_rate_number", "ip_rate_time", "ip_rate_block"};
  static constexpr std::array<std::string_view, 3> kGuess = {"pass_guess_number", "pass_guess_time",
                                                             "pass_guess_block"};
  const auto store = load_setup_settings(variables);
  if (!store) return;
  std::vector<std::string> connections = store->values("max_ip_connection");
  std::vector<std::string> rates = store->values("max_ip_rate");
  std::vector<std::string> guesses = store->values("max_pass_guess");
  for (const std::string& value : store->values("module")) {
    const ModuleLine line = parse_module_value(value);
    if (line.id.empty()) continue;
    variables.set("module_type", line.type);
    variables.set("module_id", line.id);
    set_or_remove(variables, "module_allow", line.allow);
    set_limit(variables, connections, line.id, kConnection);
    set_limit(variables, rates, line.id, kRate);
    set_limit(variables, guesses, line.id, kGuess);
    expand(engine, call);
  }
}

void begin_ini_basedn(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const auto store = load_setup_settings(variables);
  int count = 0;
  if (store) {
    for (const std::string& dn : store->values("base_dn")) {
      variables.set("count", std::to_string(count++));
      variables.set("basedn", dn);
      expand(engine, call);
    }
  }
  variables.remove_exact("basedn");
  for (int n = 0; n < kEmptyRows; ++n) {
    variables.set("count", std::to_string(count++));
    expand(engine, call);
  }
}

void begin_ini_referrals(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const auto store = load_setup_settings(variables);
  int count = 0;
  if (store) {
    for (const std::string& value : store->values("referral")) {
      variables.set("count", std::to_string(count++));
      variables.set("referral", words_at(value, 0));
      variables.set("dn", words_at(value, 1));
      expand(engine, call);
    }
  }
  variables.remove_exact("dn");
  variables.remove_exact("referral");
  for (int n = 0; n < kEmptyRows; ++n) {
    variables.set("count", std::to_string(count++));
    expand(engine, call);
  }
}

// ---- Users blocks -----------------------------------------------------------

// A fresh list of "user.dat" (the load also re-encodes clear passwords).
std::shared_ptr<const ldap::UserList> load_user_list() {
  const std::string path = current_users_file_path();
  if (path.empty()) return std::make_shared<ldap::UserList>();
  ldap::Users users;
  users.load_users(foundation::path_directory(path), foundation::path_base_name(path));
  return users.snapshot();
}

// A record's rules in file order: the load keeps the last line first.
std::vector<ldap::ScopeRule> file_order(const ldap::UserRecord& record) {
  return {record.rules.rbegin(), record.rules.rend()};
}

int hidden_level(int rights) { return (rights >> 12) & 0xFF; }

std::string rights_text(int rights) {
  std::string text;
  if ((rights & ldap::kRightAll) == ldap::kRightAll) {
    text += ",ALL";
  } else {
    if (rights & ldap::kRightSearch) text += ",SEARCH";
    if ((rights & ldap::kRightModify) == ldap::kRightModify) {
      text += ",MODIFY";
    } else {
      if (rights & ldap::kRightAdd) text += ",ADD";
      if (rights & ldap::kRightDel) text += ",DEL";
    }
    if (rights & ldap::kRightModrn) text += ",MODRN";
    if (rights & ldap::kRightExtended) text += ",EXTENDED";
  }
  if (hidden_level(rights) != 0) text += ",HIDDEN" + std::to_string(hidden_level(rights));
  return text;
}

std::string shown_name(std::string_view name) { return name.empty() ? std::string("GUEST") : std::string(name); }

void begin_users(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const auto list = load_user_list();
  for (const ldap::UserRecord& record : list->records) {
    variables.set("user_name", shown_name(record.name));
    set_or_remove(variables, "user_admin", record.admin ? std::optional<std::string_view>("true") : std::nullopt);
    for (const ldap::ScopeRule& rule : file_order(record)) {
      const std::string text = rights_text(rule.rights);
      variables.set("user_dn", rule.pattern);
      variables.set("user_access", text.empty() ? std::string("none") : text.substr(1));
      expand(engine, call);
    }
  }
}

constexpr std::array<std::string_view, 10> kAccessVariables = {
    "user_dn",  "user_all",   "user_search",   "user_modify", "user_add",
    "user_del", "user_modrn", "user_extended", "user_hidden", "user_admin"};

void begin_users_access(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const std::string name(variables.get("user_name").value_or(""));
  const bool guest = foundation::equals_ignore_case(name, "GUEST");
  const auto list = load_user_list();
  std::size_t rules = 0;
  bool admin = false;
  for (const ldap::UserRecord& record : list->records) {
    if (!foundation::equals_ignore_case(record.name, name) && !(guest && record.name.empty())) continue;
    admin = record.admin != 0;
    const std::vector<ldap::ScopeRule> ordered = file_order(record);
    rules = ordered.size();
    for (std::size_t n = 0; n < ordered.size(); ++n) {
      for (std::string_view variable : kAccessVariables) variables.remove_exact(variable);
      if (admin) variables.set("user_admin", "true");
      const int rights = ordered[n].rights;
      variables.set("user_dn", ordered[n].pattern);
      variables.set("count", std::to_string(n));
      const auto flag = [&](std::string_view variable, bool on) {
        if (on) variables.set(variable, "true");
      };
      const bool all = (rights & ldap::kRightAll) == ldap::kRightAll;
      const bool modify = (rights & ldap::kRightModify) == ldap::kRightModify;
      flag("user_all", all);
      flag("user_search", !all && (rights & ldap::kRightSearch));
      flag("user_modify", !all && modify);
      flag("user_add", !all && !modify && (rights & ldap::kRightAdd));
      flag("user_del", !all && !modify && (rights & ldap::kRightDel));
      flag("user_modrn", !all && (rights & ldap::kRightModrn));
      flag("user_extended", !all && (rights & ldap::kRightExtended));
      if (hidden_level(rights) != 0) variables.set("user_hidden", std::to_string(hidden_level(rights)));
      expand(engine, call);
    }
  }
  for (std::string_view variable : kAccessVariables) variables.remove_exact(variable);
  // The admin flag belongs to the user, not to a row: the empty rows keep it.
  if (admin) variables.set("user_admin", "true");
  for (int n = 0; n < kEmptyRows; ++n) {
    variables.set("count", std::to_string(rules + n));
    expand(engine, call);
  }
}

// ---- Raw editors ------------------------------------------------------------

// The browser drops a text area's first line break, so one is written
// before the text; the text is escaped so that it comes back unchanged.
void write_editor_text(TemplateEngine& engine, std::string_view text) {
  engine.write("\n");
  engine.write(html_escape(text, false));
}

void ini_text(TemplateEngine& engine, VariableSet&, const BlockCall&) {
  std::string text;
  const std::string path = raw_settings_path();
  if (!path.empty() && foundation::read_file(path, text)) write_editor_text(engine, masked_settings_text(text));
}

void user_text(TemplateEngine& engine, VariableSet&, const BlockCall&) {
  std::string text;
  const std::string path = raw_users_path_of_site();
  if (!path.empty() && foundation::read_file(path, text)) write_editor_text(engine, masked_users_text(text));
}

constexpr std::array<BlockRow, 8> kSetupBlocks = {{
    {"begin_ini_modules", begin_ini_modules, "end_ini_modules", 0},
    {"begin_ini_ip_limits", begin_ini_ip_limits, "end_ini_ip_limits", 0},
    {"begin_ini_basedn", begin_ini_basedn, "end_ini_basedn", 0},
    {"begin_ini_referrals", begin_ini_referrals, "end_ini_referrals", 0},
    {"begin_users", begin_users, "end_users", 0},
    {"begin_users_access", begin_users_access, "end_users_access", 0},
    {"ini", ini_text, "", 0},
    {"user", user_text, "", 0},
}};

}  // namespace

BlockTable setup_block_rows() { return kSetupBlocks; }

}  // namespace kestrune::web
