// The settings pages that rewrite keyed lines of the settings file: base
// DNs, directories, http, database and referrals, and the show handlers of
// those pages.
#include <array>

#include "web/admin/keyed_rewrite.h"
#include "web/admin/setup_commands.h"
#include "web/admin/setup_files.h"
#include "web/admin/setup_save.h"

namespace kestrune::web {
namespace {

// A form field and the setting it writes.
struct FieldKey {
  // Name of the posted form field; field_groups looks it up in the request's variables.
  std::string_view field;
  // First word of the line in the settings file, and the key under which the old line is replaced.
  std::string_view key;
};

// Field http_img holding "x" becomes the line "img x". A form field without a row here is not
// saved by cmd_http_save.
constexpr std::array kHttpFields = std::to_array<FieldKey>({
    {"http_img", "img"},
    {"http_temp_path", "temp_path"},
    {"http_html_path", "html_path"},
    {"http_html_error", "html_error"},
    {"http_tpl_path", "tpl_path"},
    // The HTTP server reads these two names; the page writes what it reads.
    {"http_user_cgi", "user_cgi"},
    {"http_admin_cgi", "admin_cgi"},
});

// Field and key names differ in more than the prefix, so a new setting needs its own row:
// db_memory_bins writes num_memory_bins, db_write_mode writes bin_safe_write.
constexpr std::array kDatabaseFields = std::to_array<FieldKey>({
    {"db_bin_ksize", "bin_ksize"},
    {"db_memory_bins", "num_memory_bins"},
    {"db_bin_timeout", "bin_timeout"},
    {"db_all_timeout", "bin_all_timeout"},
    {"db_var_size", "bin_var_file_size"},
    {"db_clear_time", "bin_clear_time"},
    {"db_order_time", "bin_order_time"},
    {"db_write_mode", "bin_safe_write"},
    {"db_password", "record_password"},
    {"db_alias_field", "alias_name"},
    {"db_alias_tree", "alias_tree_name"},
});

// A setting shown on a page: the page variable, and what it shows when the
// file has no value ("" removes the variable).
struct ShownSetting {
  // Key looked up in the settings file, the same word the save tables write.
  std::string_view key;
  // Name the template reads, which need not equal the key.
  std::string_view variable;
  std::string_view otherwise;
};

// img, user_cgi and admin_cgi appear under other names (ximg, user_cgi_name, admin_cgi_name), so a
// template using the plain keys would not get the file's values.
constexpr std::array kHttpShown = std::to_array<ShownSetting>({
    {"img", "ximg", ""},
    {"temp_path", "temp_path", ""},
    {"html_path", "html_path", ""},
    {"html_error", "html_error", ""},
    {"tpl_path", "tpl_path", ""},
    {"user_cgi", "user_cgi_name", ""},
    {"admin_cgi", "admin_cgi_name", ""},
});

// bin_all_timeout is listed twice on purpose of two variables: with no value in the file,
// bin_timeout_all shows 86400 while bin_all_timeout is removed; with 3600 in the file both show
// 3600.
constexpr std::array kDatabaseShown = std::to_array<ShownSetting>({
    {"bin_ksize", "bin_ksize", ""},
    {"num_memory_bins", "num_memory_bins", "200"},
    {"bin_timeout", "bin_timeout", "1800"},
    {"bin_all_timeout", "bin_timeout_all", "86400"},
    {"bin_all_timeout", "bin_all_timeout", ""},
    {"bin_var_file_size", "bin_var_file_size", ""},
    {"bin_clear_time", "bin_clear_time", ""},
    {"bin_order_time", "bin_order_time", ""},
    {"record_password", "record_password", ""},
    {"alias_name", "alias_name", ""},
    {"alias_tree_name", "alias_tree_name", ""},
    {"bin_safe_write", "bin_safe_write", ""},
});

constexpr std::array kSecurityShown = std::to_array<ShownSetting>({{"allow_ip", "allow_ip", ""}});
constexpr std::array kBaseDnShown = std::to_array<ShownSetting>({{"default_dn", "default_dn", ""}});
constexpr std::array kDirectoriesShown =
    std::to_array<ShownSetting>({{"workarea", "workarea", ""}, {"log_path", "log_path", ""}});

// Loads the settings anew on each call and copies the listed keys into the request's variables
// before the template is expanded, so a page shows what the file holds and not what the form sent
// under the same name.
std::string show(AdminRequest& request, std::span<const ShownSetting> shown, std::string_view page) {
  VariableSet& variables = request.variables;
  const auto store = load_setup_settings(variables);
  for (const ShownSetting& setting : shown) {
    // Settings that could not be loaded are treated as if every key were absent: the page still
    // comes up, with defaults such as 200 for num_memory_bins.
    const std::optional<std::string> value = store ? store->get(setting.key) : std::nullopt;
    if (value) {
      variables.set(setting.variable, *value);
    } else if (!setting.otherwise.empty()) {
      variables.set(setting.variable, setting.otherwise);
    } else {
      // The request may already hold a variable of this name. The directories form posts
      // "workarea", for example, and without the removal that text would pass for the file's
      // value.
      variables.remove_exact(setting.variable);
    }
  }
  return setup_template(request, page);
}

// One group per field: the key and the value, only when the value is given;
// an empty field removes the line, and a field the form does not hold at
// all leaves its line as it is (a form that shows a few fields must not
// wipe the others).
bool field_groups(VariableSet& variables, std::span<const FieldKey> fields, std::vector<KeyedGroup>& groups) {
  for (const FieldKey& field : fields) {
    if (!variables.contains(field.field)) continue;
    const auto value = one_line_field(variables, field.field);
    // Groups collected before the refused field stay in the vector, so a caller must drop it on
    // false. Both callers return the page at once and write nothing.
    if (!value) return false;
    KeyedGroup group{{std::string(field.key)}, {}};
    // With db_memory_bins set to 300 the group is key num_memory_bins and line "num_memory_bins
    // 300". With the field empty the key stands alone, without a line.
    if (!value->empty()) group.lines.push_back(std::string(field.key) + " " + *value);
    groups.push_back(std::move(group));
  }
  return true;
}

}  // namespace

// The show handlers ignore the level but keep the parameter, so that they share one signature with
// the save handlers and can be passed on to save_settings_groups.
std::string cmd_security(AdminRequest& request, int) { return show(request, kSecurityShown, "setup_security.tpl"); }
std::string cmd_basedn(AdminRequest& request, int) { return show(request, kBaseDnShown, "setup_basedn.tpl"); }
std::string cmd_directories(AdminRequest& request, int) {
  return show(request, kDirectoriesShown, "setup_directories.tpl");
}
std::string cmd_http(AdminRequest& request, int) { return show(request, kHttpShown, "setup_http.tpl"); }
std::string cmd_database(AdminRequest& request, int) { return show(request, kDatabaseShown, "setup_database.tpl"); }

// Gathers all rows under the single key base_dn, since that key may have many lines, and treats
// default_dn as a separate group. One refused field stops the whole save.
std::string cmd_basedn_save(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  KeyedGroup bases{{"base_dn"}, {}};
  bool refused = false;
  filled_rows([&](int n) {
    const std::string field = "basedn_" + std::to_string(n);
    const auto value = one_line_field(variables, field);
    // The callback answers false for an empty row as well as for a refused one, so this flag is
    // what tells them apart after the loop.
    if (!value) refused = true;
    if (!value || value->empty()) return false;
    bases.lines.push_back("base_dn " + *value);
    return true;
  });
  const auto default_dn = one_line_field(variables, "basedn_default");
  if (refused || !default_dn) return cmd_basedn(request, level);
  // The base_dn group is sent even when no row was filled; it then has a key and no lines, the
  // form field_groups uses for removal.
  std::vector<KeyedGroup> groups = {bases};
  // Tells a form without the field, which leaves default_dn alone, from an empty field, which
  // sends the key with no line.
  if (variables.contains("basedn_default")) {
    KeyedGroup fallback{{"default_dn"}, {}};
    if (!default_dn->empty()) fallback.lines.push_back("default_dn " + *default_dn);
    groups.push_back(std::move(fallback));
  }
  return save_settings_groups(request, std::move(groups), SaveEffect::kFilesOnly, cmd_basedn, level);
}

// Field and key have the same name here, so no table is needed. With workarea "/data/k" and an
// empty log_path, one group is passed on, holding "workarea /data/k".
std::string cmd_directories_save(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  std::vector<KeyedGroup> groups;
  for (std::string_view key : {"workarea", "log_path"}) {
    const auto value = one_line_field(variables, key);
    // Returning inside the loop also discards a workarea group already built, so the two
    // directories are saved together or not at all.
    if (!value) return cmd_directories(request, level);
    // An empty field leaves the line as it is: the server cannot run
    // without its work area.
    if (!value->empty()) groups.push_back(KeyedGroup{{std::string(key)}, {std::string(key) + " " + *value}});
  }
  return save_settings_groups(request, std::move(groups), SaveEffect::kFilesOnly, cmd_directories, level);
}

std::string cmd_http_save(AdminRequest& request, int level) {
  std::vector<KeyedGroup> groups;
  // A refused field leads back to cmd_http, which reads the file again; nothing from this form has
  // been written.
  if (!field_groups(request.variables, kHttpFields, groups)) return cmd_http(request, level);
  return save_settings_groups(request, std::move(groups), SaveEffect::kFilesOnly, cmd_http, level);
}

// Clearing a field drops its line, after which the show table's default applies: an emptied
// db_memory_bins is shown as 200 again.
std::string cmd_database_save(AdminRequest& request, int level) {
  std::vector<KeyedGroup> groups;
  if (!field_groups(request.variables, kDatabaseFields, groups)) return cmd_database(request, level);
  return save_settings_groups(request, std::move(groups), SaveEffect::kFilesOnly, cmd_database, level);
}

// Builds one "referral" line per filled row and passes them as one group, so the rows of the form
// stand for the complete list.
std::string cmd_referrals_save(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  KeyedGroup referrals{{"referral"}, {}};
  bool refused = false;
  filled_rows([&](int n) {
    const std::string dn_field = "ref_dn_" + std::to_string(n);
    const std::string url_field = "ref_referral_" + std::to_string(n);
    const auto dn = one_line_field(variables, dn_field);
    const auto url = one_line_field(variables, url_field);
    if (!dn || !url) {
      refused = true;
      return false;
    }
    // A row needs both parts. One with only a DN or only a URL counts as not filled, and no error
    // is set for it.
    if (dn->empty() || url->empty()) return false;
    // The URL is written without quotes, so a blank would split it into two words; a double quote
    // inside the DN would end its quoted word too early.
    if (url->find_first_of(" \t\"") != std::string::npos || dn->find('"') != std::string::npos) {
      // Rows are counted from zero in the code and from one in the message: n = 0 is reported as
      // row 1.
      variables.set("error", "The referral of row " + std::to_string(n + 1) +
                                 " may not hold a double quote, nor its URL a blank");
      refused = true;
      return false;
    }
    // Quotes keep a DN with blanks one word for the loader's splitting.
    const bool quote = dn->find_first_of(" \t") != std::string::npos;
    // URL u1 with DN "o=My Org" gives referral u1 "o=My Org", while the DN o=Org is written bare.
    referrals.lines.push_back("referral " + *url + " " + (quote ? "\"" + *dn + "\"" : *dn));
    return true;
  });
  // Unlike show, this page does not read the settings, so after a refusal the variables sent with
  // the form are still there for the template. It captures nothing and so can serve as a plain
  // handler function.
  const auto page = [](AdminRequest& r, int) { return setup_template(r, "setup_referrals.tpl"); };
  if (refused) return page(request, level);
  return save_settings_groups(request, {referrals}, SaveEffect::kFilesOnly, page, level);
}

}  // namespace kestrune::web
