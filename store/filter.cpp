// Filter preparation and evaluation on stored records; see filter.h.
#include "store/filter.h"


#include "foundation/log.h"
#include "foundation/strings.h"
#include "schema/matching_rules.h"

namespace kestrune::store {

using foundation::equals_ignore_case;

std::unique_ptr<FilterNode> filter_test(int operation, std::string attribute, std::string value) {
  auto node = std::make_unique<FilterNode>();
  node->operation = operation;
  node->attribute = std::move(attribute);
  node->value = std::move(value);
  return node;
}

std::unique_ptr<FilterNode> filter_join(int operation, std::unique_ptr<FilterNode> first,
                                        std::unique_ptr<FilterNode> second) {
  auto node = std::make_unique<FilterNode>();
  node->operation = operation;
  node->first = std::move(first);
  node->second = std::move(second);
  return node;
}

std::unique_ptr<FilterNode> filter_not(std::unique_ptr<FilterNode> child) {
  auto node = std::make_unique<FilterNode>();
  node->operation = kFilterNot;
  node->first = std::move(child);
  return node;
}

namespace {

bool has_value(const FilterNode& node) { return (node.operation & kFilterPresent) == 0 && !node.value.empty(); }
bool is_wildcard(const FilterNode& node) { return (node.operation & kFilterSubstring) == kFilterSubstring; }

std::int64_t number_of(const schema::SchemaField& field, std::string_view text) {
  return schema::assertion_number(field, text).value_or(0);
}

bool numeric(const schema::SchemaField& field) {
  return field.type == schema::kTypeInteger || field.type == schema::kTypeBool || field.type == schema::kTypeTime;
}

void prepare_test(FilterNode& node, schema::Schema& schema) {
  node.prepared = true;
  if (!node.attribute) return;
  schema::SchemaField* field = schema.resolve_field(*node.attribute);
  if (!field) {
    if (!equals_ignore_case(*node.attribute, "dn")) {
      foundation::log_error("Failed to locate 'SCHEMA_VAR' in search_rearrange - {%s}", node.attribute->c_str());
    }
    return;
  }
  node.field = field;
  field->usage_count.fetch_add(1);
  if (numeric(*field)) node.number = number_of(*field, node.value);
}

}  // namespace

std::int64_t assertion_number(const schema::SchemaField& field, std::string_view text) {
  return number_of(field, text);
}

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
    if (!node.first) {
      swap = true;
    } else if (node.second) {
      const FilterNode& a = *node.first;
      const FilterNode& b = *node.second;
      if (a.is_logical() && !b.is_logical()) {
        swap = true;
      } else if (!a.is_logical() && !b.is_logical()) {
        if (node.operation & kFilterOr) {
          swap = has_value(a) && (!has_value(b) || (is_wildcard(b) && !is_wildcard(a)));
        } else {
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
    if (!out) out.emplace();
    for (const RecordValue& value : attribute.values) {
      auto bytes = read_record_value(value, bins_root);
      if (!bytes) continue;
      if (!value.binary && !bytes->empty() && bytes->back() == '\0') bytes->pop_back();
      out->push_back(std::move(*bytes));
    }
  }
  return out;
}

bool store_match_values(const schema::SchemaField& field, const std::vector<std::string>& values, int test,
                        std::string_view assertion, std::int64_t number, int hidden_level) {
  schema::Assertion question;
  question.test = static_cast<std::uint32_t>(test) &
                  (schema::kTestSubstring | schema::kTestGreaterOrEqual | schema::kTestLessOrEqual |
                   schema::kTestApproximate);
  question.text = std::string(assertion);
  // Left unset, the number comes from the text, and a text with no number
  // in it matches nothing; `number` only saves the parse.
  if (numeric(field) && schema::assertion_number(field, assertion)) question.number = number;
  std::vector<std::string_view> views(values.begin(), values.end());
  return schema::match(field, views, question, schema::MatchCaller::outside(hidden_level));
}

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
  // A rule without an attribute names no values to test; matching every
  // record would answer (:rule:=x) with the whole subtree.
  if (!node.attribute) return false;
  if (!node.field) {
    return equals_ignore_case(*node.attribute, "dn") && (node.operation & kFilterEquality) &&
           node.value == record.dn;
  }
  const schema::SchemaField& field = *node.field;
  if (scope.hidden_level < kSeesAllHidden && field.hidden() > scope.hidden_level) return false;
  auto values = record_values(record, field.id.bytes(), scope.bins_root);
  if (node.operation & kFilterPresent) return values.has_value();
  if (!values) return false;
  int test = node.operation;
  if (test & kFilterExtensibleRuleAttribute) test = kFilterEquality;
  return store_match_values(field, *values, test, node.value, node.number, scope.hidden_level);
}

}  // namespace kestrune::store
