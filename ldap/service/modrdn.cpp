// The modify DN request: MODRN on the parent of the entry (a rule for the
// entry itself does not suffice) and on the new superior when one is given,
// then the store's rename, which moves the whole subtree or nothing.
#include "foundation/log.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/shell_step.h"
#include "ldap/service/update_common.h"
#include "store/dn.h"

namespace kestrune::ldap {

namespace {

// The new superior travels as the context element [0].
constexpr int kNewSuperiorMarker = 0;

// MODRN on the parent of the entry and on the new superior; sets the normal
// forms of both. False with the outcome set when either is refused.
bool modrdn_check_rights(UpdateContext& context, std::string_view requested_dn, std::string_view requested_rdn,
                         const std::optional<std::string>& requested_superior, std::optional<std::string>& normal,
                         std::optional<std::string>& superior, UpdateOutcome& outcome) {
  normal = update_decode_dn(requested_dn, false, outcome);
  if (!normal) return false;
  superior.reset();
  if (requested_superior) {
    superior = update_decode_dn(*requested_superior, true, outcome);
    if (!superior) return false;
  }
  const std::string parent(store::dn_parent(*normal));
  if (!update_require_rights(context, parent, kRightModrn, "MODRN", "dn=" + *normal, outcome)) return false;
  return !superior ||
         update_require_rights(context, *superior, kRightModrn, "MODRN", "rdn=" + std::string(requested_rdn), outcome);
}

}  // namespace

UpdateOutcome modrdn_request(UpdateContext& context, const LdapMessage& request) {
  UpdateOutcome outcome;
  outcome.code = kLdapOperationsError;
  outcome.message = "Server ModRequest Error";
  std::string requested_dn(request.string(0));
  std::string requested_rdn(request.string(1));
  bool delete_old = request.number(2) != 0;
  std::optional<std::string> requested_superior;
  if (request.count() > 3 && request.class_marker(3) == kNewSuperiorMarker) {
    requested_superior = std::string(request.string(3));
  }
  // Version 2 knows neither keeping the old RDN nor moving the entry.
  if (context.protocol_version < 3) {
    delete_old = true;
    requested_superior.reset();
  }
  std::optional<std::string> normal;
  std::optional<std::string> superior;
  if (!modrdn_check_rights(context, requested_dn, requested_rdn, requested_superior, normal, superior, outcome))
    return outcome;

  std::optional<ShellRequest> replaced;
  auto shell_request = [&] {
    ShellRequest text;
    text.operation = kShellModrn;
    text.dn = *normal;
    text.new_rdn = requested_rdn;
    text.delete_old_rdn = delete_old;
    text.new_superior = superior;
    return text;
  };
  if (update_shell_step(context, kShellModrn, *normal, shell_request, outcome, replaced)) return outcome;
  if (replaced) {
    requested_dn = replaced->dn;
    requested_rdn = replaced->new_rdn;
    delete_old = replaced->delete_old_rdn;
    requested_superior = replaced->new_superior;
    if (!modrdn_check_rights(context, requested_dn, requested_rdn, requested_superior, normal, superior, outcome)) {
      foundation::log_debug("SHELL: %s", outcome.message.c_str());
      return outcome;
    }
  }
  const std::string& dn = *normal;
  if (requested_rdn.empty()) return outcome;
  // The new RDN is one RDN: a comma in it would move the entry elsewhere
  // than the rights were checked for.
  std::optional<std::string> rdn = update_normal_dn(requested_rdn);
  if (!rdn || rdn->empty() || !store::dn_parent(*rdn).empty()) {
    outcome.code = kLdapInvalidDnSyntax;
    outcome.message = "Invalid RDN {" + requested_rdn + "}";
    return outcome;
  }
  if (!update_require_store(context, outcome)) return outcome;

  store::StoreResult result = context.store->rename(
      *context.speed, dn, *rdn, delete_old,
      superior ? std::optional<std::string_view>(*superior) : std::optional<std::string_view>());
  outcome_from_store(context, dn, result, outcome);
  log_update_outcome(context, "MODRN_RESPONCE", dn, outcome);
  return outcome;
}

void ldap_modrdn(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  UpdateContext context = update_context(connection, session);
  send_update_outcome(session, kLdapModDnResponse, request.id, modrdn_request(context, request));
}

}  // namespace kestrune::ldap
