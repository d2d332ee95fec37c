// Operational attributes worked out when an entry is read for a client, not
// stored: its own DN (entryDN), where its schema is published
// (subschemaSubentry), whether it has children (hasSubordinates) and its
// structural object class (structuralObjectClass), as clients that
// discover a directory ask for them with "+".
//
// The one idea: these follow from the DN, the tree and the object classes,
// which renames and adds below change without touching the entry, so they
// are computed on every read and never written to a record.
#pragma once

#include "schema/schema.h"
#include "store/entry.h"

namespace kestrune::store {

// Appends the computed attributes (kTagStored) to an entry read from the
// store, replacing stored values of the same names. The entries describing
// the server (under dc=RootDSE) are left as they are.
void add_computed_attributes(const schema::Schema& schema, Entry& entry, bool has_children);

// The most specific of the entry's object classes: walking them in value
// order, a class replaces the one kept so far when it derives from it, so
// top, person, organizationalPerson, inetOrgPerson, posixAccount gives
// inetOrgPerson. Empty when none is known.
std::string structural_object_class(const schema::Schema& schema, const Entry& entry);

}  // namespace kestrune::store
