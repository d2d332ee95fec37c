// Filter preparation and evaluation on stored records; see filter.h.
#include "store/filter.h"

#include "schema/attribute_rules.h"
#include "schema/string_prep.h"

#include <algorithm>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "schema/attribute_rules.h"
#include "schema/matching_rules.h"
#include "schema/string_prep.h"
#include "store/dn.h"

namespace kestrune::store {

using foundation::equals_ignore_case;

// Both strings are moved in and the attribute ends up set even when its text is empty. A
// rule-alone test is recognised by an unset attribute, so a node for one needs it reset after this
// call. The schema field stays null until search_rearrange runs.
std::unique_ptr<FilterNode> filter_test(int operation, std::string attribute, std::string value) {
  auto node = std::make_unique<FilterNode>();
  node->operation = operation;
  node->attribute = std::move(attribute);
  node->value = std::move(value);
  return node;
}

// The new node takes ownership of both children, and either may be null: filter_matches fails an
// AND that has no first child but accepts one that lacks only the second.
std::unique_ptr<FilterNode> filter_join(int operation, std::unique_ptr<FilterNode> first,
                                        std::unique_ptr<FilterNode> second) {
  auto node = std::make_unique<FilterNode>();
  node->operation = operation;
  node->first = std::move(first);
  node->second = std::move(second);
  return node;
}

// The child goes into the first slot, the only one that evaluation reads for NOT. With a null
// child the node matches nothing, rather than everything.
std::unique_ptr<FilterNode> filter_not(std::unique_ptr<FilterNode> child) {
  auto node = std::make_unique<FilterNode>();
  node->operation = kFilterNot;
  node->first = std::move(child);
  return node;
}

namespace {

// A rough measure of selectivity for ordering children: presence tests and empty assertions count
// as having no value to narrow the search with.
bool has_value(const FilterNode& node) { return (node.operation & kFilterPresent) == 0 && !node.value.empty(); }
// Both bits have to be set: a substring test is 16 + 2048 = 2064, so plain equality (16) masks to
// 16 and is not taken for a wildcard.
bool is_wildcard(const FilterNode& node) { return (node.operation & kFilterSubstring) == kFilterSubstring; }

// A text without a number also yields 0, so the result alone cannot tell "0" from a failed parse.
// store_match_values looks at the text again before it relies on the number.
std::int64_t number_of(const schema::SchemaField& field, std::string_view text) {
  return schema::assertion_number(field, text).value_or(0);
}

bool numeric(const schema::SchemaField& field) {
  return field.type == schema::kTypeInteger || field.type == schema::kTypeBool || field.type == schema::kTypeTime;
}

// Links a leaf to its schema field and caches what evaluation would otherwise work out again for
// each record. A test that does not resolve keeps a null field, which filter_matches handles
// separately.
void prepare_test(FilterNode& node, schema::Schema& schema) {
  // Set ahead of the early returns, so a leaf with no attribute or an unknown one still counts as
  // prepared.
  node.prepared = true;
  if (!node.attribute) return;
  schema::SchemaField* field = schema.resolve_field(*node.attribute);
  if (!field) {
    // "dn" is no schema field, and filter_matches compares it with the record's own DN, so failing
    // to resolve it is expected and not logged.
    if (!equals_ignore_case(*node.attribute, "dn")) {
      foundation::log_error("Failed to locate 'SCHEMA_VAR' in search_rearrange - {%s}", node.attribute->c_str());
    }
    return;
  }
  node.field = field;
  // Compares field pointers, not names, so whatever name the filter used for the object class
  // attribute, the flag is set as long as it resolves to the same field.
  node.object_class = schema.resolve_field(schema.objectclass_name()) == field;
  // Counted once per test on each preparation; preparing the same tree twice counts its fields
  // twice.
  field->usage_count.fetch_add(1);
  if (numeric(*field)) node.number = number_of(*field, node.value);
}

}  // namespace

std::int64_t assertion_number(const schema::SchemaField& field, std::string_view text) {
  return number_of(field, text);
}

// Works bottom-up: children are prepared first, then the pair is put in order by operation and
// assertion text alone. Swapping cannot change the outcome of an AND or OR, only how soon the
// left-to-right evaluation in filter_matches can stop.
void search_rearrange(FilterNode& node, schema::Schema& schema) {
  if (node.operation & kFilterNot) {
    if (node.first) search_rearrange(*node.first, schema);
    node.prepared = true;
    return;
  }
  if (node.operation & (kFilterAnd | kFilterOr)) {
    if (node.first) search_rearrange(*node.first, schema);
    if (node.second) search_rearrange(*node.second, schema);
    node.prepared = true;
    bool swap = false;
    // A lone second child is moved to the front. Without this an AND would fail on its missing
    // first child before the second was looked at.
    if (!node.first) {
      swap = true;
    } else if (node.second) {
      const FilterNode& a = *node.first;
      const FilterNode& b = *node.second;
      // A single test runs before a whole subtree, since it may settle the result without walking
      // the subtree.
      if (a.is_logical() && !b.is_logical()) {
        swap = true;
      } else if (!a.is_logical() && !b.is_logical()) {
        if (node.operation & kFilterOr) {
          // OR wants the broad test first. In (|(cn=bob)(cn=*)) the first has a value and the
          // second has none, so they swap; (|(cn=bob)(cn=b*)) swaps too, because the wildcard
          // accepts more.
          swap = has_value(a) && (!has_value(b) || (is_wildcard(b) && !is_wildcard(a)));
        } else {
          // AND wants the narrow test first, the mirror image of OR: (&(cn=*)(uid=bob)) swaps so
          // that uid=bob can reject a record at once. Tests of equal rank keep the order they came
          // in.
          swap = has_value(b) && (!has_value(a) || (is_wildcard(a) && !is_wildcard(b)));
        }
      }
    }
    if (swap) std::swap(node.first, node.second);
    return;
  }
  prepare_test(node, schema);
}

std::optional<std::vector<std::string>> record_values(const ParsedRecord& record, std::string_view field_id,
                                                      std::string_view bins_root) {
  std::optional<std::vector<std::string>> out;
  for (const RecordAttribute& attribute : record.attributes) {
    if (attribute.field_id != field_id) continue;
    // The result is set as soon as the attribute is found, before any value is read. An attribute
    // with no readable values therefore gives an empty list, not nothing, and a presence test
    // still succeeds on it.
    if (!out) out.emplace();
    for (const RecordValue& value : attribute.values) {
      auto bytes = read_record_value(value, bins_root);
      // A value that cannot be read is left out, and the remaining values are still tested.
      if (!bytes) continue;
      // Only one terminating zero is removed, and only from text: the four bytes of "bob" plus its
      // zero become "bob". In a binary value a final zero byte is data and stays.
      if (!value.binary && !bytes->empty() && bytes->back() == '\0') bytes->pop_back();
      out->push_back(std::move(*bytes));
    }
  }
  return out;
}

namespace {

// May an outside caller learn anything about `field` by matching? Binary
// values are never matched; coded (password) and hidden fields would let a
// client guess a value it cannot read one answer at a time.
bool matchable(const schema::SchemaField& field, int hidden_level) {
  if (field.type == schema::kTypeBinary || field.coded()) return false;
  if (hidden_level < kSeesAllHidden && field.hidden() > hidden_level) return false;
  return hidden_level >= field.hidden();
}

// A structure's own name wins over a map of the same name. The result is null for an unknown name
// and also for a map that has no structure, so callers must check it.
const schema::SchemaStructure* structure_named(const schema::Schema& schema, std::string_view name) {
  if (const schema::SchemaStructure* s = schema.structure_by_name(name)) return s;
  const schema::SchemaMap* map = schema.map_by_name(name);
  return map ? map->structure : nullptr;
}

// Bounded, so a damaged definition that loops cannot hang a search.
bool derives(const schema::SchemaStructure* from, const schema::SchemaStructure* wanted, int depth = 0) {
  // The starting structure has depth 0, so an ancestor up to 32 steps above it is still found and
  // anything further counts as not derived. The null test also covers a name that did not resolve.
  if (from == nullptr || depth > 32) return false;
  // A structure derives from itself, so a value naming exactly the wanted structure is accepted
  // without looking at its superiors.
  if (from == wanted) return true;
  for (const schema::SchemaStructure* up : from->superiors)
    if (derives(up, wanted, depth + 1)) return true;
  return false;
}

}  // namespace

// Both names go through structure_named, so either side may be a map's name. If either resolves to
// nothing the answer is false; two unknown names do not count as equal.
bool structure_derives_from(const schema::Schema& schema, std::string_view value, std::string_view wanted) {
  const schema::SchemaStructure* target = structure_named(schema, wanted);
  return target != nullptr && derives(structure_named(schema, value), target);
}

std::string filter_equality_text(const schema::SchemaField& field, std::string_view value) {
  if (field.type == schema::kTypeDn) {
    // A text that does not parse as a DN falls through to the switch and is prepared as an
    // ordinary string, so equality on malformed values still has a form to compare.
    if (std::optional<std::string> normal = dn_normal_form(value)) return dn_key(*normal);
  }
  switch (field.type) {
    case schema::kTypeString:
    case schema::kTypeOidString:
    case schema::kTypeDn:
      return schema::string_prep(value, schema::attribute_rules(field).prep);
    default:
      return std::string(value);
  }
}

std::vector<std::string> filter_equality_texts(const schema::Schema& schema, const schema::SchemaField& field,
                                               std::string_view assertion) {
  std::vector<std::string> out{filter_equality_text(field, assertion)};
  // Only the object class attribute has a derivation chain; for other fields the assertion's own
  // form is the whole answer.
  if (schema.resolve_field(schema.objectclass_name()) != &field) return out;
  const schema::SchemaStructure* target = structure_named(schema, assertion);
  if (target == nullptr) return out;
  for (const auto& s : schema.structures())
    if (s.get() != target && derives(s.get(), target)) out.push_back(s->name);
  // Maps that name the asserted structure itself are included, since derives holds for equal
  // structures. A map without a structure is passed over.
  for (const auto& m : schema.maps())
    if (m->structure && derives(m->structure, target)) out.push_back(m->name);
  return out;
}

// Turns a filter test into a question for schema::match. It does not check visibility itself but
// hands the caller's level along with the question.
bool store_match_values(const schema::SchemaField& field, const std::vector<std::string>& values, int test,
                        std::string_view assertion, std::int64_t number, int hidden_level,
                        const schema::SubstringParts* parts) {
  schema::Assertion question;
  // The filter flags are used directly as schema test bits, so the two sets of constants must keep
  // the same values. The mask drops flags that are not value comparisons, such as presence.
  question.test = static_cast<std::uint32_t>(test) &
                  (schema::kTestSubstring | schema::kTestGreaterOrEqual | schema::kTestLessOrEqual |
                   schema::kTestApproximate);
  question.text = std::string(assertion);
  if (parts && (question.test & schema::kTestWildcards)) question.parts = *parts;
  // Left unset, the number comes from the text, and a text with no number
  // in it matches nothing; `number` only saves the parse.
  if (numeric(field) && schema::assertion_number(field, assertion)) question.number = number;
  if (field.type == schema::kTypeDn && question.test == schema::kTestEquality) {
    // distinguishedNameMatch (RFC 4517 4.2.15): "uid=a, ou=b" and "UID=a,ou=b"
    // name the same entry, so both sides are compared in normal form.
    question.text = filter_equality_text(field, assertion);
    std::vector<std::string> normal;
    normal.reserve(values.size());
    for (const std::string& value : values) normal.push_back(filter_equality_text(field, value));
    // The views point into the normalised strings, so that vector must stay alive and unchanged
    // until match returns.
    std::vector<std::string_view> views(normal.begin(), normal.end());
    return schema::match(field, views, question, schema::MatchCaller::outside(hidden_level));
  }
  std::vector<std::string_view> views(values.begin(), values.end());
  return schema::match(field, views, question, schema::MatchCaller::outside(hidden_level));
}

namespace {

// ---- Matching rules named by extensible matches (RFC 4517) ----

enum class RuleUse { kEquality, kOrdering, kSubstrings };
enum class RuleForm { kCaseIgnore, kCaseExact, kOctets, kNumeric, kTelephone, kDn, kUniqueMember, kInteger, kTime,
                      kOid, kBits };

struct RuleRow {
  const char* oid;
  RuleUse use;
  RuleForm form;
  bool ia5;  // values outside ASCII are not of the rule's syntax
};

// The rules this store evaluates. caseIgnoreListMatch, presentationAddress,
// protocolInformation and the first-component rules are left out: their
// syntaxes do not exist in this schema, so a filter naming them is Undefined.
constexpr RuleRow kRuleRows[] = {
    {"2.5.13.0", RuleUse::kEquality, RuleForm::kOid, false},
    {"2.5.13.1", RuleUse::kEquality, RuleForm::kDn, false},
    {"2.5.13.2", RuleUse::kEquality, RuleForm::kCaseIgnore, false},
    {"2.5.13.3", RuleUse::kOrdering, RuleForm::kCaseIgnore, false},
    {"2.5.13.4", RuleUse::kSubstrings, RuleForm::kCaseIgnore, false},
    {"2.5.13.5", RuleUse::kEquality, RuleForm::kCaseExact, false},
    {"2.5.13.6", RuleUse::kOrdering, RuleForm::kCaseExact, false},
    {"2.5.13.7", RuleUse::kSubstrings, RuleForm::kCaseExact, false},
    {"2.5.13.8", RuleUse::kEquality, RuleForm::kNumeric, false},
    {"2.5.13.10", RuleUse::kSubstrings, RuleForm::kNumeric, false},
    {"2.5.13.14", RuleUse::kEquality, RuleForm::kInteger, false},
    {"2.5.13.15", RuleUse::kOrdering, RuleForm::kInteger, false},
    {"2.5.13.16", RuleUse::kEquality, RuleForm::kBits, false},
    {"2.5.13.17", RuleUse::kEquality, RuleForm::kOctets, false},
    {"2.5.13.20", RuleUse::kEquality, RuleForm::kTelephone, false},
    {"2.5.13.21", RuleUse::kSubstrings, RuleForm::kTelephone, false},
    {"2.5.13.23", RuleUse::kEquality, RuleForm::kUniqueMember, false},
    {"2.5.13.27", RuleUse::kEquality, RuleForm::kTime, false},
    {"2.5.13.28", RuleUse::kOrdering, RuleForm::kTime, false},
    {"1.3.6.1.4.1.1466.109.114.1", RuleUse::kEquality, RuleForm::kCaseExact, true},
    {"1.3.6.1.4.1.1466.109.114.2", RuleUse::kEquality, RuleForm::kCaseIgnore, true},
};

constexpr int kKnownRuleCount = static_cast<int>(sizeof(kKnownMatchingRules) / sizeof(kKnownMatchingRules[0]));

const RuleRow* rule_row(int matching_rule) {
  // Index 0 ("none") and kFilterRuleUnknown (-1) both stop here, before the table is read with an
  // index that names no rule.
  if (matching_rule <= 0 || matching_rule >= kKnownRuleCount) return nullptr;
  const std::string_view oid = kKnownMatchingRules[matching_rule];
  for (const RuleRow& row : kRuleRows)
    if (oid == row.oid) return &row;
  return nullptr;
}

// Which fields a rule applies to, by the field's type: a rule alone tests
// exactly these attributes of the entry (RFC 4511 4.5.1.7.7).
bool rule_applies(const RuleRow& row, const schema::SchemaField& field, const schema::Schema& schema) {
  switch (row.form) {
    case RuleForm::kCaseIgnore:
    case RuleForm::kCaseExact:
    case RuleForm::kNumeric:
    case RuleForm::kTelephone:
      return field.type == schema::kTypeString;
    case RuleForm::kOctets:
      return field.type != schema::kTypeBinary;
    case RuleForm::kDn:
    case RuleForm::kUniqueMember:
      return field.type == schema::kTypeDn;
    case RuleForm::kInteger:
      // Boolean and time fields carry numbers as well, but the integer rules accept integer fields
      // only.
      return field.type == schema::kTypeInteger;
    case RuleForm::kTime:
      return field.type == schema::kTypeTime;
    case RuleForm::kOid:
      // objectClass holds descriptors, which the schema stores as text.
      return field.type == schema::kTypeOidString || schema.resolve_field(schema.objectclass_name()) == &field;
    case RuleForm::kBits:
      return field.type == schema::kTypeBitString;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // less than 0x80.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The prepared form of a string value under a rule named by an extensible
// match (RFC 4518), the same preparation the attribute's own rules use.
std::string prepared(RuleForm form, std::string_view text, schema::PrepPart part) {
  switch (form) {
    case RuleForm::kCaseExact:
      return schema::string_prep(text, schema::PrepKind::kCaseExact, part);
    case RuleForm::kNumeric:
      return schema::string_prep(text, schema::PrepKind::kNumeric, part);
    case RuleForm::kTelephone:
      return schema::string_prep(text, schema::PrepKind::kTelephone, part);
    default:
      return schema::string_prep(text, schema::PrepKind::kCaseIgnore, part);
  }
}

// A SubstringAssertion in its string form (RFC 4517 3.3.30): parts between
// "*", with "\2A" and "\5C" standing for a literal "*" and "\".
std::optional<schema::SubstringParts> substring_assertion(std::string_view text) {
  // Starts with one empty piece so that text before the first "*" has a place to go; n stars give
  // n + 1 pieces. "ab*c*" becomes "ab", "c" and "", which is initial "ab", any "c" and no final
  // part.
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*') {
      pieces.emplace_back();
    } else if (c == '\\') {
      // Two digits must follow the backslash, so a text ending in "\2" is malformed and rejected
      // before the substr below.
      if (i + 2 >= text.size()) return std::nullopt;
      const std::string code = foundation::lower_copy(text.substr(i + 1, 2));
      if (code == "2a") pieces.back().push_back('*');
      else if (code == "5c") pieces.back().push_back('\\');
      else return std::nullopt;
      i += 2;
    } else {
      pieces.back().push_back(c);
    }
  }
  if (pieces.size() < 2) return std::nullopt;  // no "*": not a substring assertion
  schema::SubstringParts parts;
  // An empty first or last piece means the pattern is open at that end, so that part stays unset.
  // A lone "*" sets no part at all, and substrings_hold then accepts any value.
  if (!pieces.front().empty()) parts.initial = pieces.front();
  if (!pieces.back().empty()) parts.final_part = pieces.back();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) return std::nullopt;  // "**"
    parts.any.push_back(pieces[i]);
  }
  return parts;
}

