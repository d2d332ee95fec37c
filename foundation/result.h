// The result every operation of the store, the schema checks and the LDAP
// service answers with: an LDAP result code and its one-line message, and
// the one table of result-code numbers all layers name them by.
//
// The one idea: the store and the LDAP layer already speak LDAP result
// codes, so there is one set of numbers and one result type for all of
// them, defined here, below every layer; no layer keeps its own copy of the
// numbers, and no operation hands its message back through a buffer.
#pragma once

#include <string>

namespace kestrune::foundation {

// The LDAP result codes (RFC 4511 4.1.9, and the list view's 60 and 61).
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

// A result code and the one-line reason a caller shows (empty on success).
// An aggregate: {code, "message"} builds one.
struct Result {
  int code = kLdapSuccess;
  std::string message;
  bool ok() const { return code == kLdapSuccess; }
};

}  // namespace kestrune::foundation
