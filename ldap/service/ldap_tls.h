// TLS on LDAP connections: the set-up of the "ldap" and "ldaps" module
// types with their certificate, the StartTLS extended operation (RFC 4511
// 4.14) and the optional refusal of password binds over plain connections.
#pragma once

#include <string_view>

#include "ldap/service/ldap_connection.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::ldap {

inline constexpr std::string_view kStartTls = "1.3.6.1.4.1.1466.20037";

// "ldap": the LDAP set-up; when a certificate is configured it is loaded too
// so that StartTLS can be offered (a failure is logged, the module stays).
bool ldap_plain_setup(const foundation::IniStore& settings);
// "ldaps": the certificate must load (else the module is refused with a log
// line), then the LDAP set-up.
bool ldaps_setup(const foundation::IniStore& settings);

// The StartTLS request: success is answered, then the handshake runs on the
// connection's channel. TLS already active (or requests still buffered)
// answers operationsError; a server without a certificate answers
// unavailable. A failed handshake ends the connection.
void ldap_start_tls(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);

// True when the setting `require_tls_for_bind` refuses a password bind on
// this session's connection (it has no TLS).
bool ldap_bind_needs_tls(const LdapServerSession& session);

}  // namespace kestrune::ldap