// Narrows a window from pos to end: the initial part moves pos, the final part moves end, and the
// middle parts must follow in order between them. For "abcabc" with initial "ab", any "ca" and
// final "bc", the window is 2 to 4 and "ca" is found at 2.
bool substrings_hold(std::string_view value, const schema::SubstringParts& parts) {
  std::size_t pos = 0;
  std::size_t end = value.size();
  if (parts.initial) {
    if (value.substr(0, parts.initial->size()) != *parts.initial) return false;
    pos = parts.initial->size();
  }
  if (parts.final_part) {
    // The length test keeps the final part from overlapping the initial one: "aba" does not
    // satisfy "ab*ba", as only one character is left for "ba". It also keeps the subtraction after
    // it from going below zero.
    if (parts.final_part->size() > end - pos || value.substr(end - parts.final_part->size()) != *parts.final_part)
      return false;
    end -= parts.final_part->size();
  }
  for (const std::string& any : parts.any) {
    // Taking the earliest occurrence leaves the most room for later parts, so no backtracking is
    // needed. The search sees only text before end, so a middle part cannot use characters of the
    // final one.
    const std::size_t at = value.substr(0, end).find(any, pos);
    if (at == std::string_view::npos) return false;
    pos = at + any.size();
  }
  return pos <= end;
}

