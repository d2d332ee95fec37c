// Filter decoding for the search handler: BER filter CHOICE -> FilterNode.
#include "ldap/service/search_filter.h"

#include <cstring>

#include "foundation/strings.h"

namespace kestrune::ldap {

namespace {

using store::FilterNode;

// Filter CHOICE numbers (RFC 4511 4.5.1.7).
enum FilterChoice : int {
  kChoiceAnd = 0,
  kChoiceOr = 1,
  kChoiceNot = 2,
  kChoiceEquality = 3,
  kChoiceSubstrings = 4,
  kChoiceGreaterOrEqual = 5,
  kChoiceLessOrEqual = 6,
  kChoicePresent = 7,
  kChoiceApproximate = 8,
  kChoiceExtensible = 9,
};

// Walks one filter recursively, building the node tree and the text form side by side. A null
// result from a nested call is passed straight up, so one malformed part rejects the whole filter.
// Text and error accumulate in the object, so a Decoder serves a single filter.
class Decoder {
 public:
  std::string text;
  std::string error;

  std::unique_ptr<FilterNode> decode(const BerElement& element) {
    // The top two bits of a BER identifier hold the tag class. Each filter CHOICE is
    // context-tagged, so another class cannot be a filter.
    if ((element.identifier & 0xC0) != kBerContext) return fail("filter element is not context-specific");
    const int choice = element.class_marker;
    const bool constructed = (element.identifier & kBerConstructed) != 0;
    // Handled before the constructed check below, because present is the one choice whose content
    // is a bare string rather than a list of elements.
    if (choice == kChoicePresent) {
      if (constructed) return fail("present filter must be primitive");
      if (element.data.empty()) return fail("present filter without an attribute");
      append(element.data);
      return store::filter_test(store::kFilterPresent, element.data);
    }
    if (!constructed || !element.list) return fail("filter element must be constructed");
    const BerList& list = *element.list;
    switch (choice) {
      case kChoiceAnd:
      case kChoiceOr:
        return logical(list, choice == kChoiceAnd);
      case kChoiceNot: {
        // The count is checked before elements[0] is read; an empty NOT would otherwise index past
        // the list.
        if (list.count() != 1) return fail("NOT filter needs exactly one sub-filter");
        append("!");
        auto child = decode(list.elements[0]);
        if (!child) return nullptr;
        return store::filter_not(std::move(child));
      }
      case kChoiceEquality:
        return assertion(list, store::kFilterEquality, "=");
      case kChoiceGreaterOrEqual:
        return assertion(list, store::kFilterGreaterOrEqual, ">=");
      case kChoiceLessOrEqual:
        return assertion(list, store::kFilterLessOrEqual, "<=");
      case kChoiceApproximate:
        return assertion(list, store::kFilterApproximate, "~=");
      case kChoiceSubstrings:
        return substrings(list);
      case kChoiceExtensible:
        return extensible(list);
      default:
        return fail("unknown filter choice");
    }
  }

 private:
  std::unique_ptr<FilterNode> fail(const char* why) {
    // The first reason is kept, so a later failure cannot overwrite it.
    if (error.empty()) error = why;
    return nullptr;
  }

  void append(std::string_view piece) {
    // Only the text is cut, at a byte count. Decoding goes on, so a long filter still yields its
    // complete tree.
    if (text.size() >= kFilterTextMax) return;
    text.append(piece.substr(0, kFilterTextMax - text.size()));
  }

  static bool is_string(const BerList& list, std::size_t i) { return list.has_string(i); }

  std::unique_ptr<FilterNode> logical(const BerList& list, bool is_and) {
    const int operation = is_and ? store::kFilterAnd : store::kFilterOr;
    append("(");
    std::unique_ptr<FilterNode> chain;
    // Nodes hold two children, so longer lists become a left-leaning chain. For a, b, c the steps
    // are (a, none), (a, b), ((a, b), c), and the text reads "(a&b&c)". A single child leaves
    // `second` null, which code walking the tree has to accept.
    for (std::size_t i = 0; i < list.count(); ++i) {
      if (i > 0) append(is_and ? "&" : "|");
      auto child = decode(list.elements[i]);
      if (!child) return nullptr;
      if (!chain) {
        chain = store::filter_join(operation, std::move(child), nullptr);
      } else if (!chain->second) {
        chain->second = std::move(child);
      } else {
        chain = store::filter_join(operation, std::move(chain), std::move(child));
      }
    }
    append(")");
    if (chain) return chain;
    // RFC 4526: (|) is absolute false - an OR without children matches
    // nothing - and (&) absolute true, its negation.
    auto empty_or = store::filter_join(store::kFilterOr, nullptr, nullptr);
    if (!is_and) return empty_or;
    return store::filter_not(std::move(empty_or));
  }

