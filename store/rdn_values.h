// The naming values of an entry: every AVA of its RDN is also one of its
// attribute values (RFC 4512 2.3), whatever the client sent.
//
// The one idea: the DN and the attributes never disagree. An add gets the
// missing naming values put in, a rename swaps them, and a change that
// would leave one out is refused before anything is stored.
#pragma once

#include <optional>
#include <vector>

#include "schema/schema.h"
#include "store/dn.h"
#include "store/entry.h"

namespace kestrune::store {

// True when the entry holds the AVA's value under the AVA's attribute (by
// field, maps included), compared with the field's equality rule.
bool entry_holds_value(const schema::Schema& schema, const Entry& entry, const Ava& ava);

// Adds the value of every AVA the entry does not hold yet.
void entry_add_rdn_values(const schema::Schema& schema, Entry& entry, const std::vector<Ava>& avas);

// Removes the values of `old_avas` that are not among `kept` (a rename that
// deletes the old RDN); an attribute left without values goes.
void entry_remove_rdn_values(const schema::Schema& schema, Entry& entry, const std::vector<Ava>& old_avas,
                             const std::vector<Ava>& kept);

// The first AVA of the entry's own RDN whose value the entry lacks.
std::optional<Ava> entry_missing_rdn_value(const schema::Schema& schema, const Entry& entry);

}  // namespace kestrune::store