// "dn#'0101'B" of a uniqueMember value: the DN's normal form and the bits.
std::pair<std::optional<std::string>, std::string> unique_member(std::string_view text) {
  std::string bits;
  const std::size_t hash = text.rfind("#'");
  // The shortest suffix, "#''B", has four characters; without the length test "#'B" would pass
  // with one quote serving as both opening and closing. "cn=a#'0101'B" splits into the DN "cn=a"
  // and the bits "'0101'B". Without a suffix the whole text is read as the DN and the bits stay
  // empty.
  if (hash != std::string_view::npos && text.size() >= hash + 4 && text.substr(text.size() - 2) == "'B") {
    bits = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  std::optional<std::string> dn = dn_normal_form(text);
  if (dn) *dn = dn_key(*dn);
  return {dn, bits};
}

// One value against the rule; the order rules are TRUE when the value sorts
// before the assertion (RFC 4517 4.1).
bool rule_value_matches(const RuleRow& row, std::string_view value, std::string_view assertion) {
  // A character outside ASCII on either side rules out a match before any preparation is done.
  if (row.ia5 && (!is_ascii(value) || !is_ascii(assertion))) return false;
  switch (row.form) {
    case RuleForm::kCaseIgnore:
    case RuleForm::kCaseExact:
    case RuleForm::kNumeric:
    case RuleForm::kTelephone: {
      if (row.use == RuleUse::kSubstrings) {
        // The assertion is split before it is prepared, so an escaped star is already literal
        // text. Each piece is then prepared for its position, because RFC 4518 treats spaces at
        // the edges of a substring according to where the piece stands.
        std::optional<schema::SubstringParts> parts = substring_assertion(assertion);
        if (!parts) return false;
        auto prep = [&](std::string& part, schema::PrepPart where) { part = prepared(row.form, part, where); };
        if (parts->initial) prep(*parts->initial, schema::PrepPart::kInitial);
        if (parts->final_part) prep(*parts->final_part, schema::PrepPart::kFinal);
        for (std::string& any : parts->any) prep(any, schema::PrepPart::kAny);
        return substrings_hold(prepared(row.form, value, schema::PrepPart::kWhole), *parts);
      }
      const std::string a = prepared(row.form, value, schema::PrepPart::kWhole);
      const std::string b = prepared(row.form, assertion, schema::PrepPart::kWhole);
      // Ordering is strict and works on the prepared forms: under case-ignoring order "Adam" sorts
      // before "bob" and matches, while a value equal to the assertion does not.
      return row.use == RuleUse::kOrdering ? a < b : a == b;
    }
    case RuleForm::kOctets:
      return value == assertion;
    case RuleForm::kBits:
      return value == assertion;
    case RuleForm::kOid:
      return foundation::equals_ignore_case(value, assertion);
    case RuleForm::kDn: {
      std::optional<std::string> a = dn_normal_form(value);
      std::optional<std::string> b = dn_normal_form(assertion);
      // Both sides must parse; otherwise two malformed texts would compare as two missing forms
      // and look equal.
      return a && b && dn_key(*a) == dn_key(*b);
    }
    case RuleForm::kUniqueMember: {
      auto a = unique_member(value);
      auto b = unique_member(assertion);
      // The bits must agree as well as the DN, so a value that carries bits does not match an
      // assertion without them.
      return a.first && b.first && *a.first == *b.first && a.second == b.second;
    }
    case RuleForm::kInteger: {
      std::optional<std::int64_t> a = schema::leading_number(value);
      std::optional<std::int64_t> b = schema::leading_number(assertion);
      if (!a || !b) return false;
      return row.use == RuleUse::kOrdering ? *a < *b : *a == *b;
    }
    case RuleForm::kTime: {
      std::optional<std::int64_t> a = schema::parse_time_value(value);
      std::optional<std::int64_t> b = schema::parse_time_value(assertion);
      if (!a || !b) return false;
      return row.use == RuleUse::kOrdering ? *a < *b : *a == *b;
    }
  }
  return false;
}

// One attribute's values under the node's test: its rule, or without one
// the field's own equality (with the object class chain).
bool node_matches_values(const FilterNode& node, const schema::SchemaField& field,
                         const std::vector<std::string>& values, const schema::Schema& schema, int hidden_level) {
  // This check has to come first, because neither rule_value_matches nor structure_derives_from
  // considers hidden or coded fields.
  if (!matchable(field, hidden_level)) return false;
  if (node.matching_rule == 0) {
    if (store_match_values(field, values, kFilterEquality, node.value, store::assertion_number(field, node.value),
                           hidden_level)) {
      return true;
    }
    if (schema.resolve_field(schema.objectclass_name()) != &field) return false;
    return std::any_of(values.begin(), values.end(), [&](const std::string& v) {
      return structure_derives_from(schema, v, node.value);
    });
  }
  const RuleRow* row = rule_row(node.matching_rule);
  if (row == nullptr || !rule_applies(*row, field, schema)) return false;
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return rule_value_matches(*row, v, node.value); });
}

