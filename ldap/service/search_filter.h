// Search filters off the wire: the BER filter of a SearchRequest turned into
// the store's FilterNode tree, plus the short text form the logs and the
// shell back end read.
//
// The one idea: every filter octet comes from a peer, so a malformed filter
// is reported (the caller answers protocolError) instead of being guessed
// at, and the two RFC 4526 absolutes are built from nodes the store already
// evaluates: an empty OR matches nothing, an empty AND is NOT of an empty OR.
#pragma once

#include <memory>
#include <string>

#include "ldap/protocol/ber.h"
#include "store/filter.h"

namespace kestrune::ldap {

// Longest text form kept; longer text is cut.
inline constexpr std::size_t kFilterTextMax = 1023;

struct FilterDecodeResult {
  std::unique_ptr<store::FilterNode> root;  // null when the filter did not decode
  std::string text;                         // the text form, at most kFilterTextMax characters
  std::string error;                        // why it did not decode
};

// Decodes the filter element (element 6 of a search request). The element's
// class marker is the filter CHOICE number.
FilterDecodeResult ldap_decode_filter(const BerElement& filter);

// RFC 4511 4.5.1.7: a test the server cannot decide (an attribute it does
// not recognise) is Undefined, NOT of Undefined is Undefined, and only a
// TRUE filter returns an entry. The store's evaluation is two-valued, so a
// tree holding such tests is rewritten into the two-valued tree "the
// filter is TRUE": AND and OR keep their meaning, NOT takes the "is FALSE"
// form of its child, and an Undefined test is FALSE either way. A tree
// without Undefined tests comes back unchanged. An extensible match naming
// a rule the store does not evaluate is Undefined too.
using FilterUndefined = bool (*)(const store::FilterNode& test, const void* context);
std::unique_ptr<store::FilterNode> ldap_filter_without_undefined(std::unique_ptr<store::FilterNode> root,
                                                                 FilterUndefined undefined, const void* context);

// The index of an extensible-match rule (OID or descriptor, such as
// "caseIgnoreMatch") in store::kKnownMatchingRules, 0 when absent or unknown.
int ldap_matching_rule_index(std::string_view rule);

}  // namespace kestrune::ldap
