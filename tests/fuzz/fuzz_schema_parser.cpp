// Fuzz target for the schema definition language: any bytes given as a
// definition file must load without crashing, hanging or leaving a field
// or structure the lookups cannot find again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "schema/schema.h"
#include "schema/schema_parser.h"

using namespace kestrune::schema;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Schema schema;
  // A folder that does not exist: no index files, and every include fails,
  // so the input alone decides what is defined.
  schema.load("/nonexistent/kestrune-fuzz-schema", "schema.dat");
  SchemaParser parser(schema);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int result = parser.read_text(text, "fuzz.dat");
  if (result < -1) std::abort();
  for (SchemaField* field : schema.fields()) {
    if (field->id.empty() || schema.field_by_id(field->id) == nullptr) std::abort();
    if (schema.field_by_name(field->name) == nullptr) std::abort();
    (void)field_printout(*field);
  }
  for (const auto& structure : schema.structures()) {
    if (schema.structure_by_name(structure->name) == nullptr) std::abort();
    for (const auto* list : {&structure->system, &structure->required, &structure->allowed})
      for (SchemaField* member : *list)
        if (schema.field_by_id(member->id) == nullptr) std::abort();
  }
  for (const auto& map : schema.maps())
    if (map->field == nullptr && map->structure == nullptr) std::abort();
  return 0;
}