// The attribute value assertions of a DN's RDNs ("cn=a+sn=b,ou=x": three).
std::vector<RdnParts> dn_assertions(std::string_view dn) {
  std::vector<RdnParts> out;
  for (std::string_view rdn : dn_split(dn)) {
    std::size_t start = 0;
    // The index runs one past the last character so the final assertion is emitted like the
    // others. In "cn=a+sn=b" the "+" at 4 emits "cn=a" and the end at 9 emits "sn=b".
    for (std::size_t i = 0; i <= rdn.size(); ++i) {
      // Steps over the escaped character, so the "+" in "cn=a\+b" does not split the value.
      if (i < rdn.size() && rdn[i] == '\\') {
        ++i;
        continue;
      }
      if (i < rdn.size() && rdn[i] != '+') continue;
      if (auto parts = rdn_parts(rdn.substr(start, i - start))) out.push_back(std::move(*parts));
      start = i + 1;
    }
  }
  return out;
}

// Tests the entry's attributes first and the assertions of its DN only if none of those matched.
// Both go through node_matches_values, so the same visibility and rule checks apply to DN parts.
bool extensible_matches(const FilterNode& node, const ParsedRecord& record, const schema::Schema& schema,
                        const FilterScope& scope) {
  if (!filter_rule_supported(node.matching_rule)) return false;
  if (node.attribute) {
    if (!node.field) return false;
    auto values = record_values(record, node.field->id.bytes(), scope.bins_root);
    if (values && node_matches_values(node, *node.field, *values, schema, scope.hidden_level)) return true;
  } else {
    // A rule alone: every attribute of the entry the rule applies to.
    std::vector<std::string_view> seen;
    for (const RecordAttribute& attribute : record.attributes) {
      // record_values already gathers every occurrence of a field id, so a repeated id would only
      // read and test the same values again.
      if (std::find(seen.begin(), seen.end(), attribute.field_id) != seen.end()) continue;
      seen.push_back(attribute.field_id);
      const schema::SchemaField* field = schema.field_by_id(schema::ItemId::from_bytes(attribute.field_id));
      if (field == nullptr) continue;
      auto values = record_values(record, attribute.field_id, scope.bins_root);
      if (values && node_matches_values(node, *field, *values, schema, scope.hidden_level)) return true;
    }
  }
  if (!node.dn_attributes) return false;
  for (const RdnParts& ava : dn_assertions(record.dn)) {
    const schema::SchemaField* field = schema.resolve_field(ava.type);
    // When the filter names an attribute, only DN parts of that same field count; for a rule
    // alone, any part whose type the schema knows is tried.
    if (field == nullptr || (node.attribute && field != node.field)) continue;
    if (node_matches_values(node, *field, {ava.value}, schema, scope.hidden_level)) return true;
  }
  return false;
}

}  // namespace

