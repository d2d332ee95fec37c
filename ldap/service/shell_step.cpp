// The handlers' side of the shell back end; see shell_step.h.
#include "ldap/service/shell_step.h"

#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/rights.h"

namespace kestrune::ldap {
namespace {

// The texts of one operation's shell step.
struct ShellStepWords {
  // The lookup key for words_of. Rows are searched rather than indexed, so their order is free
  // except that the first one doubles as the fallback.
  int operation;
  const char* disabled;        // "Sorry - <word> command on 'dn=...' has been disabled"
  const char* shell_log;       // "NLDAP:<id>: <text> - 'dn=...'"
  const char* temp_prefix;     // "<prefix> 'dn=...' {Unable to create temp file}"
  const char* failure_prefix;  // "<prefix> 'dn=...' {<program's message>}"
  // Logged once a program has done the whole operation. The compare row leaves it and `perform`
  // empty, so those log calls print no text for a compare.
  const char* done;
  const char* perform;
};

constexpr ShellStepWords kShellStepWords[] = {
    {kShellModify, "Modify", "Shell Modify", "SHELL: Modify:", "SHELL: Modify:", "SHELL: Modify Successfull",
     "SHELL: Prefoming Modify"},
    {kShellAdd, "Add", "Shell Add", "SHELL: Add:", "SHELL: Add:", "SHELL: Add Successfull", "SHELL: Prefoming Add"},
    {kShellDelete, "Del", "Shell Del", "SHELL: Del:", "SHELL Del:", "SHELL: Delete Successfull",
     "SHELL: Prefoming Delete"},
    {kShellModrn, "MODRN", "Shell MODRN", "SHELL: MODRN:", "SHELL: MODRN:", "SHELL: MODRN Successfull",
     "SHELL: Prefoming MODRN"},
    {kShellCompare, "Check", "Shell Compare", "SHELL: Check:", "SHELL: Check:", "", ""},
    {kShellSearch, "Search", "Shell Search", "SHELL: Search:", "SHELL: Search:", "SHELL: Search Successfull",
     "SHELL: Prefoming Search"},
};

// An operation without a row gets the first row, the modify texts. The result can therefore always
// be used, and as it refers to a static table it never dangles.
const ShellStepWords& words_of(int operation) {
  for (const ShellStepWords& row : kShellStepWords)
    if (row.operation == operation) return row;
  return kShellStepWords[0];
}

// Both hooks capture the shared pointer by value, which keeps the user list alive as long as the
// hooks themselves. Without a user list neither hook is set; without `set_user` a program can
// still ask whether a user exists but cannot log one in.
ShellHooks hooks_for(const ShellSite& site, const std::function<void(UserRef)>& set_user) {
  ShellHooks hooks;
  std::shared_ptr<Users> users = site.users;
  if (users) {
    if (set_user) {
      hooks.authenticate = [users, set_user](std::string_view user, std::string_view password) {
        UserRef found = users->check_user(user, password, nullptr, "", nullptr);
        // The result is passed on even when it is null. A failed login thus replaces the earlier
        // user instead of leaving that user's rights in force.
        set_user(found);
        return found != nullptr;
      };
    }
    hooks.user_exists = [users](std::string_view user) { return users->user_exists(user); };
  }
  return hooks;
}

}  // namespace

ShellRequest shell_dn_request(int operation, std::string_view dn) {
  ShellRequest request;
  request.operation = operation;
  request.dn = std::string(dn);
  return request;
}

// Flattens the entry to one change per value: a replace of "mail" with two values becomes two
// changes, both with operation 2 and the name "mail". shell_change_list turns such a flat list
// back into attributes.
ShellRequest shell_update_request(int operation, std::string_view dn, const store::Entry& changes) {
  ShellRequest request;
  request.operation = operation;
  request.dn = std::string(dn);
  for (const store::EntryAttribute& attribute : changes.attributes) {
    // For a modify the attribute's tag carries the operation. An add has no per-attribute
    // operation, so its tag is not looked at.
    int change = operation == kShellAdd ? 0 : attribute.tag;
    // An attribute without values still needs a line of its own, or a modify that deletes a whole
    // attribute would vanish from the request. The empty value stands for "no value".
    if (attribute.values.empty()) request.changes.push_back(ShellChange{change, attribute.name, ""});
    for (const store::EntryValue& value : attribute.values)
      request.changes.push_back(ShellChange{change, attribute.name, std::string(value.text())});
  }
  return request;
}

// Works through gates in order: no table or no matching rule lets the request pass untouched,
// "none" refuses it, and otherwise the request is written to a file, the program is run and its
// outcome is translated. The first two gates return before `request` is called, so building the
// data costs nothing for DNs without a rule.
ShellStepResult shell_step(const ShellSite& site, int operation, std::string_view dn, const std::string& identity,
                           const std::function<ShellRequest()>& request,
                           const std::function<void(UserRef)>& set_user) {
  ShellStepResult step;
  if (!site.table) return step;
  // The decision's command points into the site's table, which must stay unchanged until shell_run
  // below has returned.
  ShellDecision decision = shell_decide(*site.table, site.module_name, dn, operation);
  if (decision.verdict == ShellVerdict::kNone) return step;
  const ShellStepWords& words = words_of(operation);
  const std::string shown(dn);
  // From here on a return means the request is answered. Only the new-data and default cases at
  // the end take this back.
  step.answered = true;
  if (decision.verdict == ShellVerdict::kDisabled) {
    step.code = kLdapInsufficientAccessRights;
    step.message = std::string("Sorry - ") + words.disabled + " command on 'dn=" + shown + "' has been disabled";
    foundation::log_debug("NLDAP:%s: %s", identity.c_str(), step.message.c_str());
    return step;
  }
  foundation::log_debug("NLDAP:%s: %s - 'dn=%s'", identity.c_str(), words.shell_log, shown.c_str());
  // The verdict can only be kCommand at this point, so the command pointer is set.
  const bool hand_on = (decision.command->flags & kShellFlagLdap) != 0;
  ShellRequest data = request();
  std::optional<std::string> path;
  // A compare whose command lacks the ldap flag gets no path here or below, and so ends in the
  // operations error answer.
  if (operation != kShellCompare || hand_on) path = shell_write_request(data, site.temp_path);
  // Compare has no request text; handed on, it needs none.
  if (!path && hand_on && operation == kShellCompare) path = std::string();
  if (!path) {
    step.code = kLdapOperationsError;
    step.message = std::string(words.temp_prefix) + " 'dn=" + shown + "' {Unable to create temp file}";
    foundation::log_debug("SHELL: %s", step.message.c_str());
    return step;
  }
  ShellRunResult result =
      shell_run(*decision.command, operation, *path, hooks_for(site, set_user), site.limits, &data);
  // The file is removed before the outcome is examined, so failure, success and new data all clean
  // up alike. An empty path is the marker of a handed-on compare, for which no file exists.
  if (!path->empty()) shell_remove_request(*path);
  // Copied ahead of the switch because it holds for every outcome, including those where the
  // request goes on locally.
  step.close_connection = result.close_connection;
  if (result.outcome == kShellNewData)
    foundation::log_debug("SHELL: Return %d - Using New Data", result.outcome);
  else
    foundation::log_debug("SHELL: Return %d", result.outcome);
  switch (result.outcome) {
    // The code and the text in braces both come from the run itself; only the prefix depends on
    // the operation.
    case kShellFailed:
      step.code = result.failure_code;
      step.message = std::string(words.failure_prefix) + " 'dn=" + shown + "' {" + result.message + "}";
      foundation::log_debug("%s", step.message.c_str());
      return step;
    case kShellDone:
      step.code = kLdapSuccess;
      foundation::log_debug("%s", words.done);
      return step;
    // The new data is only handed back, not carried out. The caller has to put it through
    // shell_new_dn and shell_change_list before it reaches the store.
    case kShellNewData:
      step.answered = false;
      step.replaced = std::move(result.new_data);
      foundation::log_debug("%s", words.perform);
      return step;
    // Any other outcome lets the original request continue, with `replaced` left empty.
    default:
      step.answered = false;
      return step;
  }
}

// Asks only for the verdict and never runs a program. A site without a table disables nothing.
bool shell_search_disabled(const ShellSite& site, std::string_view dn) {
  return site.table && shell_decide(*site.table, site.module_name, dn, kShellSearch).verdict == ShellVerdict::kDisabled;
}

bool update_shell_step(UpdateContext& context, int operation, std::string_view dn,
                       const std::function<ShellRequest()>& request, UpdateOutcome& outcome,
                       std::optional<ShellRequest>& replaced) {
  // `shell_user` owns the user and `user` is a plain pointer to it, so the owner is stored first
  // and the pointer taken from it afterwards. After a failed login both are null.
  auto set_user = [&context](UserRef user) {
    context.shell_user = std::move(user);
    context.user = context.shell_user.get();
  };
  ShellStepResult step = shell_step(context.shell, operation, dn, context.identity, request, set_user);
  // These two are passed on before the answered test because they also matter when the request
  // continues. The outcome's code and message stay as they were in that case.
  outcome.close_connection = step.close_connection;
  replaced = std::move(step.replaced);
  if (!step.answered) return false;
  outcome.code = step.code;
  outcome.message = step.message;
  return true;
}

std::optional<std::string> shell_new_dn(UpdateContext& context, std::string_view dn, int needed,
                                        std::string_view action, UpdateOutcome& outcome) {
  // Rights are checked on the normal form, not on the program's own spelling, and that same form
  // is returned, so the DN that was checked is the DN that gets used.
  std::optional<std::string> normal = update_decode_dn(dn, false, outcome);
  if (!normal) return std::nullopt;
  if (!update_require_rights(context, *normal, needed, action, "dn=" + *normal, outcome)) {
    foundation::log_debug("SHELL: %s", outcome.message.c_str());
    return std::nullopt;
  }
  return normal;
}

// Each change is added by its own call with at most one value. Without a store the schema passed
// on is null.
AttributeList shell_change_list(UpdateContext& context, const ShellRequest& data, bool modify, int hidden) {
  AttributeList list;
  schema::Schema* schema = context.store ? context.store->schema() : nullptr;
  for (const ShellChange& change : data.changes) {
    std::vector<std::string_view> values;
    // For a modify an empty value means "no value", the counterpart of what shell_update_request
    // writes: {1, "mail", ""} passes an empty list. For an add the empty string is kept as a real
    // value and left to the check.
    if (!change.value.empty() || !modify) values.push_back(change.value);
    add_checked_attribute(list, modify, modify ? change.operation : kChangeAdd, change.attribute, values, hidden,
                          schema);
  }
  return list;
}

}  // namespace kestrune::ldap
