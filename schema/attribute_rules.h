// The standard matching rules and syntax of each field, as LDAP clients know
// them (RFC 4517): what equality, ordering and substrings mean for a field,
// and what the subschema entry publishes for it.
//
// The one idea: the definition language gives a field a type, not a rule, so
// the rule follows from the type (a MATCH-CASE string is case-exact), except
// for the few standard attributes whose rule no type expresses (telephone
// numbers ignore their spaces and hyphens). One table serves matching and
// publishing, so what the server says it does is what it does.
#pragma once

#include <span>
#include <string_view>

#include "schema/schema.h"
#include "schema/string_prep.h"

namespace kestrune::schema {

struct MatchingRuleRow {
  std::string_view oid;
  std::string_view name;
  std::string_view syntax;  // the assertion syntax
};

struct SyntaxRow {
  std::string_view oid;
  std::string_view description;
};

// The rules of one field; an empty view means none.
struct AttributeRules {
  std::string_view equality;
  std::string_view ordering;
  std::string_view substrings;
  std::string_view syntax;  // OID
  PrepKind prep = PrepKind::kCaseIgnore;
};

AttributeRules attribute_rules(const SchemaField& field);

// Every matching rule and syntax the rules above name, for the subschema entry.
std::span<const MatchingRuleRow> known_matching_rules();
std::span<const SyntaxRow> known_syntaxes();

}  // namespace kestrune::schema
