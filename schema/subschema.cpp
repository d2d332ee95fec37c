// Subschema entry values in RFC 4512 syntax; see subschema.h.
#include "schema/subschema.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "foundation/strings.h"
#include "schema/attribute_rules.h"

namespace kestrune::schema {

namespace {

// Separate bases for fields and structures, so a field and a structure whose automatic ids hold
// the same bytes still publish different OIDs.
constexpr std::string_view kFieldArc = "1.3.6.1.4.1.32473.3";
constexpr std::string_view kStructureArc = "1.3.6.1.4.1.32473.4";
// First byte that marks an automatic id. As 0xC8 it also has the high bit that item_id_oid reads
// as a byte count in explicit ids, so it has to be tested before that decoding starts.
constexpr uint8_t kAutomaticMarker = 200;

// RFC 4512 descr: a letter, then letters, digits and hyphens. Names outside
// it (the member "*") cannot be published.
bool is_descriptor(std::string_view name) {
  // The empty test guards name[0], and the casts keep bytes from 0x80 up from reaching the ctype
  // calls as negative values, which is undefined.
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// 'a' or ( 'a' 'b' ).
std::string quoted_names(const std::vector<std::string>& names) {
  // Callers pass at least one name: subschema_values skips items whose own name is not a
  // descriptor, and names_of puts that name first.
  if (names.size() == 1) return "'" + names.front() + "'";
  std::string out = "(";
  for (const std::string& name : names) out += " '" + name + "'";
  return out + " )";
}

// a or ( a $ b ).
std::string oid_list(const std::vector<std::string>& names) {
  if (names.size() == 1) return names.front();
  std::string out = "(";
  // The separator goes before each name but the first, so cn and sn give "( cn $ sn )". Callers
  // leave the whole keyword out when the list is empty.
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? " $ " : " ") + names[i];
  return out + " )";
}

// Collects the item's own name, then the map names that point at it. Callers pass either a field
// or a structure and null for the other.
std::vector<std::string> names_of(const Schema& schema, const std::string& name, const SchemaField* field,
                                  const SchemaStructure* structure) {
  std::vector<std::string> names;
  if (is_descriptor(name)) names.push_back(name);
  for (const auto& map : schema.maps()) {
    // The null tests matter: without them a null argument would match every map whose pointer of
    // that kind is null too.
    const bool targets = (field && map->field == field) || (structure && map->structure == structure);
    if (!targets || !is_descriptor(map->name)) continue;
    // Names are compared without case, so a map that differs from a listed name only in case adds
    // nothing.
    const bool seen = std::any_of(names.begin(), names.end(),
                                  [&](const std::string& n) { return foundation::equals_ignore_case(n, map->name); });
    if (!seen) names.push_back(map->name);
  }
  return names;
}

std::string attribute_type(const Schema& schema, const SchemaField& field) {
  const std::vector<std::string> names = names_of(schema, field.name, &field, nullptr);
  const AttributeRules rules = attribute_rules(field);
  std::string out = "( " + item_id_oid(field.id, false) + " NAME " + quoted_names(names);
  if (!rules.equality.empty()) out += " EQUALITY " + std::string(rules.equality);
  if (!rules.ordering.empty()) out += " ORDERING " + std::string(rules.ordering);
  if (!rules.substrings.empty()) out += " SUBSTR " + std::string(rules.substrings);
  out += " SYNTAX " + std::string(rules.syntax);
  // The published bound is one less than max_length: 65 gives {64}. At 0 or 1 no bound is written.
  if (field.max_length > 1) out += "{" + std::to_string(field.max_length - 1) + "}";
  if (field.single_value()) out += " SINGLE-VALUE";
  // Written by the server itself: clients read them and never set them.
  if (field.flags & kFlagSystemMod) out += " NO-USER-MODIFICATION USAGE directoryOperation";
  return out + " )";
}

// Appends to what `out` already holds and checks duplicates against it, so successive calls merge
// several member lists, the first spelling and position winning.
void add_members(std::vector<std::string>& out, const std::vector<SchemaField*>& members) {
  for (const SchemaField* member : members) {
    if (member == nullptr || !is_descriptor(member->name)) continue;
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const std::string& n) { return foundation::equals_ignore_case(n, member->name); });
    if (!seen) out.push_back(member->name);
  }
}

