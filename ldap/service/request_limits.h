// What one LDAP request may cost before any handler works on it: the size of
// a message and how long it may take to arrive, the length of its DNs (and
// that they are UTF-8 with no empty value), the size of its filter, its
// attribute list and its controls.
//
// The one idea: every cap is checked on the decoded request before it is
// dispatched, in time linear in its size, so a small anonymous request can
// never pin a core; a refused request gets a clear result code and the
// connection goes on.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/result.h"
#include "ldap/protocol/ldap_message.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::ldap {

// A DN longer than either is refused with invalidDNSyntax whatever the
// settings: no directory needs it, and every DN walk is bounded by it.
inline constexpr std::size_t kLdapMaxDnRdns = 1024;
inline constexpr std::size_t kLdapMaxDnOctets = 64 * 1024;

struct LdapLimits {
  std::size_t max_pdu = kLdapDefaultMaxPdu;  // `ldap_max_pdu`: octets of one message
  int request_timeout = 30;                  // `ldap_request_timeout`: seconds from a request's first octet
  int max_filter_items = 1000;               // `ldap_max_filter_items`: tests and operators of one filter
  int max_attributes = 1000;                 // `ldap_max_attributes`: names in a search's attribute list
                                             // and attributes or changes of one add or modify
  int max_controls = 16;                     // `ldap_max_controls`: controls on one request
};

// The limits from the settings; a missing, empty or non-positive value keeps
// the default.
LdapLimits ldap_limits_from(const foundation::IniStore& settings);

// Success when within the limits, else the refusal's code and message.
using LimitVerdict = foundation::Result;

// Checks `request` (and its `controls`, may be null) against `limits`:
// 34 for an over-long DN or one that is not UTF-8 or holds an empty value, 53 for an over-size filter, attribute list or
// control list.
LimitVerdict ldap_check_request_limits(const LdapLimits& limits, const LdapMessage& request,
                                       const BerList* controls);

// True when `dn` (as sent) stays within kLdapMaxDnRdns and kLdapMaxDnOctets.
bool ldap_dn_within_limits(std::string_view dn);
// True when `dn` is UTF-8 (RFC 4514) and no attribute value in it is empty.
bool ldap_dn_syntax_ok(std::string_view dn);

}  // namespace kestrune::ldap
