// Entry validation against the schema; see entry_validation.h.
#include "store/entry_validation.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "foundation/strings.h"
#include "schema/entry_validation.h"

namespace kestrune::store {

namespace {

using foundation::equals_ignore_case;
using schema::SchemaField;
using schema::SchemaStructure;

// Step 1: object class attributes to the front, the alias attribute after
// the classes counted so far. Positions are planned on an index list first,
// so moving an attribute forward never makes the walk skip or revisit one.
std::vector<std::string> arrange_attributes(const schema::Schema& schema, Entry& entry) {
  std::vector<std::string> class_names;
  std::vector<size_t> order;
  for (size_t i = 0; i < entry.attributes.size(); ++i) order.push_back(i);
  auto move_to = [&](size_t original, size_t position) {
    for (size_t k = 0; k < order.size(); ++k)
      if (order[k] == original) {
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    if (position > order.size()) position = order.size();
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(position), original);
  };
  for (size_t i = 0; i < entry.attributes.size(); ++i) {
    EntryAttribute& attribute = entry.attributes[i];
    attribute.state = kStateUnchecked;
    if (equals_ignore_case(attribute.name, schema.objectclass_name())) {
      attribute.state = kStateObjectClass;
      move_to(i, 0);
      for (const EntryValue& value : attribute.values) class_names.emplace_back(value.text());
    } else if (equals_ignore_case(attribute.name, schema.alias_name())) {
      attribute.state = kStateAlias;
      move_to(i, class_names.size());
    }
  }
  std::vector<EntryAttribute> arranged;
  arranged.reserve(order.size());
  for (size_t index : order) arranged.push_back(std::move(entry.attributes[index]));
  entry.attributes = std::move(arranged);
  return class_names;
}

// The attribute for a required member: by the field's name, or by a name
// that is a map to the field.
EntryAttribute* find_member_attribute(const schema::Schema& schema, Entry& entry, const SchemaField& field) {
  if (EntryAttribute* direct = entry_find_attribute(entry, field.name)) return direct;
  for (EntryAttribute& attribute : entry.attributes) {
    const schema::SchemaMap* map = schema.map_by_name(attribute.name);
    if (map != nullptr && map->field == &field) return &attribute;
  }
  return nullptr;
}

std::int64_t current_time(const OperationContext& context) {
  return context.now ? *context.now : static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

foundation::Result check_attribute_values(const SchemaField& field, EntryAttribute& attribute) {
  foundation::Result result = schema::check_value_count(field, attribute.values.size());
  for (EntryValue& value : attribute.values) {
    if (!result.ok()) break;
    result = schema::check_value(field, value.bytes);
  }
  return result;
}

foundation::Result validate(const schema::Schema& schema, Entry& entry, const OperationContext& context,
                            std::int64_t* previous_expiry) {
  if (previous_expiry) *previous_expiry = 0;
  const std::vector<std::string> class_names = arrange_attributes(schema, entry);
  if (class_names.empty()) return {schema::kNoObjectClass, "ObjectClass field missing"};

  const std::vector<SchemaStructure*> structures = schema.structures_of_names(class_names);
  if (structures.size() != class_names.size()) {
    int unknown = 0;
    std::string first_unknown;
    for (const std::string& name : class_names)
      if (schema.structure_by_name(name) == nullptr && unknown++ == 0) first_unknown = name;
    return {schema::kUnknownObjectClass, std::to_string(unknown) + " Unknown ObjectClasses (" + first_unknown + ")"};
  }

  const std::int64_t now = current_time(context);
  // Structures usually share their system members (every class inherits
  // them); each operational attribute is written once, or a second pass
  // would register the expiry again and report the one just registered.
  std::vector<const SchemaField*> maintained;
  for (const SchemaStructure* structure : structures) {
    for (const SchemaField* field : structure->system) {
      // A system value that fails its check keeps state 0 and is judged
      // again below as an ordinary attribute, where it is refused unless a
      // structure allows it.
      if (EntryAttribute* attribute = entry_find_attribute(entry, field->name)) {
        if (check_attribute_values(*field, *attribute).ok()) attribute->state = kStateAllowed;
      }
      if (std::find(maintained.begin(), maintained.end(), field) != maintained.end()) continue;
      maintained.push_back(field);
      maintain_operational_attribute(field->name, entry, context, now, previous_expiry);
    }
    for (const SchemaField* field : structure->required) {
      EntryAttribute* attribute = find_member_attribute(schema, entry, *field);
      if (attribute == nullptr) return {schema::kMissingRequired, "Missing Required Field: " + field->name};
      foundation::Result checked = check_attribute_values(*field, *attribute);
      if (!checked.ok()) return checked;
      attribute->state = kStateRequired;
    }
  }

  for (size_t i = 1; i < entry.attributes.size(); ++i) {
    EntryAttribute& attribute = entry.attributes[i];
    if (attribute.state != kStateUnchecked || equals_ignore_case(attribute.name, schema.objectclass_name())) continue;
    const schema::SchemaMap* map = schema.map_by_name(attribute.name);
    const SchemaField* map_field = map != nullptr ? map->field : nullptr;
    const SchemaField* checked_as = nullptr;
    for (const SchemaStructure* structure : structures) {
      for (const SchemaField* member : structure->allowed) {
        if (foundation::wildcard_match_ignore_case(attribute.name, member->name)) {
          checked_as = map_field != nullptr ? map_field : member;
        } else if (map_field != nullptr && foundation::wildcard_match_ignore_case(map_field->name, member->name)) {
          checked_as = map_field;
        }
        if (checked_as != nullptr) break;
      }
      if (checked_as != nullptr) break;
    }
    if (checked_as == nullptr) {
      // A name the schema does not know at all is another fault than a
      // known one the classes leave out (RFC 4511 appendix A).
      if (map_field == nullptr && schema.resolve_field(attribute.name) == nullptr) {
        return {schema::kUnknownAttribute, "Unknown attribute: " + attribute.name};
      }
      return {schema::kAttributeNotAllowed, "Field not allowed: " + attribute.name};
    }
    foundation::Result checked = check_attribute_values(*checked_as, attribute);
    if (!checked.ok()) return checked;
    attribute.state = kStateAllowed;
  }
  return {};
}

}  // namespace kestrune::store
