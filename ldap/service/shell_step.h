// The shell step of the update and compare handlers: after the rights
// check, a shell line may refuse the request, run it through a program, let
// it go on, or replace it with the program's new data.
//
// The one idea: whatever a program answers, the request that finally reaches
// the store passed the same checks as a client's: new data is re-checked
// for rights on its DN and its attribute names against the schema.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ldap/service/shell_request.h"
#include "ldap/service/update_common.h"

namespace kestrune::ldap {

// What a shell step decided, for any operation.
struct ShellStepResult {
  bool answered = false;  // the request is answered with code and message
  int code = 0;
  std::string message;
  bool close_connection = false;
  std::optional<ShellRequest> replaced;  // when not answered: the program's new data, if any
};

// The shell step of `operation` on `dn` (normal form) for a request of
// `site`. `request` makes the request text's data and runs only when a
// program is run; `set_user` receives the user a program's LDAPAUTH names
// (null when the check failed: no rights remain).
ShellStepResult shell_step(const ShellSite& site, int operation, std::string_view dn, const std::string& identity,
                           const std::function<ShellRequest()>& request,
                           const std::function<void(UserRef)>& set_user);

// True when a "none" search rule covers `dn`: the entry is left out of a
// wider search too.
bool shell_search_disabled(const ShellSite& site, std::string_view dn);

// The request of an operation that names only its DN (delete, compare).
ShellRequest shell_dn_request(int operation, std::string_view dn);

// The request text of an add (`operation` kShellAdd) or modify from its
// checked change list.
ShellRequest shell_update_request(int operation, std::string_view dn, const store::Entry& changes);

// Runs the shell step for `operation` on `dn`. True when the request has
// been answered (`outcome` set: disabled, done by the program, or failed);
// false when it goes on locally, with `replaced` set when the program's new
// data takes the place of the request.
// `request` makes the request text's data; it runs only when a program
// is to be run.
bool update_shell_step(UpdateContext& context, int operation, std::string_view dn,
                       const std::function<ShellRequest()>& request, UpdateOutcome& outcome,
                       std::optional<ShellRequest>& replaced);

// The DN of a program's new data in normal form, when the caller holds
// `needed` on it; otherwise nothing with the outcome set (34, or 50 "You do
// not have <action> access to dn=...", also logged "SHELL: ...").
std::optional<std::string> shell_new_dn(UpdateContext& context, std::string_view dn, int needed,
                                        std::string_view action, UpdateOutcome& outcome);

// The change list of the program's new data, checked like a client's; the
// list's code is 17 (or 19) when a name is refused.
AttributeList shell_change_list(UpdateContext& context, const ShellRequest& data, bool modify, int hidden);

}  // namespace kestrune::ldap
