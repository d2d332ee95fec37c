// The delete request: DEL on the entry, then the store's delete, which
// refuses an entry that still has children (66). A store answer of 1 means a
// bin lock held by another connection: the delete is tried once more after
// a pause.
#include <chrono>
#include <thread>

#include "foundation/log.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/shell_step.h"
#include "ldap/service/update_common.h"

namespace kestrune::ldap {

UpdateOutcome delete_request(UpdateContext& context, const LdapMessage& request) {
  UpdateOutcome outcome;
  outcome.code = kLdapOperationsError;
  outcome.message = "Server DelRequest Error";
  std::optional<std::string> normal = update_decode_dn(request.string(0), false, outcome);
  if (!normal) return outcome;
  std::string dn = *normal;
  if (!update_require_rights(context, dn, kRightDel, "delete", "dn=" + dn, outcome) ||
      !update_require_store(context, outcome)) {
    return outcome;
  }
  std::optional<ShellRequest> replaced;
  auto shell_request = [&] { return shell_dn_request(kShellDelete, dn); };
  if (update_shell_step(context, kShellDelete, dn, shell_request, outcome, replaced)) return outcome;
  if (replaced) {
    std::optional<std::string> new_dn = shell_new_dn(context, replaced->dn, kRightDel, "delete", outcome);
    if (!new_dn) return outcome;
    dn = *new_dn;
  }

  store::StoreResult result = context.store->remove(*context.speed, dn);
  if (result.code == kLdapOperationsError) {
    foundation::log_debug("SHELL: Return %d - OP Error - Possbile LOCK failed sleep 1 sec and try again", result.code);
    std::this_thread::sleep_for(std::chrono::seconds(context.delete_retry_seconds));
    result = context.store->remove(*context.speed, dn);
  }
  outcome_from_store(context, dn, result, outcome);
  log_update_outcome(context, "DELETE_RESPONCE", dn, outcome);
  return outcome;
}

void ldap_delete(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  UpdateContext context = update_context(connection, session);
  send_update_outcome(session, kLdapDelResponse, request.id, delete_request(context, request));
}

}  // namespace kestrune::ldap
