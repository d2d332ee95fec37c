// Server-side sort: key resolution, comparator and the list-view position
// by value; see sort_control.h.
#include "ldap/service/sort_control.h"

#include <algorithm>

#include "foundation/strings.h"
#include "ldap/service/search_attributes.h"
#include "schema/matching_rules.h"
#include "store/filter.h"

namespace kestrune::ldap {

namespace {

// Must name the same syntaxes that ldap_sort_compare_values orders. One that compares equal to
// everything would make the position search stop at the first entry with a value.
bool ordered_syntax(std::uint8_t type) {
  return type == schema::kTypeString || type == schema::kTypeBitString || type == schema::kTypeDn ||
         type == schema::kTypeInteger || type == schema::kTypeBool || type == schema::kTypeTime;
}

// Times and booleans that do not parse fall through to the leading number, and text without one
// counts as 0. Malformed values thus still get a fixed place in the order.
std::int64_t number_of(const schema::SchemaField& field, std::string_view text) {
  if (field.type == schema::kTypeTime) {
    if (auto seconds = schema::parse_time_value(text)) return *seconds;
  }
  if (field.type == schema::kTypeBool) {
    if (foundation::equals_ignore_case(text, "TRUE")) return 1;
    if (foundation::equals_ignore_case(text, "FALSE")) return 0;
  }
  return schema::leading_number(text).value_or(0);
}

int sign(std::int64_t difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

}  // namespace

// Accepts null, so an unresolved key can be passed straight in. From kSeesAllHidden upwards the
// field's own level no longer matters.
bool ldap_sortable_field(const schema::SchemaField* field, int hidden_level) {
  if (field == nullptr || field->coded()) return false;
  return hidden_level >= store::kSeesAllHidden || field->hidden() <= hidden_level;
}

// Keeps going after a bad key so that every key ends up either usable or null; the sorting
// functions rely on null to skip it.
int ldap_resolve_sort_keys(std::vector<SortKey>& keys, const schema::Schema* schema, int hidden_level) {
  int result = kSortSuccess;
  for (SortKey& key : keys) {
    key.field = ldap_resolve_attribute(schema, key.attribute);
    if (!ldap_sortable_field(key.field, hidden_level)) key.field = nullptr;
    if (key.field == nullptr) result = kSortNoSuchAttribute;
  }
  return result;
}

int ldap_sort_compare_values(const schema::SchemaField& field, std::string_view a, std::string_view b) {
  switch (field.type) {
    case schema::kTypeString:
    case schema::kTypeBitString:
    case schema::kTypeDn:
      return sign(foundation::compare_ignore_case(a, b));
    case schema::kTypeInteger:
    case schema::kTypeBool:
    case schema::kTypeTime: {
      std::int64_t x = number_of(field, a);
      std::int64_t y = number_of(field, b);
      // Compared rather than subtracted, because the difference of two large numbers of opposite
      // sign could overflow.
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    default:
      return 0;
  }
}

SortValues ldap_sort_values(std::string_view dn, const store::Entry* entry, const std::vector<SortKey>& keys,
                            const schema::Schema* schema, int hidden_level) {
  SortValues out;
  out.dn = std::string(dn);
  // Sized before the null check, since ldap_sort_compare indexes this list by key even for an
  // entry that is gone.
  out.keys.resize(keys.size());
  if (entry == nullptr) return out;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const schema::SchemaField* field = keys[k].field;
    // Checked again for each entry because the caller's hidden level can differ from one entry to
    // the next.
    if (!ldap_sortable_field(field, hidden_level)) continue;
    for (const store::EntryAttribute& attribute : entry->attributes) {
      // Names are resolved through the schema, so an attribute stored under an alias still matches
      // its field. Without a schema no key gets a value.
      if (!schema || schema->resolve_field(attribute.name) != field) continue;
      for (const std::string& value : ldap_attribute_values(attribute, field)) {
        std::optional<std::string>& least = out.keys[k];
        // RFC 2891: a multi-valued key sorts by its least value.
        if (!least || ldap_sort_compare_values(*field, value, *least) < 0) least = value;
      }
      break;
    }
  }
  return out;
}

int ldap_sort_compare(const SortValues& a, const SortValues& b, const std::vector<SortKey>& keys) {
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const SortKey& key = keys[k];
    if (key.field == nullptr) continue;
    const auto& x = a.keys[k];
    const auto& y = b.keys[k];
    int outcome = 0;
    if (x && y) {
      outcome = ldap_sort_compare_values(*key.field, *x, *y);
    } else if (x) {
      outcome = -1;
    } else if (y) {
      outcome = 1;
    }
    // The negation also covers missing values, so a reversed key lists entries without a value
    // first.
    if (key.reverse) outcome = -outcome;
    if (outcome != 0) return outcome;
  }
  // The DN is compared in plain ascending order whatever the reverse flags say. std::sort does not
  // keep equal elements in place, so without this the order of ties would be arbitrary.
  return sign(a.dn.compare(b.dn));
}

std::vector<std::size_t> ldap_sort_order(const std::vector<SortItem>& items, const std::vector<SortKey>& keys,
                                         const schema::Schema* schema) {
  std::vector<SortValues> rows;
  rows.reserve(items.size());
  for (const SortItem& item : items) rows.push_back(ldap_sort_values(item.dn, item.entry, keys, schema, item.hidden_level));
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes instead of the rows, so the value strings stay where they are and the result
  // refers directly to `items`.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return ldap_sort_compare(rows[a], rows[b], keys) < 0; });
  return order;
}

std::size_t ldap_greater_or_equal_position(const std::vector<SortItem>& sorted, const SortKey& key,
                                           std::string_view assertion, const schema::Schema* schema) {
  if (key.field == nullptr || !ordered_syntax(key.field->type)) return sorted.size();
  // The position depends on this one key, so the values are collected for it alone, under each
  // entry's own hidden level.
  const std::vector<SortKey> one{key};
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].entry == nullptr) continue;
    SortValues values = ldap_sort_values(sorted[i].dn, sorted[i].entry, one, schema, sorted[i].hidden_level);
    // Entries without a value are passed over wherever they stand, which matters for a reversed
    // key, where they come first.
    if (!values.keys[0]) continue;
    int order = ldap_sort_compare_values(*key.field, *values.keys[0], assertion);
    // In the list's own order: a reversed key lists the greatest first, so
    // its target is the first value at or below the assertion.
    if (key.reverse) order = -order;
    // With a reversed integer key, the values 9, 7, 4 and the assertion 8, the 9 gives 1, negated
    // to -1, and is passed; the 7 gives -1, negated to 1, so index 1 is returned.
    if (order >= 0) return i;
  }
  return sorted.size();
}

}  // namespace kestrune::ldap