  std::unique_ptr<FilterNode> assertion(const BerList& list, int operation, std::string_view op_text) {
    if (list.count() != 2 || !is_string(list, 0) || !is_string(list, 1)) {
      return fail("attribute value assertion needs a type and a value");
    }
    std::string attribute(list.string(0));
    // Only the type is tested for emptiness here. The text below is appended before both strings
    // are moved into the node, since they are no longer usable afterwards.
    if (attribute.empty()) return fail("attribute value assertion without a type");
    std::string value(list.string(1));
    append(attribute);
    append(op_text);
    append(value);
    return store::filter_test(operation, std::move(attribute), std::move(value));
  }

  std::unique_ptr<FilterNode> substrings(const BerList& list) {
    if (list.count() != 2 || !is_string(list, 0) || !list.list(1)) {
      return fail("substring filter needs a type and a component list");
    }
    std::string attribute(list.string(0));
    if (attribute.empty()) return fail("substring filter without a type");
    const BerList& parts = *list.list(1);
    // No components means no constraint on the value, so the test becomes one for presence.
    if (parts.count() == 0) {
      append(attribute);
      return store::filter_test(store::kFilterPresent, std::move(attribute));
    }
    std::string initial;
    std::string middle;
    std::string final_part;
    bool has_final = false;
    // The parts travel as sent: a "*" inside one is the client's character,
    // not a wildcard.
    schema::SubstringParts sent;
    // RFC 4511: at most one initial, first; at most one final, last.
    for (std::size_t i = 0; i < parts.count(); ++i) {
      const BerElement& part = parts.elements[i];
      // The mask takes the class bits and the constructed bit together, so a context tag holding
      // nested elements is refused as well.
      if ((part.identifier & 0xE0) != kBerContext) return fail("substring component is not context primitive");
      switch (part.class_marker) {
        case 0:
          // Testing the position covers a second initial component too, as that could not be at
          // index 0.
          if (i != 0) return fail("substring initial component not first");
          initial = part.data;
          sent.initial = part.data;
          break;
        case 1:
          // Together with the check for a second final and the one on the initial, this ensures
          // nothing follows the final component.
          if (has_final) return fail("substring any component after the final one");
          middle += '*';
          middle += part.data;
          sent.any.push_back(part.data);
          break;
        case 2:
          if (has_final) return fail("two substring final components");
          has_final = true;
          final_part = part.data;
          sent.final_part = part.data;
          break;
        default:
          return fail("unknown substring component");
      }
    }
    // Initial "ab", any "c" and "d", final "e" give "ab*c*d*e". Without a final the pattern ends
    // in "*", and a lone final "e" gives "*e".
    std::string pattern = initial + middle + "*";
    if (has_final) pattern += final_part;
    append(attribute);
    append("=");
    append(pattern);
    auto node = store::filter_test(store::kFilterSubstring, std::move(attribute), std::move(pattern));
    // The pattern alone is ambiguous: one any part "a*b" and two parts "a" and "b" both give
    // "*a*b*". The separate parts keep the distinction.
    node->parts = std::move(sent);
    return node;
  }

