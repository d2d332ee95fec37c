// The add request: ADD on the new entry's DN, the attribute checker, then
// the store's add (which validates the entry and writes its operational
// attributes).
#include "ldap/service/ldap_connection.h"
#include "ldap/service/rights.h"
#include "ldap/service/shell_step.h"
#include "ldap/service/update_common.h"

namespace kestrune::ldap {

// Carries an add from the decoded DN to the store's answer, passing one outcome through every
// step. It starts as an operations error, so a step that stops without setting a code of its own
// still answers with a failure. Rights and store are checked before the attributes are read, and
// the shell step comes before the store's add because it may replace both DN and entry.
UpdateOutcome add_request(UpdateContext& context, const LdapMessage& request) {
  UpdateOutcome outcome;
  outcome.code = kLdapOperationsError;
  outcome.message = "Server AddRequest Error";
  std::optional<std::string> normal = update_decode_dn(request.string(0), false, outcome);
  if (!normal) return outcome;
  std::string dn = *normal;
  const std::optional<int> rights = update_require_rights(context, dn, kRightAdd, "add", "dn=" + dn, outcome);
  if (!rights || !update_require_store(context, outcome)) return outcome;
  std::optional<AttributeList> list = update_attribute_list(
      context, request, false, *rights, dn, {"Malformed add request", "Failed to add Entry", "ADD_RESPONCE"}, outcome);
  if (!list) return outcome;
  std::optional<ShellRequest> replaced;
  // True means the shell step has settled the request: the outcome goes back as it stands and the
  // store is not touched.
  if (update_shell_step(
          context, kShellAdd, dn, [&] { return shell_update_request(kShellAdd, dn, list->entry); }, outcome,
          replaced)) {
    return outcome;
  }
  if (replaced) {
    // The rights checked above were for the requested DN, so a replaced DN has to pass for the add
    // right itself.
    std::optional<std::string> new_dn = shell_new_dn(context, replaced->dn, kRightAdd, "add", outcome);
    if (!new_dn) return outcome;
    dn = *new_dn;
    // The hidden level is taken from the rights on the new DN, which is why `dn` is assigned
    // first.
    AttributeList data = shell_change_list(context, *replaced, false, hidden_level(update_rights(context, dn)));
    if (data.code != kLdapSuccess) {
      outcome.code = data.code;
      outcome.message = "Failed to add Entry: " + data.error;
      return outcome;
    }
    list->entry = std::move(data.entry);
  }
  // Every attribute of an added entry carries a value (RFC 4511 4.7).
  for (const store::EntryAttribute& attribute : list->entry.attributes) {
    // Checked after the replacement, so it covers the client's attributes and the shell's alike.
    if (attribute.values.empty()) {
      outcome.code = kLdapProtocolError;
      outcome.message = "Attribute {" + attribute.name + "} has no values";
      return outcome;
    }
  }

  list->entry.dn = dn;
  store::StoreResult result =
      context.store->add(*context.speed, dn, std::move(list->entry), context.bound_name, context.operation_context);
  outcome_from_store(context, dn, result, outcome);
  log_update_outcome(context, "ADD_RESPONCE", dn, outcome);
  return outcome;
}

void ldap_add(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  UpdateContext context = update_context(connection, session);
  send_update_outcome(session, kLdapAddResponse, request.id, add_request(context, request));
}

}  // namespace kestrune::ldap
