// Naming values kept in step with the RDN; see rdn_values.h.
#include "store/rdn_values.h"

#include <algorithm>

#include "foundation/strings.h"
#include "store/filter.h"

namespace kestrune::store {

namespace {

const schema::SchemaField* field_of(const schema::Schema& schema, std::string_view name) {
  return schema.resolve_field(name);
}

// The names are compared as text first, so a type the schema does not know still matches itself.
// Two different unknown names resolve to null and must not count as the same field.
bool same_attribute(const schema::Schema& schema, std::string_view a, std::string_view b) {
  if (foundation::equals_ignore_case(a, b)) return true;
  const schema::SchemaField* fa = field_of(schema, a);
  return fa != nullptr && fa == field_of(schema, b);
}

// Both sides go through the field's equality form, so they are compared by its rule and not byte
// by byte. Without a field, only case is ignored.
bool same_value(const schema::SchemaField* field, std::string_view a, std::string_view b) {
  if (field == nullptr) return foundation::equals_ignore_case(a, b);
  return filter_equality_text(*field, a) == filter_equality_text(*field, b);
}

// The pointer leads into `entry.attributes` and is good only until that vector grows or shrinks.
EntryAttribute* attribute_of(const schema::Schema& schema, Entry& entry, std::string_view type) {
  for (EntryAttribute& attribute : entry.attributes)
    if (same_attribute(schema, attribute.name, type)) return &attribute;
  return nullptr;
}

}  // namespace

bool entry_holds_value(const schema::Schema& schema, const Entry& entry, const Ava& ava) {
  const schema::SchemaField* field = field_of(schema, ava.type);
  for (const EntryAttribute& attribute : entry.attributes) {
    if (!same_attribute(schema, attribute.name, ava.type)) continue;
    for (const EntryValue& value : attribute.values)
      if (same_value(field, value.text(), ava.value)) return true;
  }
  return false;
}

void entry_add_rdn_values(const schema::Schema& schema, Entry& entry, const std::vector<Ava>& avas) {
  for (const Ava& ava : avas) {
    // Checked anew for each AVA, after the earlier ones were added, so a value listed twice in
    // `avas` goes in once.
    if (entry_holds_value(schema, entry, ava)) continue;
    // The attribute is found by field, so the value joins one stored under another name of the
    // same field instead of starting a second attribute.
    if (EntryAttribute* attribute = attribute_of(schema, entry, ava.type)) {
      EntryValue value;
      value.bytes = ava.value;
      value.bytes.push_back('\0');
      attribute->values.push_back(std::move(value));
    } else {
      db_entry_add_text(entry, kTagAdd, ava.type, ava.value);
    }
  }
}

void entry_remove_rdn_values(const schema::Schema& schema, Entry& entry, const std::vector<Ava>& old_avas,
                             const std::vector<Ava>& kept) {
  for (const Ava& old : old_avas) {
    const schema::SchemaField* field = field_of(schema, old.type);
    // An old value stays only when attribute and value both match a kept AVA. For a type unknown
    // to the schema, going from "x=Ann" to "X=ann" removes nothing.
    const bool stays = std::any_of(kept.begin(), kept.end(), [&](const Ava& k) {
      return same_attribute(schema, k.type, old.type) && same_value(field, k.value, old.value);
    });
    if (stays) continue;
    for (std::size_t i = 0; i < entry.attributes.size(); ++i) {
      EntryAttribute& attribute = entry.attributes[i];
      if (!same_attribute(schema, attribute.name, old.type)) continue;
      std::erase_if(attribute.values, [&](const EntryValue& v) { return same_value(field, v.text(), old.value); });
      // The erase leaves `attribute` dangling and shifts the later indexes; the break below ends
      // the loop before either is used again.
      if (attribute.values.empty()) entry.attributes.erase(entry.attributes.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

std::optional<Ava> entry_missing_rdn_value(const schema::Schema& schema, const Entry& entry) {
  // An entry without a DN, or with an RDN that does not parse, gives the same empty answer as one
  // that lacks nothing.
  if (!entry.dn) return std::nullopt;
  auto avas = rdn_avas(dn_first_rdn(*entry.dn));
  if (!avas) return std::nullopt;
  for (const Ava& ava : *avas)
    if (!entry_holds_value(schema, entry, ava)) return ava;
  return std::nullopt;
}

}  // namespace kestrune::store
