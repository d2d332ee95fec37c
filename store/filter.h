// The search filter tree: built by the LDAP search handler from the BER
// filter, prepared by search_rearrange (fields resolved, cheap tests first)
// and evaluated by the store on every candidate record. It lives in the store
// because the store is below the LDAP layer and both must reach it.
//
// Evaluation never lets a filter act as an oracle: a test on a field hidden
// above the caller's level, or on a coded (password) field, matches nothing,
// so a client cannot learn a value it may not read by asking yes/no questions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/matching_rules.h"
#include "schema/schema.h"
#include "store/bin_record.h"

namespace kestrune::store {

// Operation flags of a FilterNode.
inline constexpr int kFilterAnd = 1;
inline constexpr int kFilterOr = 2;
inline constexpr int kFilterNot = 4;
inline constexpr int kFilterEquality = 16;
inline constexpr int kFilterWildcard = 2048;  // with kFilterEquality: a substring pattern
inline constexpr int kFilterSubstring = kFilterEquality | kFilterWildcard;
inline constexpr int kFilterGreaterOrEqual = 32;
inline constexpr int kFilterLessOrEqual = 64;
inline constexpr int kFilterApproximate = 128;
inline constexpr int kFilterPresent = 256;
inline constexpr int kFilterExtensibleRule = 512;            // rule alone, no attribute
inline constexpr int kFilterExtensibleRuleAttribute = 1024;  // rule and attribute

// The matching rule table of extensible matches; the index of a rule is its
// position ("none" is 0). The rules after "2.5.13.30" are the case-exact,
// integer ordering and octet string rules of RFC 4517 that clients name and
// the first table lacked; they are appended so the earlier indexes keep
// their meaning.
inline constexpr const char* kKnownMatchingRules[] = {
    "none",        "2.5.13.0",  "2.5.13.1",  "2.5.13.2",  "2.5.13.8",  "2.5.13.11",
    "2.5.13.14",   "2.5.13.16", "2.5.13.20", "2.5.13.22", "2.5.13.23", "2.5.13.24",
    "2.5.13.27",   "1.3.6.1.4.1.1466.109.114.1", "1.3.6.1.4.1.1466.109.114.2", "2.5.13.28",
    "2.5.13.3",    "2.5.13.4",  "2.5.13.21", "2.5.13.10", "2.5.13.29", "2.5.13.30",
    "2.5.13.5",    "2.5.13.6",  "2.5.13.7",  "2.5.13.15", "2.5.13.17",
};

// matching_rule of an extensible match that named a rule this server does
// not know: the test is Undefined (RFC 4511 4.5.1.7), never a guess.
inline constexpr int kFilterRuleUnknown = -1;

// True when the store evaluates the rule of table index `matching_rule`
// (0, no rule, included). A rule it does not evaluate makes the test
// Undefined, like an unknown one.
bool filter_rule_supported(int matching_rule);

struct FilterNode {
  int operation = 0;
  std::optional<std::string> attribute;  // none for kFilterExtensibleRule
  std::string value;                     // assertion, or the wildcard pattern of a substring
  int matching_rule = 0;  // index in kKnownMatchingRules, or kFilterRuleUnknown
  // Extensible match with dnAttributes (RFC 4511 4.5.1.7.7): the RDNs of the
  // entry's DN are tested too.
  bool dn_attributes = false;
  // Substring tests: the parts as the client sent them. `value` keeps the
  // wildcard text for logs and the shell back end, but a "*" or "?" inside
  // a part is literal and only `parts` says so.
  std::optional<schema::SubstringParts> parts;
  // AND and OR are binary (a list leans left); NOT uses `first` only.
  std::unique_ptr<FilterNode> first;
  std::unique_ptr<FilterNode> second;

  // Set by search_rearrange.
  const schema::SchemaField* field = nullptr;
  bool prepared = false;
  std::int64_t number = 0;  // integer, boolean and time fields: the assertion's number
  bool object_class = false;  // the field is the schema's object class attribute

  bool is_logical() const { return (operation & (kFilterAnd | kFilterOr | kFilterNot)) != 0; }
};

// Builders for the LDAP layer and tests.
std::unique_ptr<FilterNode> filter_test(int operation, std::string attribute, std::string value = {});
std::unique_ptr<FilterNode> filter_join(int operation, std::unique_ptr<FilterNode> first,
                                        std::unique_ptr<FilterNode> second);
std::unique_ptr<FilterNode> filter_not(std::unique_ptr<FilterNode> child);

// search_rearrange: resolves every test to its schema field (by field name,
// then by map), counts the field's use, computes the assertion number of
// integer, boolean and time fields, and orders AND/OR children so that AND
// runs its most selective test first and OR the one most likely to succeed.
void search_rearrange(FilterNode& root, schema::Schema& schema);

// What an evaluation may see.
struct FilterScope {
  std::string_view bins_root;  // value files are read only inside it
  int hidden_level = 0;        // the caller's; 20 or more sees every field
};

// True when the record matches. The tree must have been prepared.
bool filter_matches(const FilterNode& node, const ParsedRecord& record, const schema::Schema& schema,
                    const FilterScope& scope);

// The text values of the record's attribute with `field_id` (without their
// terminating zero); nothing when the record lacks the attribute.
std::optional<std::vector<std::string>> record_values(const ParsedRecord& record, std::string_view field_id,
                                                      std::string_view bins_root);

// Matches `values` of `field` against an assertion of `test` (one of the
// value tests above). This is the one call site of the schema's matching
// rules for the store; compare uses it too. Hidden and coded fields never
// match for a caller of `hidden_level`. Equality on a DN field compares DN
// normal forms. `parts`, for a substring test, replaces the pattern text.
bool store_match_values(const schema::SchemaField& field, const std::vector<std::string>& values, int test,
                        std::string_view assertion, std::int64_t number, int hidden_level,
                        const schema::SubstringParts* parts = nullptr);

// The form under which equality compares a value of `field`: DN fields give
// the DN's comparison key (dn_key of its normal form) when the text is a DN;
// text fields their prepared form (RFC 4518: NFKC, case folding where the
// rule ignores case, insignificant space, telephone numbers without blanks
// and hyphens); other fields the text itself. An index of equality keys
// must key on this form to agree with the filter.
std::string filter_equality_text(const schema::SchemaField& field, std::string_view value);

// Every value text (in filter_equality_text form) whose presence lets an
// equality test of `assertion` on `field` succeed: the assertion itself, and
// for the object class attribute the names of every structure that derives
// from the asserted one (and the maps naming them), since
// (objectClass=person) matches an inetOrgPerson.
std::vector<std::string> filter_equality_texts(const schema::Schema& schema, const schema::SchemaField& field,
                                               std::string_view assertion);

// True when the structure named `value` (a name or a map) is the one named
// `wanted` or derives from it through its superiors.
bool structure_derives_from(const schema::Schema& schema, std::string_view value, std::string_view wanted);

// The number an assertion stands for on integer, boolean and time fields
// (time texts parsed to seconds since 1970).
std::int64_t assertion_number(const schema::SchemaField& field, std::string_view text);

// The level from which every hidden field is visible.
inline constexpr int kSeesAllHidden = 20;

}  // namespace kestrune::store
