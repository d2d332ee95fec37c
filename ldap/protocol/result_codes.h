// LDAP result codes: the numbers store and LDAP operations return, and the
// texts the client side turns them into. The server sends only the numbers.
#pragma once

#include <array>
#include <string_view>

namespace kestrune::ldap {

enum LdapResultCode : int {
  kLdapError = -1,  // local failure (client bookkeeping only)
  kLdapSuccess = 0,
  kLdapOperationsError = 1,
  kLdapProtocolError = 2,
  kLdapTimeLimitExceeded = 3,
  kLdapSizeLimitExceeded = 4,
  kLdapCompareFalse = 5,
  kLdapCompareTrue = 6,
  kLdapAuthMethodNotSupported = 7,
  kLdapStrongAuthRequired = 8,
  kLdapReferral = 10,
  kLdapAdminLimitExceeded = 11,
  kLdapUnavailableCriticalExtension = 12,
  kLdapConfidentialityRequired = 13,
  kLdapSaslBindInProgress = 14,
  kLdapNoSuchAttribute = 16,
  kLdapUndefinedAttributeType = 17,
  kLdapInappropriateMatching = 18,
  kLdapConstraintViolation = 19,
  kLdapAttributeOrValueExists = 20,
  kLdapInvalidAttributeSyntax = 21,
  kLdapNoSuchObject = 32,
  kLdapAliasProblem = 33,
  kLdapInvalidDnSyntax = 34,
  kLdapIsLeaf = 35,
  kLdapAliasDereferencingProblem = 36,
  kLdapInappropriateAuthentication = 48,
  kLdapInvalidCredentials = 49,
  kLdapInsufficientAccessRights = 50,
  kLdapBusy = 51,
  kLdapUnavailable = 52,
  kLdapUnwillingToPerform = 53,
  kLdapLoopDetect = 54,
  kLdapSortControlMissing = 60,
  kLdapOffsetRangeError = 61,
  kLdapNamingViolation = 64,
  kLdapObjectClassViolation = 65,
  kLdapNotAllowedOnNonLeaf = 66,
  kLdapNotAllowedOnRdn = 67,
  kLdapEntryAlreadyExists = 68,
  kLdapObjectClassModsProhibited = 69,
  kLdapOther = 80,
};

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
