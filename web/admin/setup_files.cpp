// The setup pages' files: paths, the fresh settings load, value checks and
// the locked durable rewrite (see setup_files.h).
#include "web/admin/setup_files.h"

#include <mutex>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/rewrite_locks.h"
#include "foundation/settings_file.h"
#include "ldap/service/ldap_setup.h"
#include "platform/system_info.h"
#include "web/http/http_settings.h"
#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

// Locates the settings and users files, checks form values and replaces a file's text under its
// lock. A save takes a path from one of the lookups and hands it to rewrite_setup_file with a
// callback that makes the new text from the old. The value checks report through the form's
// "error" variable, the rewrite through its own string, so a callback that uses a value check has
// to move the text across.
constexpr unsigned kPrivateMode = 0600;

}  // namespace

std::string setup_settings_path() { return foundation::remembered_settings_file(); }

// Unlike setup_settings_path this tests that the file exists: a remembered path whose file is gone
// falls through to the system folder.
std::string raw_settings_path() {
  const std::string path = setup_settings_path();
  if (!path.empty() && foundation::file_exists(path)) return path;
  const std::string fallback = foundation::path_join(platform::kSystemSettingsDirectory, "kestrune.ini");
  if (foundation::file_exists(fallback)) return fallback;
  return {};
}

std::string users_file_path(const AdminRequest& request) {
  const std::string path = request.users.path();
  if (!path.empty()) return path;
  return raw_users_path(request);
}

// Gives "" only when no work area is set; the file itself may still be missing, which
// cmd_save_user tests for.
std::string raw_users_path(const AdminRequest& request) {
  if (request.site.work_area.empty()) return {};
  return foundation::path_join(request.site.work_area, "user.dat");
}

std::string raw_users_path_of_site() {
  const auto settings = http_settings();
  if (!settings || settings->workarea.empty()) return {};
  return foundation::path_join(settings->workarea, "user.dat");
}

std::string current_users_file_path() {
  const auto shared = ldap::ldap_shared();
  if (shared && shared->users) {
    std::string path = shared->users->path();
    if (!path.empty()) return path;
  }
  return raw_users_path_of_site();
}

std::string setup_backup_name(std::string_view path) {
  const std::size_t dot = foundation::path_extension_position(path);
  std::string name(dot == std::string_view::npos ? path : path.substr(0, dot));
  return name + ".bak";
}

std::unique_ptr<foundation::IniStore> load_setup_settings(VariableSet& variables) {
  const std::string path = setup_settings_path();
  auto store = std::make_unique<foundation::IniStore>();
  store->load_table(true);
  store->allow_blank(true);
  if (path.empty() ||
      !store->load_file(foundation::path_directory(path), foundation::path_base_name(path), "vhost")) {
    variables.set("error", "Failed to load ini file: " + html_escape(path, true));
    return nullptr;
  }
  return store;
}

std::string html_field(std::string_view text) { return html_escape(text, true); }

bool value_is_one_line(VariableSet& variables, std::string_view field, std::string_view value) {
  // The length 3 is needed: built from the bare literal, the view would end before the NUL and a
  // NUL in the value would pass.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return true;
  variables.set("error", "The field '" + html_escape(field, true) + "' may not hold a line break or NUL");
  return false;
}

std::optional<std::string> one_line_field(VariableSet& variables, std::string_view field) {
  // Missing and empty both become "", so a caller that must tell them apart asks the variables
  // itself, as cmd_security_save does.
  std::string value(variables.get(field).value_or(""));
  if (!value_is_one_line(variables, field, value)) return std::nullopt;
  return value;
}

std::vector<int> filled_rows(const std::function<bool(int)>& filled) {
  constexpr int kMisses = 4;
  std::vector<int> rows;
  int misses = 0;
  // Misses add up over the whole form and are not reset by a filled row. With rows 0, 2 and 5
  // filled, the misses are 1, 3, 4 and 6, so the result is {0, 2, 5} and row 7 is not looked at.
  // The loop ends only if `filled` fails four times.
  for (int n = 0; misses < kMisses; ++n) {
    if (filled(n)) {
      rows.push_back(n);
    } else {
      ++misses;
    }
  }
  return rows;
}

bool number_field(VariableSet& variables, std::string_view field, long largest, std::optional<long>& out) {
  out.reset();
  const auto value = variables.get(field);
  if (!value) return true;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  long number = 0;
  // Ten digits are enough for 2147483647, and the cap bounds the sum before it is compared with
  // `largest`. " 42 " gives 42, "-1" fails on its sign, and eleven digits fail even when they are
  // leading zeros.
  bool fine = text.size() <= 10;
  for (char c : text) {
    if (!fine || c < '0' || c > '9') {
      fine = false;
      break;
    }
    number = number * 10 + (c - '0');
  }
  if (!fine || number > largest) {
    variables.set("error", "The field '" + html_escape(field, true) + "' must be a number from 0 to " +
                               std::to_string(largest));
    return false;
  }
  out = number;
  return true;
}

bool rewrite_setup_file(std::string_view path, FileKind kind, const TextChange& change, std::string& error) {
  if (path.empty()) {
    error = "No file to save to";
    return false;
  }
  const std::string target(path);
  // Taken before the read and held past the write, so two saves of one file cannot both start from
  // the same old text and lose a change.
  std::lock_guard lock(foundation::file_rewrite_lock(target));
  std::string old_text;
  if (!foundation::file_exists(target) || !foundation::read_file(target, old_text)) {
    foundation::log_error("ADMIN: Failed to open file: %s", target.c_str());
    error = kind == FileKind::kUsers ? "Failed to open user.dat file." : "Failed to open file: " + html_escape(target, true);
    return false;
  }
  std::string new_text;
  // A refusal leaves here before anything is written, so the backup copy also stays as it was.
  if (!change(old_text, new_text, error)) return false;

  std::string write_error;
  // Each save reuses this one name, so only the text from just before the latest save is kept.
  const std::string backup = setup_backup_name(target);
  if (!foundation::safe_write_file_with_mode(backup, old_text, kPrivateMode, &write_error)) {
    // The save itself matters more than its backup copy.
    foundation::log_error("ADMIN: Failed to keep the backup copy %s: %s", backup.c_str(), write_error.c_str());
  }
  const bool written = kind == FileKind::kUsers
                           ? foundation::safe_write_file_with_mode(target, new_text, kPrivateMode, &write_error)
                           : foundation::safe_write_file(target, new_text, &write_error);
  if (!written) {
    foundation::log_error("ADMIN: Failed to create file: %s", (target + ".tmp").c_str());
    foundation::log_error("ADMIN: %s", write_error.c_str());
    error = kind == FileKind::kUsers ? "Failed to create user.dat.tmp file."
                                     : "Failed to create file: " + html_escape(target + ".tmp", true);
    return false;
  }
  return true;
}

// The administrator comes from the settings in force, not from the file on disk, so an edited but
// not yet loaded administrator name is not used here. Without an LDAP service or its users it does
// nothing.
void reload_running_users(const AdminRequest& request) {
  if (!request.ldap || !request.ldap->users) return;
  const auto settings = foundation::current_settings();
  const std::string admin_name = settings ? settings->get_or("admin_username", "") : std::string();
  const std::string admin_password = settings ? settings->get_or("admin_password", "") : std::string();
  request.ldap->users->reload_users(request.ldap->work_area, admin_name, admin_password);
}

}  // namespace kestrune::web
