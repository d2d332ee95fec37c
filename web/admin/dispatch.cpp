// The dispatcher: identifies the user from the token, settles the access
// level, checks what the command's row asks for and runs it.
//
// Variables that the dispatch and its handlers set (error, msg, the allow_*
// flags, username, ...) decide what a page shows and whom it thanks; a form
// field of such a name is dropped first, so a client can neither put its own
// markup into an error text nor switch on a control it has no right to.
#include "web/admin/dispatch.h"

#include <array>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/rights.h"
#include "web/admin/command_table.h"
#include "web/admin/commands.h"

namespace kestrune::web {
namespace {

// The token (utoken) and the login form's user and pass are not listed, because the client has to
// supply them. A further variable that the dispatch sets and a page relies on belongs here too.
constexpr std::array<std::string_view, 16> kDispatchOwned = {
    "error",        "msg",          "username",     "password",     "allow_search", "allow_create",
    "allow_delete", "allow_modify", "allow_modrn",  "allow_admin",  "tpl_type",     "first_login",
    "bgcolor",      "objectclass",  "aliasclass",   "aliastree"};

// set_rights_flags only ever switches these on, so dispatch has to clear them first. allow_admin
// is not among them because set_rights_flags removes it itself.
constexpr std::array<std::string_view, 5> kAllowFlags = {"allow_search", "allow_create", "allow_delete",
                                                         "allow_modify", "allow_modrn"};

// While this file is missing from the work area, a request without a token gets first_login.
// cmd_preform_login writes the same name as a literal, so the two must change together.
constexpr std::string_view kFirstLoginFile = "first.dat";

void drop_form_fields(VariableSet& variables) {
  for (std::string_view name : kDispatchOwned) {
    // The lookup is repeated after each removal, until the name is gone or the variable found did
    // not come from a form; such a variable stays.
    while (const Variable* variable = variables.find(name)) {
      if (variable->origin != VariableOrigin::kForm) break;
      variables.remove_exact(name);
    }
  }
}

// Checks an empty name and password, so request.user becomes whatever check_user grants a caller
// without a name, replacing any user set before.
void log_in_anonymously(AdminRequest& request) {
  request.user = request.users.check_user("", "", request.connection, request.client_address, nullptr);
}

// A dn sent with a parent_dn is taken as relative to it: "cn=a" and "o=b" give "cn=a,o=b". With
// one of them the result is that one, and with neither it is empty, which makes set_rights_flags
// skip the rights lookup.
std::string rights_dn(const VariableSet& variables) {
  const std::string dn(variables.get("dn").value_or(""));
  const std::string parent(variables.get("parent_dn").value_or(""));
  if (!dn.empty() && !parent.empty()) return dn + "," + parent;
  if (!parent.empty()) return parent;
  return dn;
}

void set_rights_flags(AdminRequest& request) {
  VariableSet& variables = request.variables;
  const std::string dn = rights_dn(variables);
  if (!dn.empty()) {
    const int rights = ldap::rights(request.user, dn);
    if (rights & ldap::kRightSearch) variables.set("allow_search", "true");
    if (rights & ldap::kRightAdd) variables.set("allow_create", "true");
    if (rights & ldap::kRightDel) variables.set("allow_delete", "true");
    if (rights & ldap::kRightModify) variables.set("allow_modify", "true");
    if (rights & ldap::kRightModrn) variables.set("allow_modrn", "true");
  }
  // Being an administrator does not depend on an entry, so this is settled even when the request
  // names no dn.
  if (ldap::is_admin(request.user)) {
    variables.set("allow_admin", "true");
  } else {
    variables.remove_exact("allow_admin");
  }
}

// Runs after the checks in run_command, so a refused command leaves no line here. The texts are
// printed by length and need no zero byte at their end. A parent_dn without a dn is not logged.
void log_command(const AdminRequest& request, const CommandEntry& command) {
  const auto dn = request.variables.get("dn");
  const auto parent = request.variables.get("parent_dn");
  const int name_length = static_cast<int>(command.name.size());
  if (dn && parent) {
    foundation::log_info("HTTP:%s: Command {%.*s} {dn='%.*s'}{parent='%.*s'}", request.identity.c_str(), name_length,
                         command.name.data(), static_cast<int>(dn->size()), dn->data(),
                         static_cast<int>(parent->size()), parent->data());
  } else if (dn) {
    foundation::log_info("HTTP:%s: Command {%.*s} {dn='%.*s'}", request.identity.c_str(), name_length,
                         command.name.data(), static_cast<int>(dn->size()), dn->data());
  } else {
    foundation::log_info("HTTP:%s: Command {%.*s}", request.identity.c_str(), name_length, command.name.data());
  }
}

// The token step: false (with the error page named) when a token was sent
// and does not prove its user.
bool identify_user(AdminRequest& request, int& level, std::string& refusal) {
  VariableSet& variables = request.variables;
  const std::string token(variables.get("utoken").value_or(""));
  // A missing token is no error: the request goes on as the anonymous user and the function
  // returns true.
  if (token.empty()) {
    const bool first = !foundation::file_exists(foundation::path_join(request.site.work_area, kFirstLoginFile));
    if (first) {
      variables.set("first_login", "true");
    } else {
      variables.remove_exact("first_login");
    }
    log_in_anonymously(request);
    variables.remove_exact("username");
    variables.remove_exact("password");
    // The administrator CGI drops to the login level here. Dispatch then falls back to
    // admin/login.tpl, and cmd_preform_login, which only compares with kLevelUser, still insists
    // on an administrator.
    if (level == kLevelAdmin) level = kLevelLogin;
    return true;
  }
  const SessionToken parsed = parse_token(token);
  // The mode is not covered by the check, so set_mode can change it in a token without making a
  // new check.
  if (parsed.advanced) variables.set("tpl_type", "1");
  variables.set("username", parsed.name);
  // This variable holds the check from the token, not the user's password. Neither it nor the name
  // is proved until verify_check has passed, which is why the refusal below removes both again.
  variables.set("password", parsed.check);
  ldap::UserRef user = request.users.find_user(parsed.name);
  // A null user fails here just as a wrong check or yesterday's day does, so these cases give the
  // same error text.
  if (!verify_check(request.secret, parsed.check, user.get(), session_day())) {
    variables.set("error", kTokenTimedOut);
    log_in_anonymously(request);
    variables.remove_exact("username");
    variables.remove_exact("password");
    // The error page must not hand the dead token on to its links.
    variables.remove_exact("utoken");
    refusal = "error/error.tpl";
    return false;
  }
  request.user = std::move(user);
  // A proved user who is no administrator is not refused on the administrator CGI but continues
  // anonymously at user level. The utoken variable stays, unlike in the refusal above, because the
  // token itself is valid.
  if (level == kLevelAdmin && !ldap::is_admin(request.user)) {
    log_in_anonymously(request);
    variables.remove_exact("username");
    variables.remove_exact("password");
    level = kLevelUser;
  }
  return true;
}

std::string run_command(AdminRequest& request, const CommandEntry& command, int level) {
  // The order counts: access is settled before the method or the directory is looked at, so a
  // caller below the command's level learns nothing about either.
  if (level < command.level) return error_page(request, kNoAccess);
  // Commands marked as changing something need a POST, so merely following a link does not run
  // them.
  if ((command.flags & kCommandChanges) && !request.post) return error_page(request, kNeedsPost);
  if ((command.flags & kCommandDirectory) && (!request.ldap || !request.ldap->bank)) {
    return error_page(request, kNoDirectory);
  }
  log_command(request, command);
  // A handler takes precedence over the row's template name. A row with neither ends in kNotSetUp.
  if (command.handler) return command.handler(request, level);
  if (!command.template_name.empty()) return prefix_replacement(request.site, command.template_name);
  return error_page(request, kNotSetUp);
}

}  // namespace

const CommandEntry* select_command(const VariableSet& variables) {
  // A cmd variable settles the choice even if its value names no command; the other variables are
  // then not tried.
  if (const auto cmd = variables.get("cmd")) return find_command(*cmd);
  for (const Variable& variable : variables.entries()) {
    std::string_view name = variable.name;
    // Browsers send a clicked image button as name.x and name.y, so "list.x" is looked up as
    // "list". The first match in the order of the entries wins.
    const std::size_t dot = foundation::find_ignore_case(name, ".x");
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    if (const CommandEntry* command = find_command(name)) return command;
  }
  return nullptr;
}

DispatchResult dispatch(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  drop_form_fields(variables);
  // Selected before the dispatch adds its own variables below, so their names cannot take part in
  // the search for a command.
  const CommandEntry* command = select_command(variables);

  variables.set("bgcolor", "#C0C0C0");
  variables.set("objectclass", request.site.objectclass);
  variables.set("aliasclass", request.site.alias_name);
  variables.set("aliastree", request.site.alias_tree_name);
  for (std::string_view flag : kAllowFlags) variables.remove_exact(flag);
  request.operation_context = request.client_address.substr(0, 511);

  DispatchResult result;
  std::string refusal;
  // On a refusal blocks stays kNone and the rights flags stay cleared, since set_rights_flags is
  // not reached.
  if (!identify_user(request, level, refusal)) {
    result.template_name = std::move(refusal);
    result.level = level;
    return result;
  }
  // Needs the final request.user, so it follows identify_user, and it precedes the command because
  // handlers and pages read the flags.
  set_rights_flags(request);

  if (command) {
    result.template_name = run_command(request, *command, level);
  } else {
    result.template_name = level != kLevelUser ? "admin/login.tpl" : "user/main.tpl";
  }
  result.level = level;
  // The login level gets the user blocks; only a proved administrator gets the admin ones.
  result.blocks = level == kLevelAdmin ? PageBlocks::kAdmin : PageBlocks::kUser;
  return result;
}

}  // namespace kestrune::web
