// Entry validation: before the bank stores an entry (add, modify, rename,
// import) it is checked against the structures its object class values name,
// its password values are coded and its operational attributes written.
// This sits in the store, beside `Entry`, because the schema library links
// below the store; the per-value rules it applies are schema's
// (schema/entry_validation.h).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result.h"
#include "schema/schema.h"
#include "store/entry.h"
#include "store/operational_attributes.h"

namespace kestrune::store {

// Validates `entry` and returns an LDAP result code of validation (0, 1, 16,
// 17, 18, 19 or 21; schema/entry_validation.h), with its one-line message
// on failure. The entry is changed on the way: the object class attribute
// moves to the front and the alias attribute after it, password values are
// coded, operational attributes are written and every attribute's state is
// set. Attribute order is part of the data checksum, so this order is fixed.
// With `previous_expiry`, an entry in a dynamic subtree reports the expiry
// registered before this store (0 when none).
//
// `schema` must outlive the call; it is only read.
foundation::Result validate(const schema::Schema& schema, Entry& entry, const OperationContext& context,
                            std::int64_t* previous_expiry = nullptr);

// Check values of one attribute against `field`: the value count, then each
// value (coded in place). Success, 19, 21 or 1 with the message.
foundation::Result check_attribute_values(const schema::SchemaField& field, EntryAttribute& attribute);

}  // namespace kestrune::store
