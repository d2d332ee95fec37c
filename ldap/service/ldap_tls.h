// TLS on LDAP connections: the certificate of the "ldap" and "ldaps" module
// types, the StartTLS extended operation (RFC 4511
// 4.14) and the optional refusal of password binds over plain connections.
#pragma once

#include <string_view>

#include "ldap/service/ldap_connection.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::ldap {

inline constexpr std::string_view kStartTls = "1.3.6.1.4.1.1466.20037";

// The TLS part of the "ldap" and "ldaps" set-ups, run before the LDAP
// set-up: reads `require_tls_for_bind` and loads the certificate. For
// "ldaps" (`required`) a certificate that does not load refuses the module
// (false, logged); for "ldap" a configured one that does not load is logged
// and StartTLS answers unavailable, the module still runs (true).
bool ldap_tls_setup(const foundation::IniStore& settings, bool required);

// The StartTLS request: success is answered, then the handshake runs on the
// connection's channel. TLS already active (or requests still buffered)
// answers operationsError; a server without a certificate answers
// unavailable. A failed handshake ends the connection.
void ldap_start_tls(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);

// True when the setting `require_tls_for_bind` refuses a password bind on
// this session's connection (it has no TLS).
bool ldap_bind_needs_tls(const LdapServerSession& session);

}  // namespace kestrune::ldap
