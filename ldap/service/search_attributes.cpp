// Attribute selection and entry bodies of search results; see search_attributes.h.
#include "ldap/service/search_attributes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/protocol/ldap_message.h"
#include "schema/item_id.h"
#include "store/filter.h"

namespace kestrune::ldap {

namespace {

using foundation::equals_ignore_case;

// Compared with schema names, without letter case, to find the attribute whose stored value has to
// be converted before it is sent.
constexpr std::string_view kEntryTtl = "entryTtl";

constexpr std::string_view kOperationalAttributes[] = {
    "entryTtl",      "entryIP",      "createTimestamp", "creatorsName", "modifyTimestamp",
    "modifiersName", "subschemaSubentry", "structuralObjectClass", "entryDN", "entryUUID", "hasSubordinates",
};

// The attribute type of a description ("cn;binary" -> "cn") and whether its
// options are all ones this server understands.
bool split_description(std::string_view description, std::string_view& type) {
  // Every option after the first semicolon has to be "binary", in any letter case, so "cn;binary"
  // passes and "cn;lang-en" fails. A trailing semicolon, as in "cn;", yields an empty option and
  // fails too. `type` is a view into `description`, so it must not outlive that text.
  std::size_t semicolon = description.find(';');
  type = description.substr(0, semicolon);
  while (semicolon != std::string_view::npos) {
    std::size_t next = description.find(';', semicolon + 1);
    std::string_view option = description.substr(semicolon + 1, next == std::string_view::npos
                                                                     ? std::string_view::npos
                                                                     : next - semicolon - 1);
    // ";binary" (RFC 4522) asks for the transfer form we always use.
    if (!equals_ignore_case(option, "binary")) return false;
    semicolon = next;
  }
  return true;
}

bool visible(const schema::SchemaField* field, int hidden_level) {
  // Top-level callers see even attributes without a schema field. For everyone else a null field
  // counts as hidden, so an attribute the schema cannot describe is withheld.
  if (hidden_level >= store::kSeesAllHidden) return true;
  return field != nullptr && field->hidden() <= hidden_level;
}

bool numeric_oid(std::string_view text) {
  // Only a shape test: digits and dots, with no dot at either end. Whether the text is a usable
  // OID is left to item_id_from_dotted in ldap_resolve_attribute.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

const schema::SchemaField* ldap_resolve_attribute(const schema::Schema* schema, std::string_view type) {
  if (schema == nullptr || type.empty()) return nullptr;
  // Names and aliases are tried before the OID form, so the dotted parse runs only for text the
  // schema does not know as a name.
  if (const schema::SchemaField* field = schema->resolve_field(type)) return field;
  if (!numeric_oid(type)) return nullptr;
  schema::ItemId id;
  if (!schema::item_id_from_dotted(type, id)) return nullptr;
  return schema->field_by_id(id);
}

void ldap_resolve_filter_oids(store::FilterNode& node, const schema::Schema* schema) {
  // The tree is changed in place. An OID that resolves to no field stays as written, and nodes
  // without an attribute are only walked through to their children.
  if (node.attribute && numeric_oid(*node.attribute)) {
    if (const schema::SchemaField* field = ldap_resolve_attribute(schema, *node.attribute)) node.attribute = field->name;
  }
  if (node.first) ldap_resolve_filter_oids(*node.first, schema);
  if (node.second) ldap_resolve_filter_oids(*node.second, schema);
}

bool ldap_is_operational_attribute(std::string_view name) {
  for (std::string_view known : kOperationalAttributes) {
    if (equals_ignore_case(known, name)) return true;
  }
  return false;
}

AttributeSelection ldap_select_attributes(const std::vector<std::string>& names, const schema::Schema* schema,
                                          int hidden_level, std::string_view identity) {
  AttributeSelection selection;
  const std::string who(identity);
  // Only a truly empty list means all user attributes. A list holding just "1.1" is not empty, so
  // it leaves every flag false and the entry goes out without attributes.
  if (names.empty()) selection.all_user = true;
  for (const std::string& name : names) {
    if (name == "*") {
      foundation::log_info("NLDAP:%s: Asking for: Rest of the Attribs", who.c_str());
      selection.all_user = true;
      continue;
    }
    if (name == "+") {
      selection.all_operational = true;
      continue;
    }
    if (name == "1.1") continue;  // RFC 4511: no attributes, ignored beside other names
    std::string_view type;
    if (!split_description(name, type)) continue;
    const schema::SchemaField* field = ldap_resolve_attribute(schema, type);
    if (field == nullptr) {
      foundation::log_info("NLDAP:%s: Asking for: Unsupported Field {%s}", who.c_str(), name.c_str());
      // The full description is kept, options included, because the RootDSE pass in
      // ldap_build_entry_body compares it whole with the stored attribute names.
      selection.unresolved.push_back(name);
      continue;
    }
    if (!visible(field, hidden_level)) {
      // Kept: entries the caller holds a higher level on may still show it.
      foundation::log_info("NLDAP:%s: Asking for: Hidden Field without access", who.c_str());
    }
    bool duplicate = std::any_of(selection.named.begin(), selection.named.end(),
                                 [&](const RequestedAttribute& known) { return known.field == field; });
    if (duplicate) continue;
    RequestedAttribute requested;
    // Asked for by OID, the attribute is named as the schema spells it.
    requested.name = numeric_oid(type) ? field->name + name.substr(type.size()) : name;
    requested.field = field;
    // This is also true for a request by OID, since the dotted text differs from the field's name.
    requested.via_alias = !equals_ignore_case(field->name, type);
    // The test uses the schema's name, so an alias or OID of entryTtl sets the flag as well.
    if (equals_ignore_case(field->name, kEntryTtl)) selection.wants_entry_ttl = true;
    selection.named.push_back(std::move(requested));
  }
  return selection;
}

std::vector<std::string> ldap_attribute_values(const store::EntryAttribute& attribute,
                                               const schema::SchemaField* field) {
  std::vector<std::string> out;
  out.reserve(attribute.values.size());
  // Without a field the type is unknown and the value is treated as text.
  const bool binary = field != nullptr && field->type == schema::kTypeBinary;
  for (const store::EntryValue& value : attribute.values) {
    out.emplace_back(binary ? std::string_view(value.bytes) : value.text());
  }
  return out;
}

BerBuffer ldap_build_entry_body(std::string_view dn, const store::Entry& entry, const AttributeSelection& selection,
                                const schema::Schema* schema, const EntryBodyOptions& options) {
  const std::size_t count = entry.attributes.size();
  // `fields` and `sent` run parallel to entry.attributes. A null field means the schema is absent
  // or does not know the stored name.
  std::vector<const schema::SchemaField*> fields(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    if (schema) fields[i] = schema->resolve_field(entry.attributes[i].name);
  }
  std::vector<bool> sent(count, false);
  BerBuffer attributes;

  auto put = [&](std::size_t i, std::string_view type) {
    // Marked before the check for values, so an attribute without values is left out and later
    // passes do not pick it up again.
    sent[i] = true;
    const store::EntryAttribute& attribute = entry.attributes[i];
    if (attribute.values.empty()) return;
    std::vector<std::string> values = ldap_attribute_values(attribute, fields[i]);
    if (equals_ignore_case(fields[i] ? std::string_view(fields[i]->name) : std::string_view(attribute.name),
                           kEntryTtl)) {
      // Stored as the expiry instant; clients read the lifetime left (RFC 2589).
      std::int64_t expiry = 0;
      if (!values.empty()) expiry = std::strtoll(values.front().c_str(), nullptr, 10);
      // With an expiry of 1000 and now at 940 the client reads 60; at 1005 it reads 0, never a
      // negative lifetime. Text that is not a number parses as 0 and also gives 0.
      std::int64_t left = std::max<std::int64_t>(0, expiry - options.now);
      values.assign(1, std::to_string(left));
    }
    if (options.types_only) {
      // The type still goes out, with an empty value set, as typesOnly asks.
      ldap_put_entry_attribute(attributes, type, {});
    } else {
      ldap_put_entry_attribute(attributes, type, values);
    }
  };

  // The RootDSE describes the server; it has no hidden parts.
  auto shown = [&](std::size_t i) { return options.root_dse || visible(fields[i], options.hidden_level); };
  for (const RequestedAttribute& requested : selection.named) {
    if (!options.root_dse && !visible(requested.field, options.hidden_level)) continue;
    for (std::size_t i = 0; i < count; ++i) {
      // Fields are matched by pointer, so a request by alias finds the attribute stored under its
      // main name. The selection must therefore have been resolved against the same schema that is
      // passed here.
      if (sent[i] || fields[i] != requested.field) continue;
      put(i, requested.name);
      break;
    }
  }
  if (options.root_dse) {
    for (const std::string& name : selection.unresolved) {
      for (std::size_t i = 0; i < count; ++i) {
        if (sent[i] || fields[i] != nullptr || !equals_ignore_case(entry.attributes[i].name, name)) continue;
        put(i, name);
        break;
      }
    }
  }
  // This pass runs last, so attributes asked for by name keep the client's spelling: "CN" beside
  // "*" sends cn once, as "CN".
  if (selection.all_user || selection.all_operational) {
    for (std::size_t i = 0; i < count; ++i) {
      if (sent[i] || !shown(i)) continue;
      const std::string_view name = fields[i] ? std::string_view(fields[i]->name)
                                              : std::string_view(entry.attributes[i].name);
      const bool operational = ldap_is_operational_attribute(name);
      // On ordinary entries "*" leaves out createTimestamp and "+" leaves out cn; asking for both
      // sends both. On the RootDSE either flag brings everything not yet sent.
      const bool wanted = options.root_dse || (operational ? selection.all_operational : selection.all_user);
      if (!wanted) continue;
      put(i, name);
    }
  }
  // The RootDSE is named by the empty DN on the wire (RFC 4512 5.1).
  std::string_view object_name = options.root_dse ? std::string_view() : dn;
  return ldap_encode_entry(object_name, attributes);
}

}  // namespace kestrune::ldap
