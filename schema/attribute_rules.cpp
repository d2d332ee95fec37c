// Matching rules and syntaxes by field type and for the named exceptions;
// see attribute_rules.h.
#include "schema/attribute_rules.h"

#include "foundation/strings.h"

namespace kestrune::schema {

namespace {

constexpr std::string_view kDirectoryString = "1.3.6.1.4.1.1466.115.121.1.15";
constexpr std::string_view kTelephoneSyntax = "1.3.6.1.4.1.1466.115.121.1.50";

// Holds each syntax that the rule table and the attribute rules below refer to. A syntax newly
// used there needs a row here, or known_syntaxes() will not list it.
constexpr SyntaxRow kSyntaxes[] = {
    {"1.3.6.1.4.1.1466.115.121.1.6", "Bit String"},
    {"1.3.6.1.4.1.1466.115.121.1.7", "Boolean"},
    {"1.3.6.1.4.1.1466.115.121.1.12", "DN"},
    {kDirectoryString, "Directory String"},
    {"1.3.6.1.4.1.1466.115.121.1.24", "Generalized Time"},
    {"1.3.6.1.4.1.1466.115.121.1.27", "INTEGER"},
    {"1.3.6.1.4.1.1466.115.121.1.38", "OID"},
    {"1.3.6.1.4.1.1466.115.121.1.40", "Octet String"},
    {kTelephoneSyntax, "Telephone Number"},
    {"1.3.6.1.4.1.1466.115.121.1.58", "Substring Assertion"},
};

// Each row gives a rule's OID, its name and the syntax of the value it is asserted with. That is
// why the substring rules name Substring Assertion and not the syntax of the attribute itself. An
// OID used in the tables below needs a row here as well.
constexpr MatchingRuleRow kRules[] = {
    {"2.5.13.0", "objectIdentifierMatch", "1.3.6.1.4.1.1466.115.121.1.38"},
    {"2.5.13.1", "distinguishedNameMatch", "1.3.6.1.4.1.1466.115.121.1.12"},
    {"2.5.13.2", "caseIgnoreMatch", kDirectoryString},
    {"2.5.13.3", "caseIgnoreOrderingMatch", kDirectoryString},
    {"2.5.13.4", "caseIgnoreSubstringsMatch", "1.3.6.1.4.1.1466.115.121.1.58"},
    {"2.5.13.5", "caseExactMatch", kDirectoryString},
    {"2.5.13.6", "caseExactOrderingMatch", kDirectoryString},
    {"2.5.13.7", "caseExactSubstringsMatch", "1.3.6.1.4.1.1466.115.121.1.58"},
    {"2.5.13.13", "booleanMatch", "1.3.6.1.4.1.1466.115.121.1.7"},
    {"2.5.13.14", "integerMatch", "1.3.6.1.4.1.1466.115.121.1.27"},
    {"2.5.13.15", "integerOrderingMatch", "1.3.6.1.4.1.1466.115.121.1.27"},
    {"2.5.13.16", "bitStringMatch", "1.3.6.1.4.1.1466.115.121.1.6"},
    {"2.5.13.20", "telephoneNumberMatch", kTelephoneSyntax},
    {"2.5.13.21", "telephoneNumberSubstringsMatch", "1.3.6.1.4.1.1466.115.121.1.58"},
    {"2.5.13.27", "generalizedTimeMatch", "1.3.6.1.4.1.1466.115.121.1.24"},
    {"2.5.13.28", "generalizedTimeOrderingMatch", "1.3.6.1.4.1.1466.115.121.1.24"},
};

// Pairs a field type with its rules. The initialisers are positional: equality, ordering and
// substring rule, then the syntax and how values are prepared for comparison. An empty string
// means that there is no such rule.
struct TypeRow {
  uint8_t type;
  AttributeRules rules;
};

// Text types order and match substrings by their text; binary values have
// no rule at all (they are never matched).
constexpr TypeRow kByType[] = {
    {kTypeBinary, {"", "", "", "1.3.6.1.4.1.1466.115.121.1.40", PrepKind::kCaseExact}},
    {kTypeString, {"2.5.13.2", "2.5.13.3", "2.5.13.4", kDirectoryString, PrepKind::kCaseIgnore}},
    {kTypeBitString, {"2.5.13.16", "", "", "1.3.6.1.4.1.1466.115.121.1.6", PrepKind::kCaseExact}},
    {kTypeOidString, {"2.5.13.0", "", "", "1.3.6.1.4.1.1466.115.121.1.38", PrepKind::kCaseIgnore}},
    {kTypeDn, {"2.5.13.1", "", "", "1.3.6.1.4.1.1466.115.121.1.12", PrepKind::kCaseIgnore}},
    {kTypeInteger, {"2.5.13.14", "2.5.13.15", "", "1.3.6.1.4.1.1466.115.121.1.27", PrepKind::kCaseIgnore}},
    {kTypeBool, {"2.5.13.13", "", "", "1.3.6.1.4.1.1466.115.121.1.7", PrepKind::kCaseIgnore}},
    {kTypeTime, {"2.5.13.27", "2.5.13.28", "", "1.3.6.1.4.1.1466.115.121.1.24", PrepKind::kCaseIgnore}},
};

// For string fields flagged to match case. The syntax is the same as for plain strings; only the
// three rules and the preparation differ.
constexpr AttributeRules kCaseExactString{"2.5.13.5", "2.5.13.6", "2.5.13.7", kDirectoryString,
                                          PrepKind::kCaseExact};
// Telephone values have equality and substring rules but no ordering rule.
constexpr AttributeRules kTelephone{"2.5.13.20", "", "2.5.13.21", kTelephoneSyntax, PrepKind::kTelephone};

// Standard string attributes of the telephone number syntax (RFC 4519,
// RFC 4524): their values match with spaces and hyphens ignored.
constexpr std::string_view kTelephoneAttributes[] = {"telephoneNumber", "homePhone", "mobile", "pager",
                                                     "homeTelephoneNumber", "mobileTelephoneNumber",
                                                     "pagerTelephoneNumber"};

}  // namespace

// The tests run from the most specific to the most general: name, then flag, then type. A string
// field called "Mobile" gets the telephone rules even with kFlagMatchCase set, because the name is
// tested first and without regard to case. With another type, such as integer, the name has no
// effect and the type's row decides.
AttributeRules attribute_rules(const SchemaField& field) {
  if (field.type == kTypeString) {
    for (std::string_view name : kTelephoneAttributes)
      if (foundation::equals_ignore_case(field.name, name)) return kTelephone;
    if (field.flags & kFlagMatchCase) return kCaseExactString;
  }
  // String fields reach this table only when neither exception applied, and then get the
  // case-ignoring rules.
  for (const TypeRow& row : kByType)
    if (row.type == field.type) return row.rules;
  // A type without a row is still described as a directory string, but with no matching rules, so
  // callers must cope with empty rule OIDs.
  return {"", "", "", kDirectoryString, PrepKind::kCaseIgnore};
}

// Both spans view constant tables with static storage, so callers may keep them without copying.
std::span<const MatchingRuleRow> known_matching_rules() { return kRules; }
std::span<const SyntaxRow> known_syntaxes() { return kSyntaxes; }

}  // namespace kestrune::schema
