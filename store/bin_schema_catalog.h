// The schema as the bins see it: attribute names resolve to field ids when a
// record is built, and field ids back to names when it is read. Fields an
// entry names but no definition does are created as string fields, because a
// stored record can only name attributes by a field id.
#pragma once

#include "schema/schema.h"
#include "store/bin_record.h"

namespace kestrune::store {

class SchemaFieldCatalog : public FieldCatalog {
 public:
  // `schema` must outlive the catalog.
  explicit SchemaFieldCatalog(schema::Schema& schema) : schema_(schema) {}

  std::optional<FieldRef> field_for_name(std::string_view name) const override;
  std::optional<FieldRef> field_for_id(std::string_view id) const override;

 private:
  schema::Schema& schema_;
};

}  // namespace kestrune::store