bool filter_rule_supported(int matching_rule) { return matching_rule == 0 || rule_row(matching_rule) != nullptr; }

// Walks the tree recursively and stops as soon as a result is settled, first child before second,
// which is what makes the order set by search_rearrange pay off.
bool filter_matches(const FilterNode& node, const ParsedRecord& record, const schema::Schema& schema,
                    const FilterScope& scope) {
  if (node.operation & kFilterNot) {
    return node.first && !filter_matches(*node.first, record, schema, scope);
  }
  if (node.operation & kFilterAnd) {
    if (!node.first || !filter_matches(*node.first, record, schema, scope)) return false;
    return !node.second || filter_matches(*node.second, record, schema, scope);
  }
  if (node.operation & kFilterOr) {
    if (node.first && filter_matches(*node.first, record, schema, scope)) return true;
    return node.second && filter_matches(*node.second, record, schema, scope);
  }
  // The dnAttributes flag alone is enough to come here, since the plain path below never looks at
  // the parts of the entry's DN.
  if ((node.operation & (kFilterExtensibleRule | kFilterExtensibleRuleAttribute)) || node.dn_attributes) {
    return extensible_matches(node, record, schema, scope);
  }
  if (!node.attribute) return false;
  if (!node.field) {
    return equals_ignore_case(*node.attribute, "dn") && (node.operation & kFilterEquality) &&
           node.value == record.dn;
  }
  const schema::SchemaField& field = *node.field;
  // Has to come before the presence test, which never reaches store_match_values and would
  // otherwise reveal that a hidden attribute exists.
  if (scope.hidden_level < kSeesAllHidden && field.hidden() > scope.hidden_level) return false;
  auto values = record_values(record, field.id.bytes(), scope.bins_root);
  if (node.operation & kFilterPresent) return values.has_value();
  if (!values) return false;
  const schema::SubstringParts* parts = node.parts ? &*node.parts : nullptr;
  if (store_match_values(field, *values, node.operation, node.value, node.number, scope.hidden_level, parts)) {
    return true;
  }
  // objectClass equality considers the superclass chain (RFC 4512 2.4.1).
  if (node.object_class && node.operation == kFilterEquality && matchable(field, scope.hidden_level)) {
    return std::any_of(values->begin(), values->end(),
                       [&](const std::string& v) { return structure_derives_from(schema, v, node.value); });
  }
  return false;
}

}  // namespace kestrune::store
