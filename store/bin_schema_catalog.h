// The schema as the bins see it: attribute names resolve to field ids when a
// record is built, and field ids back to names when it is read. Fields an
// entry names but no definition does are created as string fields, because a
// stored record can only name attributes by a field id.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "schema/schema.h"
#include "store/bin_record.h"

namespace kestrune::store {

class SchemaFieldCatalog : public FieldCatalog {
 public:
  // `schema` must outlive the catalog.
  explicit SchemaFieldCatalog(schema::Schema& schema);

  std::optional<FieldRef> field_for_name(std::string_view name) const override;
  std::optional<FieldRef> field_for_id(std::string_view id) const override;

 private:
  schema::Schema& schema_;
  // Every attribute of every record read asks for its field by id, which the
  // schema answers by walking all its fields. A field keeps its id and its
  // place for the schema's life (fields are only ever added), so the id is
  // looked up once; name and type are still read from the field each time.
  mutable std::shared_mutex by_id_guard_;
  mutable std::unordered_map<std::string, const schema::SchemaField*> by_id_;
  // Each thread also keeps the ids it has seen, so that reading records on
  // many threads does not make them all take the one shared lock per
  // attribute. Its copy belongs to the catalog of this serial number
  // (a catalog made later at the same address has another).
  const std::uint64_t serial_;
};

}  // namespace kestrune::store
