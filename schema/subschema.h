// The loaded schema described to LDAP clients: the values of the subschema
// entry (RFC 4512 4.1) that schema-driven clients read to learn which
// object classes, attribute types, matching rules and syntaxes exist.
//
// The one idea: every value is generated from the loaded fields, structures
// and maps, and the rules from the same table the matching code uses, so the
// published schema cannot drift from what the server checks and matches.
// Items with an explicit id publish that OID; automatic ids get a stable OID
// under this server's arc, built from the id's bytes.
#pragma once

#include <string>
#include <vector>

#include "schema/schema.h"

namespace kestrune::schema {

// Where the RootDSE's subschemaSubentry points.
inline constexpr const char* kSubschemaDn = "cn=schema,dc=RootDSE";

struct SubschemaValues {
  std::vector<std::string> object_classes;
  std::vector<std::string> attribute_types;
  std::vector<std::string> matching_rules;
  std::vector<std::string> matching_rule_use;
  std::vector<std::string> ldap_syntaxes;
};

SubschemaValues subschema_values(const Schema& schema);

// The numeric OID an id stands for: its dotted numbers when it is explicit,
// else one under 1.3.6.1.4.1.32473.3 (fields) or .4 (structures) built from
// its bytes. Empty for an empty id.
std::string item_id_oid(const ItemId& id, bool structure);

}  // namespace kestrune::schema
