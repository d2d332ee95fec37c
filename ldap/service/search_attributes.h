// Attribute selection of a search (RFC 4511 4.5.1.8, RFC 3673) and the
// SearchResultEntry body built from a stored entry.
//
// The one idea: the request's names are resolved once per search, but what
// an entry shows is decided per entry, by the hidden level its own rights
// give the caller. A name the entry lacks is left out, never sent as an
// empty value: clients take an empty value for a real one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/protocol/ber.h"
#include "schema/schema.h"
#include "store/entry.h"
#include "store/filter.h"

namespace kestrune::ldap {

// One requested name that designates a schema field.
struct RequestedAttribute {
  std::string name;  // as the client wrote it, options included: the type sent back
  const schema::SchemaField* field = nullptr;
  bool via_alias = false;
};

struct AttributeSelection {
  std::vector<RequestedAttribute> named;  // in request order, each field once
  bool all_user = false;         // "*", or no names at all
  bool all_operational = false;  // "+"
  bool wants_entry_ttl = false;  // "entryTtl" named: dynamic entries are refreshed first
  // Names the schema does not know, as written: only the RootDSE, which
  // may be served before any schema is loaded, matches them by name.
  std::vector<std::string> unresolved;
};

// The field an attribute type names: its name, an alias, or its numeric
// OID (RFC 4512 2.5, "2.5.4.3" for cn). Null when none.
const schema::SchemaField* ldap_resolve_attribute(const schema::Schema* schema, std::string_view type);

// Rewrites the attribute types of a filter tree given as numeric OIDs to
// their fields' names, so that the store's name-based preparation finds them.
void ldap_resolve_filter_oids(store::FilterNode& node, const schema::Schema* schema);

// Attributes the server maintains itself: returned only when named or with
// "+" (RFC 4512 3.4), so "*" and an empty list give the user attributes.
bool ldap_is_operational_attribute(std::string_view name);

// Resolves the attribute list of a request. "1.1" alone (or with nothing
// else that resolves) selects nothing; an attribute description with an
// option other than ";binary" names no stored value and is left out.
// `hidden_level` is the base's, used for the log lines only; `identity`
// prefixes them. `schema` may be null (nothing named resolves then).
AttributeSelection ldap_select_attributes(const std::vector<std::string>& names, const schema::Schema* schema,
                                          int hidden_level, std::string_view identity);

struct EntryBodyOptions {
  int hidden_level = 0;  // the caller's on this entry; 20 or more sees every field
  bool types_only = false;
  std::int64_t now = 0;  // seconds; entryTtl is shown as the lifetime left
  // The RootDSE shows everything it holds for "*", "+" or no names.
  bool root_dse = false;
};

// objectName (the empty DN for the RootDSE) and the PartialAttributeList.
BerBuffer ldap_build_entry_body(std::string_view dn, const store::Entry& entry, const AttributeSelection& selection,
                                const schema::Schema* schema, const EntryBodyOptions& options);

// The value texts of an attribute as sent: binary fields whole, text values
// without their terminating zero.
std::vector<std::string> ldap_attribute_values(const store::EntryAttribute& attribute,
                                               const schema::SchemaField* field);

}  // namespace kestrune::ldap