  std::unique_ptr<FilterNode> extensible(const BerList& list) {
    std::string rule;
    std::string attribute;
    std::string value;
    bool has_rule = false;
    bool has_attribute = false;
    bool has_value = false;
    bool dn_attributes = false;
    // Components are recognised by tag, not by position. Which of them were present is tracked
    // apart from their content, so an empty value is accepted while a missing one is an error.
    for (const BerElement& part : list.elements) {
      if ((part.identifier & 0xE0) != kBerContext) return fail("extensible match component is not context primitive");
      switch (part.class_marker) {
        case 1:
          has_rule = true;
          rule = part.data;
          break;
        case 2:
          has_attribute = true;
          attribute = part.data;
          break;
        case 3:
          has_value = true;
          value = part.data;
          break;
        case 4:  // dnAttributes BOOLEAN: any octet other than 0 is TRUE
          dn_attributes = !part.data.empty() && part.data[0] != 0;
          break;
        default:
          return fail("unknown extensible match component");
      }
    }
    if (!has_value) return fail("extensible match without a value");
    if (has_attribute && attribute.empty()) return fail("extensible match with an empty type");
    if (!has_rule && !has_attribute) return fail("extensible match without rule and type");
    // The text form shows any extensible match as a bare "*"; its rule, type and value do not
    // appear there.
    append("*");
    // Without a rule the type's own equality matching applies, so "cn:=abc" becomes a plain
    // equality test that still carries the dnAttributes flag.
    if (!has_rule) {
      auto node = store::filter_test(store::kFilterEquality, std::move(attribute), std::move(value));
      node->dn_attributes = dn_attributes;
      return node;
    }
    std::unique_ptr<FilterNode> node;
    if (has_attribute) {
      node = store::filter_test(store::kFilterExtensibleRuleAttribute, std::move(attribute), std::move(value));
    } else {
      // Built by hand because there is no type to pass to filter_test; `attribute` stays unset.
      node = std::make_unique<FilterNode>();
      node->operation = store::kFilterExtensibleRule;
      node->value = std::move(value);
    }
    // An unknown rule is not a decoding error. The node is marked with kFilterRuleUnknown, and
    // test_undefined later asks the store whether the rule is supported.
    const int index = ldap_matching_rule_index(rule);
    node->matching_rule = index > 0 ? index : store::kFilterRuleUnknown;
    node->dn_attributes = dn_attributes;
    return node;
  }
};

// The constants have the same shapes logical() builds for (|) and (&), so the store needs no
// special node for them.
std::unique_ptr<FilterNode> absolute(bool value) {
  auto empty_or = store::filter_join(store::kFilterOr, nullptr, nullptr);
  return value ? store::filter_not(std::move(empty_or)) : std::move(empty_or);
}

// Copies a test node only; children are not taken over. A field added to FilterNode that affects a
// test must be copied here too, or rewritten filters lose it.
std::unique_ptr<FilterNode> copy_test(const FilterNode& test) {
  auto node = std::make_unique<FilterNode>();
  node->operation = test.operation;
  node->attribute = test.attribute;
  node->value = test.value;
  node->matching_rule = test.matching_rule;
  node->dn_attributes = test.dn_attributes;
  node->parts = test.parts;
  return node;
}

// RFC 4511 4.5.1.7: an extensible match whose rule the server does not
// support is Undefined, whatever the caller's test says.
bool test_undefined(const FilterNode& test, FilterUndefined undefined, const void* context) {
  // The rule is checked first, so the caller's function is not asked about tests whose rule
  // already makes them Undefined.
  return !store::filter_rule_supported(test.matching_rule) || undefined(test, context);
}

bool has_undefined(const FilterNode* node, FilterUndefined undefined, const void* context) {
  // One-child AND and OR nodes have a null second child, which adds nothing Undefined.
  if (node == nullptr) return false;
  if (!node->is_logical()) return test_undefined(*node, undefined, context);
  return has_undefined(node->first.get(), undefined, context) ||
         has_undefined(node->second.get(), undefined, context);
}

// The two-valued tree that is TRUE exactly where `node` is TRUE (want true)
// or exactly where it is FALSE (want false).
std::unique_ptr<FilterNode> decided(const FilterNode* node, bool want, FilterUndefined undefined,
                                    const void* context) {
  if (node == nullptr) return nullptr;  // an absent child of a one-child AND/OR
  // NOT adds no node; it flips `want` for the subtree, which pushes negation down to the tests.
  // With U Undefined, NOT (a AND U) asks where the AND is FALSE and becomes (NOT a) OR false,
  // which matches wherever a is FALSE.
  if (node->operation & store::kFilterNot) {
    // A NOT without a child is handled like an Undefined test: neither TRUE nor FALSE, so it
    // matches nothing for either `want`.
    if (!node->first) return absolute(false);
    return decided(node->first.get(), !want, undefined, context);
  }
  if (node->operation & (store::kFilterAnd | store::kFilterOr)) {
    const bool is_and = (node->operation & store::kFilterAnd) != 0;
    if (!node->first && !node->second) return absolute(is_and == want);  // (&) TRUE, (|) FALSE
    auto a = decided(node->first.get(), want, undefined, context);
    auto b = decided(node->second.get(), want, undefined, context);
    // A null here stands for an absent child, not a failure. The other side is returned alone, and
    // at least one side exists because the childless case returned above.
    if (!a) return b;
    if (!b) return a;
    // TRUE of AND and FALSE of OR need both; the other two need either.
    return store::filter_join(is_and == want ? store::kFilterAnd : store::kFilterOr, std::move(a), std::move(b));
  }
  // This has to come before `want` is looked at. Negating an Undefined test would turn it into a
  // match for every entry the test cannot decide.
  if (test_undefined(*node, undefined, context)) return absolute(false);
  if (want) return copy_test(*node);
  return store::filter_not(copy_test(*node));
}

}  // namespace

std::unique_ptr<FilterNode> ldap_filter_without_undefined(std::unique_ptr<FilterNode> root,
                                                          FilterUndefined undefined, const void* context) {
  // Ownership decides the result: the tree is handed back as is when all its tests can be decided.
  // Otherwise a new tree is built from copies and the original is freed on return.
  if (!root || !has_undefined(root.get(), undefined, context)) return root;
  return decided(root.get(), true, undefined, context);
}

namespace {

// RFC 4515 lets a filter name its rule by descriptor as well as by OID.
struct RuleName {
  const char* name;
  const char* oid;
};
// Only translates descriptors to OIDs. Whether a rule is known to the store depends on
// store::kKnownMatchingRules, so a rule listed here but not there still yields index 0.
constexpr RuleName kRuleNames[] = {
    {"objectIdentifierMatch", "2.5.13.0"},
    {"distinguishedNameMatch", "2.5.13.1"},
    {"caseIgnoreMatch", "2.5.13.2"},
    {"caseExactMatch", "2.5.13.5"},
    {"caseExactOrderingMatch", "2.5.13.6"},
    {"caseExactSubstringsMatch", "2.5.13.7"},
    {"integerOrderingMatch", "2.5.13.15"},
    {"octetStringMatch", "2.5.13.17"},
    {"caseIgnoreOrderingMatch", "2.5.13.3"},
    {"caseIgnoreSubstringsMatch", "2.5.13.4"},
    {"numericStringMatch", "2.5.13.8"},
    {"numericStringSubstringsMatch", "2.5.13.10"},
    {"caseIgnoreListMatch", "2.5.13.11"},
    {"integerMatch", "2.5.13.14"},
    {"bitStringMatch", "2.5.13.16"},
    {"telephoneNumberMatch", "2.5.13.20"},
    {"telephoneNumberSubstringsMatch", "2.5.13.21"},
    {"presentationAddressMatch", "2.5.13.22"},
    {"uniqueMemberMatch", "2.5.13.23"},
    {"protocolInformationMatch", "2.5.13.24"},
    {"generalizedTimeMatch", "2.5.13.27"},
    {"generalizedTimeOrderingMatch", "2.5.13.28"},
    {"integerFirstComponentMatch", "2.5.13.29"},
    {"objectIdentifierFirstComponentMatch", "2.5.13.30"},
    {"caseExactIA5Match", "1.3.6.1.4.1.1466.109.114.1"},
    {"caseIgnoreIA5Match", "1.3.6.1.4.1.1466.109.114.2"},
};

}  // namespace

int ldap_matching_rule_index(std::string_view rule) {
  for (const RuleName& known : kRuleNames) {
    if (foundation::equals_ignore_case(rule, known.name)) {
      rule = known.oid;
      break;
    }
  }
  int index = 0;
  for (const char* known : store::kKnownMatchingRules) {
    // Entry 0 is skipped because 0 is the answer for "not found"; OIDs are compared exactly.
    if (index > 0 && rule == known) return index;
    ++index;
  }
  return 0;
}

FilterDecodeResult ldap_decode_filter(const BerElement& filter) {
  Decoder decoder;
  FilterDecodeResult result;
  result.root = decoder.decode(filter);
  // The text is handed over on failure too, holding whatever was read before the error.
  result.text = std::move(decoder.text);
  if (!result.root) result.error = decoder.error.empty() ? "undecodable filter" : decoder.error;
  return result;
}

}  // namespace kestrune::ldap
