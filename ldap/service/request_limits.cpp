// The request caps; see request_limits.h.
#include "ldap/service/request_limits.h"

#include <cstdio>

#include "foundation/ini_store.h"
#include "foundation/strings.h"
#include "ldap/protocol/result_codes.h"

namespace kestrune::ldap {

namespace {

// Filter CHOICE numbers (RFC 4511 4.5.1): the three that hold filters, and
// substrings, whose parts each cost a match.
constexpr int kFilterAnd = 0;
constexpr int kFilterOr = 1;
constexpr int kFilterNot = 2;
constexpr int kFilterSubstrings = 4;

// Filter nodes counted until `limit` is passed; nesting is bounded by the
// decoder's depth cap, so the walk is linear in the filter's size.
std::size_t filter_items(const BerElement& node, std::size_t limit) {
  // The node itself counts as one. A node without a child list stops here, and so does any test
  // that is neither a composite nor a substrings test.
  std::size_t count = 1;
  if (!node.list) return count;
  const BerList& children = *node.list;
  if (node.class_marker == kFilterAnd || node.class_marker == kFilterOr || node.class_marker == kFilterNot) {
    for (const BerElement& child : children.elements) {
      // The child gets only what is left of the budget, and the min keeps the unsigned subtraction
      // from wrapping. With a limit of 1000 the first child may count 999; if it returns 1000, the
      // sum is 1001 and the walk stops.
      count += filter_items(child, limit - std::min(count, limit));
      if (count > limit) return count;
    }
  } else if (node.class_marker == kFilterSubstrings) {
    // Each part adds to the one for the node, so (&(a=1)(b=x*y*z)) counts 1 + 1 + (1 + 3) = 6.
    if (const BerList* parts = children.list(1)) count += parts->count();
  }
  return count;
}

// Keeps the result within 1 to INT_MAX, so callers can cast it to size_t. A value too large for an
// int falls back to the default instead of being clamped.
int positive_setting(const foundation::IniStore& settings, const char* name, long otherwise) {
  long value = settings.get_int(name, otherwise);
  if (value <= 0 || value > 0x7FFFFFFF) value = otherwise;
  return static_cast<int>(value);
}

LimitVerdict refuse(int code, std::string text) { return LimitVerdict{code, std::move(text)}; }

// The DNs a request names, by operation (element positions as in
// ldap_message.h), each checked by `ok`.
template <typename Check>
bool request_dns(const LdapMessage& request, Check ok) {
  switch (request.type) {
    case kLdapSearchRequest:
    case kLdapModifyRequest:
    case kLdapAddRequest:
    case kLdapDelRequest:
    case kLdapCompareRequest:
      return ok(request.string(0));
    case kLdapModDnRequest:
      // The entry and the new RDN are always checked; the new superior at position 3 is optional,
      // so the count is tested before it is read.
      return ok(request.string(0)) && ok(request.string(1)) && (request.count() < 4 || ok(request.string(3)));
    default:
      return true;
  }
}

}  // namespace

bool ldap_dn_within_limits(std::string_view dn) {
  if (dn.size() > kLdapMaxDnOctets) return false;
  // There is one more RDN than separators, so 1023 of them still pass and the 1024th is refused. A
  // "+" joins values within one RDN and is not counted.
  std::size_t rdns = 1;
  for (std::size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;  // an escaped comma separates nothing
    } else if (dn[i] == ',' || dn[i] == ';') {
      if (++rdns > kLdapMaxDnRdns) return false;
    }
  }
  return true;
}

// Walks the text in two states, before and after the "=" of each attribute. In "uid=,dc=x" the
// value opens at "=" and the comma closes it with nothing seen, so it fails.
bool ldap_dn_syntax_ok(std::string_view dn) {
  if (!foundation::is_valid_utf8(dn)) return false;
  // Every attribute value must hold something: "uid=,dc=x" names nothing.
  bool in_value = false;
  bool value_seen = false;
  for (std::size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    if (!in_value) {
      if (c == '=') {
        in_value = true;
        value_seen = false;
      }
      continue;
    }
    if (c == '\\') {
      // An escaped character counts as content, even an escaped blank, while plain blanks alone
      // leave the value empty.
      value_seen = true;
      ++i;
    } else if (c == ',' || c == ';' || c == '+') {
      if (!value_seen) return false;
      in_value = false;
    } else if (c != ' ') {
      value_seen = true;
    }
  }
  // The last value has no separator to close it, so "cn=a,dc=" is caught here. Text with no "="
  // never opens a value and passes.
  return !in_value || value_seen;
}

LdapLimits ldap_limits_from(const foundation::IniStore& settings) {
  LdapLimits limits;
  limits.max_pdu = static_cast<std::size_t>(
      positive_setting(settings, "ldap_max_pdu", static_cast<long>(kLdapDefaultMaxPdu)));
  limits.request_timeout = positive_setting(settings, "ldap_request_timeout", limits.request_timeout);
  limits.max_filter_items = positive_setting(settings, "ldap_max_filter_items", limits.max_filter_items);
  limits.max_attributes = positive_setting(settings, "ldap_max_attributes", limits.max_attributes);
  limits.max_controls = positive_setting(settings, "ldap_max_controls", static_cast<int>(limits.max_controls));
  return limits;
}

LimitVerdict ldap_check_request_limits(const LdapLimits& limits, const LdapMessage& request,
                                       const BerList* controls) {
  if (controls != nullptr && controls->count() > static_cast<std::size_t>(limits.max_controls)) {
    return refuse(kLdapUnwillingToPerform, foundation::string_format("More than %d controls on one request",
                                                                     static_cast<int>(limits.max_controls)));
  }
  // Length comes before syntax, so the UTF-8 scan only runs over DNs already known to be within
  // the cap.
  if (!request_dns(request, ldap_dn_within_limits)) {
    return refuse(kLdapInvalidDnSyntax,
                  foundation::string_format("DN longer than %d RDNs or 64 KiB", static_cast<int>(kLdapMaxDnRdns)));
  }
  if (!request_dns(request, ldap_dn_syntax_ok)) {
    return LimitVerdict{kLdapInvalidDnSyntax, "Invalid DN: not UTF-8, or an attribute value is empty"};
  }
  const auto max_attributes = static_cast<std::size_t>(limits.max_attributes);
  switch (request.type) {
    case kLdapSearchRequest: {
      const auto max_items = static_cast<std::size_t>(limits.max_filter_items);
      // A missing filter or attribute list is not refused here; the search handler answers it as a
      // protocol error.
      if (const BerElement* filter = request.at(6); filter && filter_items(*filter, max_items) > max_items) {
        return refuse(kLdapUnwillingToPerform,
                      foundation::string_format("Filter of more than %d items", static_cast<int>(max_items)));
      }
      if (const BerList* names = request.list(7); names && names->count() > max_attributes) {
        return refuse(kLdapUnwillingToPerform, foundation::string_format("Attribute list of more than %d names",
                                                                         static_cast<int>(max_attributes)));
      }
      break;
    }
    case kLdapAddRequest:
    case kLdapModifyRequest:
      // Add and modify both carry their list at position 1. Each element counts once, however many
      // values it holds.
      if (const BerList* items = request.list(1); items && items->count() > max_attributes) {
        return refuse(kLdapUnwillingToPerform,
                      foundation::string_format("More than %d attributes or changes in one request",
                                                static_cast<int>(max_attributes)));
      }
      break;
    default:
      break;
  }
  return {};
}

}  // namespace kestrune::ldap
