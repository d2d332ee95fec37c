// Operational attributes computed on read; see computed_attributes.h.
#include "store/computed_attributes.h"

#include <algorithm>

#include "foundation/strings.h"
#include "schema/subschema.h"
#include "store/dn.h"
#include "store/filter.h"

namespace kestrune::store {

namespace {

// Removes every stored value of the name, whatever its letter case, before appending the computed
// one, so a client sees a single value. A schema that does not resolve the name leaves the entry
// untouched, stored values included.
void set_computed(const schema::Schema& schema, Entry& entry, const char* name, std::string_view value) {
  if (!schema.resolve_field(name)) return;
  std::erase_if(entry.attributes,
                [&](const EntryAttribute& a) { return foundation::equals_ignore_case(a.name, name); });
  db_entry_add_text(entry, kTagStored, name, value);
}

}  // namespace

std::string structural_object_class(const schema::Schema& schema, const Entry& entry) {
  const EntryAttribute* classes = nullptr;
  for (const EntryAttribute& attribute : entry.attributes)
    if (foundation::equals_ignore_case(attribute.name, schema.objectclass_name())) classes = &attribute;
  if (classes == nullptr) return std::string();
  std::string best;
  for (const EntryValue& value : classes->values) {
    const std::string_view name = value.text();
    if (!schema.structure_by_name(name) && !schema.map_by_name(name)) continue;
    // Both directions are tested because two names that derive from each other would otherwise
    // displace one another at each step; here the first one stays. A class unrelated to the one
    // kept does not replace it either, so the value order decides between separate branches.
    if (best.empty() || (structure_derives_from(schema, name, best) && !structure_derives_from(schema, best, name)))
      best = std::string(name);
  }
  return best;
}

void add_computed_attributes(const schema::Schema& schema, Entry& entry, bool has_children) {
  if (!entry.dn || dn_is_under(*entry.dn, "dc=RootDSE", true)) return;
  set_computed(schema, entry, "entryDN", *entry.dn);
  set_computed(schema, entry, "subschemaSubentry", schema::kSubschemaDn);
  set_computed(schema, entry, "hasSubordinates", has_children ? "TRUE" : "FALSE");
  // Computed after the earlier attributes are set and returned as a copy, so the last set_computed
  // may rearrange the attributes freely.
  const std::string structural = structural_object_class(schema, entry);
  if (!structural.empty()) set_computed(schema, entry, "structuralObjectClass", structural);
}

}  // namespace kestrune::store
