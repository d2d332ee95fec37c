// The users pages: one user's lines of "user.dat" added, replaced or
// removed. Passwords are written "{ssha}" at once and never shown; an empty
// password field keeps the stored one. After a change the running server
// loads the users again, so the change counts from the next login on.
#include "foundation/file_utils.h"
#include "foundation/password_schemes.h"
#include "foundation/strings.h"
#include "ldap/service/users.h"
#include "web/admin/setup_commands.h"
#include "web/admin/setup_save.h"
#include "web/admin/user_file.h"

namespace kestrune::web {
namespace {

// Upper limit handed to number_field for the "user_hidden" field of a row.
constexpr long kLargestHidden = 255;
// Compared without regard to case, so "guest" means the anonymous user too, and no ordinary user
// can have this name.
constexpr std::string_view kGuest = "GUEST";

std::string users_page(AdminRequest& request) { return setup_template(request, "users.tpl"); }

// The pages show the empty-named (anonymous) user as "GUEST".
std::string stored_name(std::string_view shown) {
  // "Guest" becomes the empty name; "anna" stays "anna". Code that must tell a missing name from
  // the anonymous user has to test the shown name before this conversion.
  return foundation::equals_ignore_case(shown, kGuest) ? std::string() : std::string(shown);
}

// A field of "user.dat": one line and no ":", which would shift the fields.
std::optional<std::string> user_field(VariableSet& variables, const std::string& field) {
  auto value = one_line_field(variables, field);
  // A refusal from one_line_field passes through as it is; only an accepted value is searched for
  // ":".
  if (value && value->find(':') != std::string::npos) {
    variables.set("error", "The field '" + html_field(field) + "' may not hold ':'");
    return std::nullopt;
  }
  return value;
}

// Appends one entry per filled row. False means a refused field; a form with no filled row returns
// true with an empty vector, which cmd_users_add takes as removing the user.
bool read_rows(VariableSet& variables, std::vector<UserRightsRow>& rows) {
  bool refused = false;
  filled_rows([&](int n) {
    // The fields of one row share this ending: row 2 reads user_dn#2, user_all#2 and so on.
    const std::string suffix = "#" + std::to_string(n);
    const auto dn = user_field(variables, "user_dn" + suffix);
    if (!dn) {
      refused = true;
      return false;
    }
    // The DN decides whether a row counts. Clearing it drops the rule even if its boxes are still
    // ticked.
    if (dn->empty()) return false;
    UserRightsRow row;
    row.dn = *dn;
    // is_true gives a number, and only 1 grants the right; any other result leaves it off.
    row.all = variables.is_true("user_all" + suffix) == 1;
    row.search = variables.is_true("user_search" + suffix) == 1;
    row.modify = variables.is_true("user_modify" + suffix) == 1;
    row.add = variables.is_true("user_add" + suffix) == 1;
    row.del = variables.is_true("user_del" + suffix) == 1;
    row.modrn = variables.is_true("user_modrn" + suffix) == 1;
    row.extended = variables.is_true("user_extended" + suffix) == 1;
    std::optional<long> hidden;
    if (!number_field(variables, "user_hidden" + suffix, kLargestHidden, hidden)) {
      refused = true;
      return false;
    }
    // Zero and an empty field both leave row.hidden as it was created; 25 is stored as the text
    // "25".
    if (hidden && *hidden > 0) row.hidden = std::to_string(*hidden);
    rows.push_back(std::move(row));
    return true;
  });
  return !refused;
}

// Runs the change through rewrite_setup_file and reloads only if that succeeds, so a failed change
// leaves the running users alone. The change's own error text reaches the page through the same
// string.
bool save_users_file(AdminRequest& request, const TextChange& change) {
  std::string error;
  if (!rewrite_setup_file(users_file_path(request), FileKind::kUsers, change, error)) {
    request.variables.set("error", error);
    return false;
  }
  reload_running_users(request);
  return true;
}

}  // namespace

std::string cmd_users(AdminRequest& request, int) {
  VariableSet& variables = request.variables;
  // cmd_users_add and cmd_users_del end here with the form's variables still set, so the posted
  // flag is cleared and then set again only from the user's record.
  variables.remove_exact("user_admin");
  const std::string path = users_file_path(request);
  ldap::Users users;
  // Fills a local object from the file, separate from the running server's users. Without a path
  // it stays empty and no record is loaded.
  if (!path.empty()) users.load_users(foundation::path_directory(path), foundation::path_base_name(path));
  // A request without user_name gives the empty name, so the page then looks up the anonymous
  // user.
  const std::string name = stored_name(variables.get("user_name").value_or(""));
  const ldap::UserRef record = users.find_user(name);
  if (record && record->admin) variables.set("user_admin", "true");
  return users_page(request);
}

std::string cmd_users_add(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  const auto shown = user_field(variables, "user_name");
  // The password is read only once the name is accepted, so a second refusal cannot replace the
  // first error text. The rows below wait in the same way.
  const auto password = shown ? user_field(variables, "user_pass") : std::nullopt;
  std::vector<UserRightsRow> rows;
  if (!shown || !password || !read_rows(variables, rows)) return users_page(request);
  // The test must use the shown name: after stored_name, GUEST is empty as well and would be
  // refused here.
  if (shown->empty()) {
    variables.set("error", "Name the user (GUEST is the anonymous user)");
    return users_page(request);
  }
  const std::string name = stored_name(*shown);
  const bool admin = variables.is_true("user_admin") == 1;
  // The stored password and spelling are taken from the text being rewritten, so lookup and
  // replacement work on the same content. The captures are references to this call's locals and
  // must not outlive it.
  const TextChange change = [&](std::string_view old_text, std::string& new_text, std::string& error) {
    std::string stored;
    if (!password->empty()) {
      stored = foundation::encode_password(foundation::PasswordScheme::kSsha, *password);
      if (stored.empty()) {
        error = "The password could not be encoded";
        return false;
      }
    } else if (const auto kept = user_stored_password(old_text, name)) {
      // Already in its stored form, so it is copied and not encoded a second time.
      stored = *kept;
    } else if (!name.empty()) {
      // Only the anonymous user may be new and have no password; its field is then written empty.
      error = "A new user needs a password";
      return false;
    }
    // A name already in the file keeps the file's spelling; the typed one is used for a new user.
    const std::string spelled = user_stored_name(old_text, name).value_or(name);
    std::vector<std::string> lines;
    for (const UserRightsRow& row : rows) {
      // Each rule is a full line repeating name, password and admin flag, so three rows give three
      // lines with the same stored password.
      lines.push_back(user_file_line(spelled, stored, row.dn, user_rights_field(admin, row)));
    }
    new_text = users_file_with(old_text, name, lines);
    return true;
  };
  if (save_users_file(request, change)) {
    variables.set("msg", rows.empty() ? "User '" + html_field(*shown) + "' has no rules left and was removed"
                                      : "User '" + html_field(*shown) + "' saved");
  }
  return cmd_users(request, level);
}

std::string cmd_users_del(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  const auto shown = user_field(variables, "user_name");
  if (!shown) return users_page(request);
  if (shown->empty()) {
    variables.set("error", "Name the user to remove");
    return users_page(request);
  }
  const std::string name = stored_name(*shown);
  const TextChange change = [&](std::string_view old_text, std::string& new_text, std::string& error) {
    // Checked first so that an unknown name is reported as an error instead of a removal that
    // changed nothing.
    if (!user_stored_name(old_text, name)) {
      error = "No user '" + html_field(*shown) + "' in user.dat";
      return false;
    }
    new_text = users_file_without(old_text, name);
    return true;
  };
  if (save_users_file(request, change)) variables.set("msg", "User '" + html_field(*shown) + "' removed");
  return cmd_users(request, level);
}

}  // namespace kestrune::web
