// Filter texts into the BER filter of a search request, for the LDAP
// client (directory pull, the shell back end's hand-on) and for filters a
// shell program sends back.
//
// The one idea: one reader of the text form. It takes RFC 4515 ("\XX"
// escapes, any number of "*" parts, ">=", "<=", "~=", extensible matches)
// and the older short forms ("(age>5)", "(objectClass)"), and it refuses
// anything else with a reason instead of guessing.
#pragma once

#include <string>
#include <string_view>

#include "ldap/protocol/ber.h"

namespace kestrune::ldap {

// Encodes `text` into `filter` (one Filter CHOICE element). False with
// `error` set when the text is not a filter. An empty text gives
// "(objectClass=*)".
bool ldap_encode_filter_text(std::string_view text, BerBuffer& filter, std::string& error);

}  // namespace kestrune::ldap
