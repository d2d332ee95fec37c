// LDAP result codes as the protocol layer names them, and the texts the
// client side turns them into. The server sends only the numbers.
#pragma once

#include <array>
#include <string_view>

#include "foundation/result.h"

namespace kestrune::ldap {

// The numbers are the one table of foundation/result.h.
using foundation::LdapResultCode;
using enum foundation::LdapResultCode;

struct LdapResultText {
  int code;
  std::string_view text;
};

// The texts of the client's error messages. Codes not listed read "unknown".
inline constexpr std::array<LdapResultText, 36> kLdapResultTexts{{
    {-1, "Error"},
    {0, "Success"},
    {1, "Operation Error"},
    {2, "Protocol Error"},
    {3, "Time Limit Exceeded"},
    {4, "Size Limit Exceeded"},
    {5, "Compare False"},
    {6, "Compare True"},
    {7, "Auth Method Not Supported"},
    {8, "Strong Auth Required"},
    {16, "No Such Attribute"},
    {17, "Undefined Attribute Type"},
    {18, "Inappropriate Matching"},
    {19, "Constraint Violation"},
    {20, "Attribute or Value Exists"},
    {21, "Invalid Attribute Syntax"},
    {32, "No Such Object"},
    {33, "Alias Problem"},
    {34, "Invalid DN Syntax"},
    {35, "Is Leaf"},
    {36, "Alias Dereferencing Problem"},
    {48, "Inappropriate Authentication"},
    {49, "Invalid Credentials"},
    {50, "Insufficient Access Rights"},
    {51, "Busy"},
    {52, "Unavailable"},
    {53, "Unwilling To Perform"},
    {54, "Loop Detect"},
    {64, "Naming Violation"},
    {65, "Object Class Violation"},
    {66, "Not Allowed On NonLeaf"},
    {67, "Not Allowed On RDN"},
    {68, "Entry Already Exists"},
    {69, "Object Class Mods Prohibited"},
    {80, "Other"},
    {-2, "unknown"},  // sentinel row: the text of every unlisted code
}};

constexpr std::string_view ldap_result_text(int code) {
  for (const auto& row : kLdapResultTexts) {
    if (row.code == code) return row.text;
  }
  return kLdapResultTexts.back().text;
}

}  // namespace kestrune::ldap
