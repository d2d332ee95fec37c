// The compare request: SEARCH on the entry, then the store's compare under
// the hidden level the caller holds for that entry.
//
// Compare must not be an oracle. A field hidden above the caller's level, or
// a coded (password) field, is refused outright instead of answering false:
// a "false" that turned "true" for the right guess would let anyone with
// search rights test password hashes without the bind's guess limit.
#include "foundation/log.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/shell_step.h"
#include "ldap/service/update_common.h"

namespace kestrune::ldap {

UpdateOutcome compare_request(UpdateContext& context, const LdapMessage& request) {
  UpdateOutcome outcome;
  outcome.code = kLdapOperationsError;
  outcome.message = "Server CompareRequest Error";
  const char* id = context.identity.c_str();
  const std::string requested_dn(request.string(0));
  std::optional<std::string> attribute;
  std::optional<std::string> value;
  if (const BerList* assertion = request.list(1)) {
    if (assertion->has_string(0)) attribute = std::string(assertion->string(0));
    if (assertion->has_string(1)) value = std::string(assertion->string(1));
  } else {
    if (request.has_string(1)) attribute = std::string(request.string(1));
    if (request.has_string(2)) value = std::string(request.string(2));
  }

  std::optional<std::string> normal = update_decode_dn(requested_dn, true, outcome);
  if (!normal) return outcome;
  const std::string& dn = *normal;
  const std::optional<int> rights = update_require_rights(context, dn, kRightSearch, "compare", "dn=" + dn, outcome);
  if (!rights) return outcome;
  std::optional<ShellRequest> no_data;
  auto shell_request = [&] { return shell_dn_request(kShellCompare, dn); };
  if (update_shell_step(context, kShellCompare, dn, shell_request, outcome, no_data)) return outcome;
  if (dn.empty() || !attribute || attribute->empty() || !value) {
    outcome.message = "'dn' Field Missing";
    return outcome;
  }
  if (!update_require_store(context, outcome)) return outcome;

  const int hidden = hidden_level(*rights);
  std::string name(attribute_base_name(*attribute));
  if (schema::Schema* schema = context.store->schema()) {
    const schema::SchemaField* field = schema->resolve_field(name);
    if (field == nullptr) {
      outcome.code = kLdapUndefinedAttributeType;
      outcome.message = "Attempting to use an Unknown Field {" + name + "}";
      return outcome;
    }
    if (field->hidden() > hidden || field->coded()) {
      outcome.code = kLdapInsufficientAccessRights;
      outcome.message = "You do not have compare access to {" + name + "} in dn=" + dn;
      return outcome;
    }
    name = field->name;
  }

  store::StoreResult result = context.store->compare(*context.speed, dn, name, *value, hidden);
  outcome_from_store(context, dn, result, outcome);
  if (outcome.code == kLdapReferral) {
    foundation::log_debug("NLDAP:%s: COMPARE_RESPONCE: Referral {dn='%s'}", id, dn.c_str());
  } else {
    foundation::log_debug("NLDAP:%s: COMPARE_RESPONCE: %s {dn='%s'}", id, outcome.message.c_str(), dn.c_str());
  }
  return outcome;
}

void ldap_compare(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  UpdateContext context = update_context(connection, session);
  send_update_outcome(session, kLdapCompareResponse, request.id, compare_request(context, request));
}

}  // namespace kestrune::ldap
