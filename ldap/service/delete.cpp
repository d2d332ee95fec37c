// The delete request: DEL on the entry, then the store's delete, which
// refuses an entry that still has children (66). A store answer of 1 means a
// bin lock held by another connection: the delete is tried once more after
// a pause.
#include <chrono>
#include <thread>

#include "foundation/log.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/update_common.h"

namespace kestrune::ldap {

UpdateOutcome delete_request(UpdateContext& context, const LdapMessage& request) {
  UpdateOutcome outcome;
  outcome.code = kLdapOperationsError;
  outcome.message = "Server DelRequest Error";
  const std::string requested_dn(request.string(0));
  const char* id = context.identity.c_str();

  std::optional<std::string> normal = update_normal_dn(requested_dn);
  if (!normal || normal->empty()) {
    outcome.code = kLdapInvalidDnSyntax;
    outcome.message = "Invalid DN {" + requested_dn + "}";
    return outcome;
  }
  const std::string& dn = *normal;
  if ((update_rights(context, dn) & kRightDel) == 0) {
    outcome.code = kLdapInsufficientAccessRights;
    outcome.message = "You do not have delete access to dn=" + dn;
    return outcome;
  }
  if (context.store == nullptr || context.speed == nullptr) {
    outcome.code = kLdapUnavailable;
    outcome.message = "The directory is not available";
    return outcome;
  }

  store::StoreResult result = context.store->remove(*context.speed, dn);
  if (result.code == kLdapOperationsError) {
    foundation::log_debug("SHELL: Return %d - OP Error - Possbile LOCK failed sleep 1 sec and try again", result.code);
    std::this_thread::sleep_for(std::chrono::seconds(context.delete_retry_seconds));
    result = context.store->remove(*context.speed, dn);
  }
  outcome_from_store(context, dn, result, outcome);
  if (outcome.code == kLdapReferral) {
    foundation::log_debug("NLDAP:%s: DELETE_RESPONCE: Referral {dn='%s'}", id, dn.c_str());
  } else if (outcome.code != kLdapSuccess) {
    foundation::log_debug("NLDAP:%s: DELETE_RESPONCE: %s {dn='%s'}", id, outcome.message.c_str(), dn.c_str());
  } else {
    foundation::log_debug("NLDAP:%s: DELETE_RESPONCE: Success (%s) {dn='%s'}", id, outcome.message.c_str(),
                          dn.c_str());
  }
  return outcome;
}

void ldap_delete(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  UpdateContext context = update_context(connection, session);
  send_update_outcome(session, kLdapDelResponse, request.id, delete_request(context, request));
}

}  // namespace kestrune::ldap