std::string object_class(const Schema& schema, const SchemaStructure& structure) {
  const std::vector<std::string> names = names_of(schema, structure.name, nullptr, &structure);
  std::string out = "( " + item_id_oid(structure.id, true) + " NAME " + quoted_names(names);
  std::vector<std::string> superiors;
  for (const SchemaStructure* up : structure.superiors)
    if (up != nullptr && is_descriptor(up->name)) superiors.push_back(up->name);
  if (!superiors.empty()) out += " SUP " + oid_list(superiors);
  // Every class here may name an entry, except the root of them all.
  out += foundation::equals_ignore_case(structure.name, "top") ? " ABSTRACT" : " STRUCTURAL";
  std::vector<std::string> must;
  add_members(must, structure.required);
  // System members are the server's own bookkeeping: present on every
  // entry, but never asked of the client.
  std::vector<std::string> may;
  add_members(may, structure.system);
  add_members(may, structure.allowed);
  // An attribute that is both required and optional is listed under MUST alone: with cn required
  // and CN and sn allowed, MAY keeps just sn.
  std::erase_if(may, [&](const std::string& n) {
    return std::any_of(must.begin(), must.end(), [&](const std::string& m) { return foundation::equals_ignore_case(m, n); });
  });
  if (!must.empty()) out += " MUST " + oid_list(must);
  if (!may.empty()) out += " MAY " + oid_list(may);
  return out + " )";
}

}  // namespace

std::string item_id_oid(const ItemId& id, bool structure) {
  const std::string_view bytes = id.bytes();
  if (bytes.empty()) return std::string();
  if (static_cast<uint8_t>(bytes[0]) == kAutomaticMarker) {
    std::string out(structure ? kStructureArc : kFieldArc);
    // Each byte after the marker becomes one arc: a field id of 200, 1, 5 ends in ".3.1.5".
    for (std::size_t i = 1; i < bytes.size(); ++i) out += "." + std::to_string(static_cast<uint8_t>(bytes[i]));
    return out;
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto first = static_cast<uint8_t>(bytes[i++]);
    std::uint64_t number = first;
    // A byte below 0x80 is the number itself. Otherwise its low four bits count the big-endian
    // bytes that follow: 0x82 0x01 0x2C gives 300. The bound on `i` stops an id cut short from
    // being read past its end.
    if (first & 0x80) {
      const std::size_t count = first & 0x0F;
      number = 0;
      for (std::size_t k = 0; k < count && i < bytes.size(); ++k) number = number << 8 | static_cast<uint8_t>(bytes[i++]);
    }
    if (!out.empty()) out.push_back('.');
    out += std::to_string(number);
  }
  return out;
}

// Fields go first because their pass also fills `users`, which the matching rule pass turns into
// the APPLIES lists. Fields and structures without a publishable name are skipped, and a skipped
// field is missing from those lists too.
SubschemaValues subschema_values(const Schema& schema) {
  SubschemaValues values;
  // The keys are views, so the rule text must outlive the local `rules` of each pass.
  std::map<std::string_view, std::vector<std::string>> users;  // rule OID -> attribute names
  for (const SchemaField* field : schema.fields()) {
    if (field == nullptr || !is_descriptor(field->name)) continue;
    values.attribute_types.push_back(attribute_type(schema, *field));
    const AttributeRules rules = attribute_rules(*field);
    for (std::string_view rule : {rules.equality, rules.ordering, rules.substrings})
      if (!rule.empty()) users[rule].push_back(field->name);
  }
  for (const auto& structure : schema.structures()) {
    if (structure && is_descriptor(structure->name)) values.object_classes.push_back(object_class(schema, *structure));
  }
  for (const MatchingRuleRow& rule : known_matching_rules()) {
    values.matching_rules.push_back("( " + std::string(rule.oid) + " NAME '" + std::string(rule.name) + "' SYNTAX " +
                                    std::string(rule.syntax) + " )");
    // A rule that no published field uses still gets its matching rule value, but no matching rule
    // use.
    auto used = users.find(rule.oid);
    if (used == users.end()) continue;
    values.matching_rule_use.push_back("( " + std::string(rule.oid) + " NAME '" + std::string(rule.name) +
                                       "' APPLIES " + oid_list(used->second) + " )");
  }
  for (const SyntaxRow& syntax : known_syntaxes()) {
    values.ldap_syntaxes.push_back("( " + std::string(syntax.oid) + " DESC '" + std::string(syntax.description) + "' )");
  }
  return values;
}

}  // namespace kestrune::schema
