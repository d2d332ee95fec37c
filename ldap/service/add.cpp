// The add request: ADD on the new entry's DN, the attribute checker, then
// the store's add (which validates the entry and writes its operational
// attributes).
#include "foundation/log.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/update_common.h"

namespace kestrune::ldap {

UpdateOutcome add_request(UpdateContext& context, const LdapMessage& request) {
  UpdateOutcome outcome;
  outcome.code = kLdapOperationsError;
  outcome.message = "Server AddRequest Error";
  const std::string requested_dn(request.string(0));
  const char* id = context.identity.c_str();

  std::optional<std::string> normal = update_normal_dn(requested_dn);
  if (!normal || normal->empty()) {
    outcome.code = kLdapInvalidDnSyntax;
    outcome.message = "Invalid DN {" + requested_dn + "}";
    return outcome;
  }
  const std::string& dn = *normal;
  const int rights = update_rights(context, dn);
  if ((rights & kRightAdd) == 0) {
    outcome.code = kLdapInsufficientAccessRights;
    outcome.message = "You do not have add access to dn=" + dn;
    return outcome;
  }
  if (context.store == nullptr || context.speed == nullptr) {
    outcome.code = kLdapUnavailable;
    outcome.message = "The directory is not available";
    return outcome;
  }
  if (request.kind(1) != kBerKindList) {
    outcome.code = kLdapProtocolError;
    outcome.message = "Malformed add request";
    return outcome;
  }
  AttributeList list = build_entry2(request.list(1), false, hidden_level(rights), context.store->schema());
  if (list.code == kLdapProtocolError) {
    outcome.code = list.code;
    outcome.message = list.error;
    return outcome;
  }
  if (!list.error.empty()) {
    outcome.code = list.code;
    outcome.message = "Failed to add Entry: " + list.error;
    foundation::log_info("Failed to add Entry: %s", list.error.c_str());
    foundation::log_debug("NLDAP:%s: ADD_RESPONCE: %s {dn='%s'}", id, list.error.c_str(), dn.c_str());
    return outcome;
  }
  if (list.entry.attributes.empty()) {
    outcome.message = "No Attributes??";
    return outcome;
  }
  // Every attribute of an added entry carries a value (RFC 4511 4.7).
  for (const store::EntryAttribute& attribute : list.entry.attributes) {
    if (attribute.values.empty()) {
      outcome.code = kLdapProtocolError;
      outcome.message = "Attribute {" + attribute.name + "} has no values";
      return outcome;
    }
  }

  list.entry.dn = dn;
  store::StoreResult result =
      context.store->add(*context.speed, dn, std::move(list.entry), context.bound_name, context.operation_context);
  outcome_from_store(context, dn, result, outcome);
  if (outcome.code == kLdapReferral) {
    foundation::log_debug("NLDAP:%s: ADD_RESPONCE: Referral {dn='%s'}", id, dn.c_str());
  } else if (outcome.code != kLdapSuccess) {
    foundation::log_debug("NLDAP:%s: ADD_RESPONCE: %s {dn='%s'}", id, outcome.message.c_str(), dn.c_str());
  } else {
    foundation::log_debug("NLDAP:%s: ADD_RESPONCE: Success (%s) {dn='%s'}", id, outcome.message.c_str(), dn.c_str());
  }
  return outcome;
}

void ldap_add(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  UpdateContext context = update_context(connection, session);
  send_update_outcome(session, kLdapAddResponse, request.id, add_request(context, request));
}

}  // namespace kestrune::ldap
