// The files the setup pages read and rewrite: where the settings file and
// "user.dat" are, the settings loaded fresh for a page, the checks every
// saved value passes, and the one locked, durable rewrite every save uses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ini_store.h"
#include "web/admin/admin_request.h"

namespace kestrune::web {

// The settings file of this run ("" before start-up remembered one).
std::string setup_settings_path();
// The settings file for the raw editor: this run's file, else "kestrune.ini"
// of the system settings folder; "" when neither exists.
std::string raw_settings_path();
// "user.dat" of the users pages: the file the users were loaded from, else
// the one of the work area.
std::string users_file_path(const AdminRequest& request);
// "user.dat" of the work area (the raw users editor).
std::string raw_users_path(const AdminRequest& request);
// The same two for the block tags, which see no request: from the LDAP
// service and the web settings in force.
std::string current_users_file_path();
std::string raw_users_path_of_site();
// The copy of the previous file: the extension of the file's own name
// replaced by ".bak" (appended when it has none).
std::string setup_backup_name(std::string_view path);

// A fresh copy of the settings file, loaded as at start-up (the "vhost"
// sections apply). Null, with `error` set to "Failed to load ini file: ...",
// when it cannot be loaded.
std::unique_ptr<foundation::IniStore> load_setup_settings(VariableSet& variables);

// A field name or value made safe to stand in an error text.
std::string html_field(std::string_view text);

// False, with `error` naming the field, when `value` holds CR, LF or NUL
// (any of them would cut a line of the file in two, or end it).
bool value_is_one_line(VariableSet& variables, std::string_view field, std::string_view value);
// The form value of `field` ("" when missing), or nullopt (with `error` set)
// when it holds a line break or NUL.
std::optional<std::string> one_line_field(VariableSet& variables, std::string_view field);

// The numbers n = 0, 1, 2, ... of the form's rows for which `filled(n)`
// holds; a row that is not filled is a miss, and reading ends at the fourth
// miss, so up to three gaps are tolerated.
std::vector<int> filled_rows(const std::function<bool(int)>& filled);

// A form number: nullopt when the field is missing (the caller decides), 0
// when empty; false (with `error` naming the field) when it is not a
// decimal number from 0 to `largest`.
bool number_field(VariableSet& variables, std::string_view field, long largest, std::optional<long>& out);

// Turns the old text of a file into the new one; false (with `error` set to
// a text for the page) refuses the save.
using TextChange = std::function<bool(std::string_view old_text, std::string& new_text, std::string& error)>;

enum class FileKind { kSettings, kUsers };

// Under the file's rewrite lock: reads `path` (a missing file is an error),
// applies `change`, keeps the old bytes as the backup copy and writes the
// new text durably (temporary file, fsync, rename). On any failure the file
// is unchanged and `error` says why. "user.dat" and every backup copy are
// written private (0600): they hold passwords.
bool rewrite_setup_file(std::string_view path, FileKind kind, const TextChange& change, std::string& error);

// Loads the running server's users again after "user.dat" changed, keeping
// the administrator of the settings (and its login token) as it was.
void reload_running_users(const AdminRequest& request);

}  // namespace kestrune::web
