// The bind operation: which rights the connection works with from now on.
// A bind always starts from no rights, and every failure leaves the
// connection with the anonymous rights, never with those of an earlier bind.
#include <cstdio>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/ldap_tls.h"
#include "ldap/service/operation_table.h"
#include "store/data_bank.h"
#include "store/speed_index.h"

namespace kestrune::ldap {

namespace {

constexpr int kAuthSimple = 0;
constexpr int kAuthSasl = 3;

void fail_with(LdapServerSession& session, const LdapMessage& request, int code, const char* text) {
  session.rights = ldap_anonymous_rights(session);
  ldap_send_result(session, kLdapBindResponse, code, "", request.id, text);
}

// Rights of a connection bound through its entry's own password: those of
// the first wildcard user covering the DN, else the DN itself with SEARCH;
// either way joined with the anonymous rights (a client that proved who it
// is must not see less than one that did not).
UserRef entry_rights(LdapServerSession& session, std::string_view name) {
  auto record = std::make_shared<UserRecord>();
  if (UserRef wildcard = session.shared->users->find_wildcard_user(name)) {
    *record = *wildcard;
  } else {
    record->name.assign(name);
    record->rules.push_back(ScopeRule{std::string(name), kRightSearch});
  }
  record->joined = ldap_anonymous_rights(session);
  session.embedded_user = record;
  return record;
}

void simple_bind(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  const char* id = connection.identity.c_str();
  const std::string name(request.string(1));
  const std::string_view password = request.string(2);
  const std::string remote = ldap_remote(session);
  if (name.empty() && password.empty()) {
    // The anonymous bind (RFC 4513 5.1.1) always succeeds; what it may do is
    // what the anonymous line of "user.dat" grants, possibly nothing.
    session.rights = ldap_anonymous_rights(session);
    foundation::log_debug("NLDAP:%s: BIND_RESPONCE: Authenation Success {%s}", id, name.c_str());
    ldap_send_result(session, kLdapBindResponse, kLdapSuccess, "", request.id, "");
    return;
  }
  if (ldap_bind_needs_tls(session)) {
    foundation::log_info("NLDAP:%s: BIND_RESPONCE: Password bind without TLS refused {%s}", id, name.c_str());
    fail_with(session, request, kLdapConfidentialityRequired, "Password binds need TLS (StartTLS or ldaps)");
    return;
  }
  if (password.empty()) {
    // A name without a password is an unauthenticated bind (RFC 4513
    // 5.1.2): refused, so a client never believes it proved an identity.
    foundation::log_info("NLDAP:%s: BIND_RESPONCE: Unauthenticated Bind refused {%s}", id, name.c_str());
    fail_with(session, request, kLdapUnwillingToPerform, "Unauthenticated Bind (name without password) refused");
    return;
  }
  const Users::Proof proof = session.shared->users->authenticate(name, password, &connection, remote);
  if (UserRef user = proof.user) {
    session.rights = user;
    session.bound_name = name;
    foundation::log_debug("NLDAP:%s: BIND_RESPONCE: Authenation Success {%s}", id, name.c_str());
    ldap_send_result(session, kLdapBindResponse, kLdapSuccess, "", request.id, "");
    return;
  }
  if (!proof.by_entry) {
    foundation::log_info("NLDAP:%s: BIND_RESPONCE: Invalid Username/Password {%s}", id, name.c_str());
    fail_with(session, request, kLdapInvalidCredentials, "Invalid Username/Password");
    return;
  }
  session.rights = entry_rights(session, name);
  // Who am I? and the entries this connection writes name the entry as it
  // is stored, not as this bind spelled it.
  std::optional<store::Entry> entry = session.shared->bank ? session.shared->bank->read_entry(nullptr, name)
                                                           : std::nullopt;
  session.bound_name = entry && entry->dn ? *entry->dn : name;
  session.bound_by_entry = true;
  foundation::log_debug("NLDAP:%s: BIND_RESPONCE: Authenation Success (dn){%s}", id, name.c_str());
  ldap_send_result(session, kLdapBindResponse, kLdapSuccess, "", request.id, "");
}

}  // namespace

void ldap_bind(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  const char* id = connection.identity.c_str();
  char text[200];
  session.rights = nullptr;
  session.bound_name.clear();
  session.bound_by_entry = false;
  const int version = static_cast<int>(request.number(0));
  session.protocol_version = version;
  if ((version == 2 || version == 3) && session.speed) session.speed->protocol_version = version;
  if (version != 2 && version != 3) {
    std::snprintf(text, sizeof text, "LDAP Server does not support {Version=%d}", version);
    foundation::log_info("NLDAP:%s: BIND_RESPONCE: Server does not support {Version=%d}", id, version);
    // RFC 4511 4.2: an unsupported version is a protocol error.
    fail_with(session, request, kLdapProtocolError, text);
    return;
  }
  if (!session.shared || !session.shared->users) {
    fail_with(session, request, kLdapOperationsError, "Server BindRequest Error");
    return;
  }
  const int method = request.class_marker(2);
  if (method == kAuthSimple) {
    simple_bind(connection, session, request);
    return;
  }
  if (method == kAuthSasl) {
    const BerList* sasl = request.list(2);
    const std::string mechanism(sasl ? sasl->string(0) : std::string_view());
    std::snprintf(text, sizeof text, "LDAP Server does not support {Auth=%d}", method);
    foundation::log_info("NLDAP:%s: BIND_RESPONCE: Server does not support {Auth=%d}", id, method);
    foundation::log_debug("NLDAP:%s: BIND_RESPONCE: SASL mechanism '%s' not offered", id, mechanism.c_str());
    // No SASL mechanism is offered: RFC 4511 4.2.2 answers authMethodNotSupported.
    fail_with(session, request, kLdapAuthMethodNotSupported, text);
    return;
  }
  std::snprintf(text, sizeof text, "LDAP Server does not support {Auth=%d}", method);
  foundation::log_info("NLDAP:%s: BIND_RESPONCE: Server does not support {Auth=%d}", id, method);
  fail_with(session, request, kLdapInappropriateAuthentication, text);
}

}  // namespace kestrune::ldap
