// Adapter from the schema to the record layer; see bin_schema_catalog.h.
#include "store/bin_schema_catalog.h"

namespace kestrune::store {

namespace {

FieldRef reference_of(const schema::SchemaField& field) {
  return FieldRef{std::string(field.id.bytes()), field.name, field.type == schema::kTypeBinary};
}

}  // namespace

std::optional<FieldRef> SchemaFieldCatalog::field_for_name(std::string_view name) const {
  const schema::SchemaField* field = schema_.field_by_name(name, true);
  if (!field) return std::nullopt;
  return reference_of(*field);
}

std::optional<FieldRef> SchemaFieldCatalog::field_for_id(std::string_view id) const {
  schema::ItemId item;
  if (!item.assign(id)) return std::nullopt;
  const schema::SchemaField* field = schema_.field_by_id(item);
  if (!field) return std::nullopt;
  return reference_of(*field);
}

}  // namespace kestrune::store
