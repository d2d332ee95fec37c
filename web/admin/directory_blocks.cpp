// The block handlers of the directory pages: each sets the row variables of
// one DN, attribute or schema member and expands the block body for it.
// Every read goes through DirectoryView, so rights and hidden levels are
// those of an LDAP search by the same user.
#include "web/admin/directory_blocks.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "foundation/strings.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/rights.h"
#include "schema/schema.h"
#include "store/data_bank.h"
#include "store/dn.h"
#include "web/admin/directory_view.h"
#include "web/admin/setup_commands.h"
#include "web/admin/import_pages.h"
#include "web/template/template_engine.h"

namespace kestrune::web {
namespace {

// Fills the repeating parts of the directory pages. A block handler takes its input from page
// variables or from the tag's argument, opens a DirectoryView for the requesting user, and for
// each result sets row variables and expands the block body once. The variables are the sole
// channel to the template, so they must be set before the expansion, and optional ones must be
// cleared so that a row does not inherit them from the one before. Tags without a body write text
// directly or just prepare variables. The tables at the end tie tag names to handlers.
const ldap::UserRecord* user_of(const BlockCall& call) {
  const auto* user = static_cast<const ldap::UserRef*>(call.context);
  return user ? user->get() : nullptr;
}

// A single tag's argument by the variable-or-literal rule: the value of the
// variable of that name when there is one, else the text as written.
std::string argument(const VariableSet& variables, const BlockCall& call) {
  if (call.arguments.empty()) return {};
  const std::string& written = call.arguments.front();
  // With dn set to "cn=a", the argument dn yields "cn=a"; with no such variable it yields the text
  // "dn". A variable set to empty text yields empty text, not its name.
  return std::string(variables.get(written).value_or(written));
}

// Missing, valueless and empty variables look the same to the caller: all give empty text.
std::string var(const VariableSet& variables, std::string_view name) {
  return std::string(variables.get(name).value_or(""));
}

std::string objectclass_name(const VariableSet& variables) {
  std::string name = var(variables, "objectclass");
  return name.empty() ? std::string("objectClass") : name;
}

void expand(TemplateEngine& engine, const BlockCall& call) {
  if (call.body) engine.expand_body(*call.body);
}

// Removes the variable instead of storing empty text, because ifdef in a template counts an empty
// variable as defined.
void set_or_remove(VariableSet& variables, std::string_view name, std::string_view value) {
  if (value.empty()) {
    variables.remove_exact(name);
  } else {
    variables.set(name, value);
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// tree_dn, tree_parent, tree_top and tree_object of one found DN.
void set_dn_row(VariableSet& variables, const DirectoryView::Found& found, std::string_view objectclass) {
  variables.set("tree_dn", found.dn);
  set_or_remove(variables, "tree_parent", store::dn_parent(found.dn));
  set_or_remove(variables, "tree_top", store::dn_first_rdn(found.dn));
  // A result without its entry clears tree_object, so the classes of the previous row do not show
  // up here.
  set_or_remove(variables, "tree_object", found.entry ? entry_object_classes(*found.entry, objectclass) : "");
}

std::unique_ptr<store::FilterNode> presence(std::string_view attribute) {
  return store::filter_test(store::kFilterPresent, std::string(attribute));
}

// ---- begin_base_dn ----------------------------------------------------------

void begin_base_dn(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const DirectoryView view = DirectoryView::current(user_of(call));
  // Without a loaded directory the block writes nothing.
  if (!view.shared) return;
  for (const std::string& dn : view.shared->base_dns) {
    variables.set("base_dn", dn);
    expand(engine, call);
  }
  // The root entry is no configured base, so it gets an extra row at the end when the schema knows
  // its structure.
  if (view.ready() && view.schema().structure_by_name("RootDSE")) {
    variables.set("base_dn", "dc=RootDSE");
    expand(engine, call);
  }
}

// ---- begin_tree -------------------------------------------------------------

constexpr std::string_view kTreeBranch = "<img src=\"/rbimg/c_left.gif\" alt=\"\">";
constexpr std::string_view kTreeEmpty = "<img src=\"/rbimg/c_empty.gif\" alt=\"\">";
// The whole subtree is shown; this only keeps a deep or looping tree from
// exhausting the stack.
constexpr int kTreeMaxDepth = 64;

// State of one tree expansion. The members are references to objects of begin_tree and its caller,
// so a walk must not outlive that call. span is the number of children drawn per parent.
struct TreeWalk {
  TemplateEngine& engine;
  VariableSet& variables;
  const BlockCall& call;
  const DirectoryView& view;
  std::string objectclass;
  int span;

  // Draws the children of start and calls itself for each one drawn, so rows come out parent
  // first. prefix holds one image per level above, added when the walk descends.
  void level(const std::string& start, int depth, const std::string& prefix) {
    if (depth > kTreeMaxDepth) return;
    // Asks for one more than will be drawn: with span 20, a 21st result proves that there are more
    // children without fetching them all.
    std::vector<DirectoryView::Found> found =
        view.search({start, false, span + 1}, presence(objectclass));
    // The start entry may be among the results; left in, it would be drawn as its own child and
    // walked again.
    std::erase_if(found, [&](const DirectoryView::Found& f) { return store::dn_equal(f.dn, start); });
    if (found.empty()) return;
    // The body is expanded once before the rows with just tree_length added, so the template can
    // write a heading. Removing it afterwards lets the template tell rows from that pass.
    variables.set("tree_length", std::to_string(found.size()));
    expand(engine, call);
    variables.remove_exact("tree_length");
    for (std::size_t i = 0; i < found.size(); ++i) {
      // Line and depth are set anew for every row, since the recursion below leaves the values of
      // deeper rows behind.
      set_or_remove(variables, "tree_line", depth == 0 ? "" : prefix);
      variables.set("tree_depth", std::to_string(depth));
      // Reached when more children exist than span. One closing row with an empty DN and tree_more
      // set stands for the rest, and the loop ends.
      if (static_cast<int>(i) >= span) {
        variables.remove_exact("tree_end");
        variables.set("tree_dn", "");
        variables.set("tree_top", "");
        variables.remove_exact("tree_parent");
        variables.remove_exact("tree_object");
        variables.set("tree_more", "true");
        expand(engine, call);
        variables.remove_exact("tree_more");
        break;
      }
      // The last drawn row counts as last even when a tree_more row follows. With span 2 and three
      // children, the second gets tree_end.
      const bool last = i + 1 == found.size() || static_cast<int>(i + 1) >= span;
      set_or_remove(variables, "tree_end", last ? "true" : "");
      set_dn_row(variables, found[i], objectclass);
      expand(engine, call);
      // Below a last child the column stays blank; below any other the line runs on to the next
      // sibling.
      level(found[i].dn, depth + 1, prefix + std::string(last ? kTreeEmpty : kTreeBranch));
    }
  }
};

void begin_tree(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const std::string start = var(variables, "tree_start");
  if (start.empty()) return;
  const DirectoryView view = DirectoryView::current(user_of(call));
  int span = 20;
  // Text that is not a number reads as 0, and max raises that and negative numbers to 1, so at
  // least one child is drawn.
  if (auto text = variables.get("tree_span_limit"); text && !text->empty()) span = std::max(1, std::atoi(std::string(*text).c_str()));
  TreeWalk walk{engine, variables, call, view, objectclass_name(variables), span};
  walk.level(start, 0, "");
}

// ---- begin_item, begin_structure ----------------------------------------------

// The entry of `dn` when the user may search it; without that right the
// page is told so through object_access_denied.
std::optional<store::Entry> entry_of_dn(const DirectoryView& view, VariableSet& variables, const std::string& dn) {
  if (dn.empty()) return std::nullopt;
  std::optional<store::Entry> entry = view.readable_entry(dn);
  // An entry that is merely absent sets nothing; the flag appears when the search right is missing
  // as well.
  if (!entry && (view.rights(dn) & ldap::kRightSearch) == 0) variables.set("object_access_denied", "true");
  return entry;
}

void begin_item(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const std::string dn = var(variables, "dn");
  const DirectoryView view = DirectoryView::current(user_of(call));
  std::optional<store::Entry> entry = entry_of_dn(view, variables, dn);
  if (!entry) return;
  const int level = view.hidden_level(dn);
  for (const store::EntryAttribute& attribute : entry->attributes) {
    variables.set("object_label", attribute.name);
    // The edit form offers a file for a binary value and no field at all
    // for what only the server writes.
    set_or_remove(variables, "object_system", view.field_system(attribute.name) ? "true" : "");
    variables.remove_exact("object_binary");
    if (level < store::kSeesAllHidden) {
      variables.remove_exact("object_hidden");
      if (view.field_hidden(attribute.name, level)) {
        variables.set("object_hidden", "true");
        variables.set("object_value", "access denied");
        variables.set("object_index", "1");
        expand(engine, call);
        continue;
      }
    }
    if (foundation::equals_ignore_case(attribute.name, "entryTtl")) {
      std::string left = "0";
      if (!attribute.values.empty() && !value_is_binary(attribute.values.front())) {
        const long long expiry = std::atoll(std::string(attribute.values.front().text()).c_str());
        left = std::to_string(expiry - static_cast<long long>(std::time(nullptr)));
      }
      variables.set("object_index", "1");
      variables.set("object_value", left);
      expand(engine, call);
      continue;
    }
    // object_index numbers the values of one attribute, so that an edit
    // form can name each value's field apart ("rec_mail:2").
    int index = 0;
    for (const store::EntryValue& value : attribute.values) {
      variables.set("object_index", std::to_string(++index));
      variables.set("object_value", shown_value(value));
      set_or_remove(variables, "object_binary", value_is_binary(value) ? "true" : "");
      expand(engine, call);
    }
  }
  variables.remove_exact("object_binary");
  variables.remove_exact("object_system");
  variables.remove_exact("object_index");
  variables.remove_exact("object_hidden");
  variables.remove_exact("object_access_denied");
}

void begin_structure(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const std::string dn = var(variables, "dn");
  const DirectoryView view = DirectoryView::current(user_of(call));
  std::optional<store::Entry> entry = entry_of_dn(view, variables, dn);
  if (!entry) return;
  // One row per object class of the entry, in the order in which split_names returns them.
  for (const std::string& name : split_names(entry_object_classes(*entry, objectclass_name(variables)))) {
    variables.set("struct_name", name);
    expand(engine, call);
  }
  variables.remove_exact("object_access_denied");
}

// ---- begin_requires, begin_allows -------------------------------------------------

std::string_view type_text(std::uint8_t type) {
  static constexpr std::array<std::string_view, 9> kTypes = {"unknown", "binary",  "string", "bit_string", "iod_string",
                                                             "dn ",     "integer", "bool",   "time"};
  // A type number beyond the list falls back to "unknown" instead of reading past the array.
  return type < kTypes.size() ? kTypes[type] : kTypes[0];
}

// Flags become "true" or disappear, so a template can test them with ifdef. A max_length of 0
// likewise removes sv_size.
void set_field_variables(VariableSet& variables, const schema::SchemaField& field) {
  variables.set("sv_id", field.id.printed());
  variables.set("sv_name", field.name);
  variables.set("sv_type", type_text(field.type));
  set_or_remove(variables, "sv_size", field.max_length ? std::to_string(field.max_length) : "");
  set_or_remove(variables, "sv_single", field.flags & schema::kFlagSingleValue ? "true" : "");
  set_or_remove(variables, "sv_match_case", field.flags & schema::kFlagMatchCase ? "true" : "");
  variables.set("sv_match", field.match.value_or(""));
  std::string_view coded;
  // The tests run in a fixed order, so a field with several coding flags shows the first that
  // matches, SSHA before SHA, CRYPT and MD5.
  if (field.flags & schema::kFlagCodedSsha) coded = "SSHA";
  else if (field.flags & schema::kFlagCodedSha) coded = "SHA";
  else if (field.flags & schema::kFlagCodedCrypt) coded = "CRYPT";
  else if (field.flags & schema::kFlagCodedMd5) coded = "MD5";
  set_or_remove(variables, "sv_coded", coded);
  set_or_remove(variables, "sv_admin", field.flags & schema::kFlagAdminMod ? "true" : "");
  set_or_remove(variables, "sv_system", field.flags & schema::kFlagSystemMod ? "true" : "");
  variables.set("sv_count", std::to_string(field.usage_count.load()));
}

void schema_members(TemplateEngine& engine, VariableSet& variables, const BlockCall& call, bool required) {
  const DirectoryView view = DirectoryView::current(user_of(call));
  if (!view.ready()) return;
  std::vector<const schema::SchemaField*> rows;
  for (const std::string& name : split_names(var(variables, "structure"))) {
    const schema::SchemaStructure* structure = view.schema().structure_by_name(name);
    if (!structure) continue;
    for (const schema::SchemaField* field : required ? structure->required : structure->allowed) {
      if (field && std::find(rows.begin(), rows.end(), field) == rows.end()) rows.push_back(field);
    }
  }
  // The create form asks with the RDN in `dn` and the parent in `parent_dn`:
  // the fields it offers are those the create of that DN would accept.
  const std::string dn = var(variables, "dn");
  const std::string parent = var(variables, "parent_dn");
  const std::string new_dn = parent.empty() ? dn : dn.empty() ? parent : dn + "," + parent;
  const int level = new_dn.empty() ? 0 : view.hidden_level(new_dn);
  std::optional<store::Entry> entry = dn.empty() ? std::nullopt : view.readable_entry(dn);
  int n = 0;
  for (const schema::SchemaField* field : rows) {
    ++n;
    bool hidden = false;
    if (level < store::kSeesAllHidden) {
      variables.remove_exact("object_hidden");
      hidden = view.field_hidden(field->name, level);
    }
    if (hidden) {
      variables.set("object_hidden", "true");
      variables.set("object_value", "access denied");
    } else {
      variables.remove_exact("object_value");
      if (entry) {
        for (const store::EntryAttribute& attribute : entry->attributes) {
          if (foundation::equals_ignore_case(attribute.name, field->name) && !attribute.values.empty()) {
            variables.set("object_value", shown_value(attribute.values.back()));
          }
        }
      }
    }
    variables.set("object_label", "rec_" + field->name + ":" + std::to_string(n));
    set_field_variables(variables, *field);
    expand(engine, call);
  }
  variables.remove_exact("object_hidden");
}

void begin_requires(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  schema_members(engine, variables, call, true);
}
void begin_allows(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  schema_members(engine, variables, call, false);
}

// ---- setup_record -------------------------------------------------------------

void setup_record(TemplateEngine&, VariableSet& variables, const BlockCall& call) {
  // One call removes one match, hence the loop. It runs before the DN is looked at, so an empty or
  // unreadable DN leaves no values of an earlier record.
  while (variables.remove("rec_*")) {
  }
  const std::string dn = argument(variables, call);
  if (dn.empty()) return;
  const DirectoryView view = DirectoryView::current(user_of(call));
  std::optional<store::Entry> entry = view.readable_entry(dn);
  if (!entry) return;
  const int level = view.hidden_level(dn);
  for (const store::EntryAttribute& attribute : entry->attributes) {
    if (view.field_hidden(attribute.name, level)) continue;
    for (const store::EntryValue& value : attribute.values) {
      if (value_is_binary(value)) {
        variables.set("object_value", "(binary data)");
      } else {
        // Setting a name again replaces its value, so of mail with values a and b, rec_mail keeps
        // b.
        variables.set("rec_" + attribute.name, value.text());
      }
    }
  }
}

// ---- begin_schema, begin_schema_list ------------------------------------------------

void begin_schema(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const DirectoryView view = DirectoryView::current(user_of(call));
  if (!view.ready()) return;
  std::vector<std::string> names;
  for (const auto& structure : view.schema().structures()) names.push_back(structure->name);
  // Sorts copies of the names without case, leaving the schema's own order alone.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return foundation::compare_ignore_case(a, b) < 0; });
  for (const std::string& name : names) {
    variables.set("schema_name", name);
    expand(engine, call);
  }
}

void begin_schema_list(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const DirectoryView view = DirectoryView::current(user_of(call));
  if (!view.ready()) return;
  for (const std::string& name : split_names(argument(variables, call))) {
    if (const schema::SchemaStructure* structure = view.schema().structure_by_name(name)) {
      // Takes the spelling of the schema, not the one in the argument. Unknown names are skipped
      // without a row.
      variables.set("schema_name", structure->name);
      expand(engine, call);
    }
  }
}

// ---- begin_search -----------------------------------------------------------------

std::unique_ptr<store::FilterNode> search_filter(const VariableSet& variables) {
  // Pairs the variables label_X and value_X by the text behind the underscore. label_1 = cn with
  // value_1 = smith tests cn for *smith*. Further pairs are joined to the left, so three give ((a,
  // b), c). Without a complete pair the result is null.
  std::unique_ptr<store::FilterNode> root;
  // Joins with "and" unless the variable or is true; a missing or false one means "and".
  const int join = variables.is_true("or") == 1 ? store::kFilterOr : store::kFilterAnd;
  for (const Variable& label : variables.entries()) {
    // The size test demands at least one character behind label_, which is six characters long.
    if (label.name.size() <= 6 || !foundation::equals_ignore_case(label.name.substr(0, 6), "label_")) continue;
    if (!label.value || label.value->empty()) continue;
    const auto value = variables.get("value_" + label.name.substr(6));
    if (!value || value->empty()) continue;
    std::unique_ptr<store::FilterNode> item;
    // A lone star asks whether the attribute exists, with any value.
    if (*value == "*") {
      item = presence(*label.value);
    } else {
      item = store::filter_test(store::kFilterSubstring, *label.value, "*" + std::string(*value) + "*");
      schema::SubstringParts parts;
      // The value goes in as one middle piece without start or end piece, so it may match
      // anywhere, and a star inside it is not split.
      parts.any.emplace_back(*value);
      item->parts = std::move(parts);
    }
    root = root ? store::filter_join(join, std::move(root), std::move(item)) : std::move(item);
  }
  return root;
}

void begin_search(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const std::string base = var(variables, "dn");
  if (base.empty()) return;
  std::unique_ptr<store::FilterNode> filter = search_filter(variables);
  // A form with no filled pair finds nothing, rather than listing the whole directory.
  if (!filter) return;
  int limit = 50;
  if (auto text = variables.get("limit"); text && !text->empty()) limit = std::atoi(std::string(*text).c_str());
  // Any other scope, and a missing one, searches without the subtree.
  const bool subtree = foundation::equals_ignore_case(var(variables, "scope"), "wholeSubtree");
  const DirectoryView view = DirectoryView::current(user_of(call));
  const std::string objectclass = objectclass_name(variables);
  for (const DirectoryView::Found& found : view.search({base, subtree, limit}, std::move(filter))) {
    set_dn_row(variables, found, objectclass);
    expand(engine, call);
  }
}

// ---- dn_text, dn_exists, domain_text, domain_dn ------------------------------------



void dn_text(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::string dn = argument(variables, call);
  // Drops every backslash for display: "cn=a\,b" becomes "cn=a,b". The result can no longer be
  // split reliably into its parts.
  std::erase(dn, '\\');
  engine.write(dn);
}

void dn_exists(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const DirectoryView view = DirectoryView::current(user_of(call));
  const std::string dn = argument(variables, call);
  // Existence is only told where the user may search: no probing for DNs.
  const bool seen = (view.rights(dn) & ldap::kRightSearch) != 0 && view.exists(dn);
  // A missing DN and one the user may not search give the same answer.
  engine.write(seen ? "true" : "false");
}

// Turns the dc parts at the end of a DN into a domain name: "ou=people,dc=example,dc=org" becomes
// "example.org".
void domain_text(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const std::string dn = argument(variables, call);
  std::vector<std::string_view> rdns;
  // Cuts the DN from the left until nothing remains. The pieces are views into dn, which has to
  // outlive them.
  for (std::string_view rest = dn; !rest.empty();) {
    rdns.push_back(store::dn_first_rdn(rest));
    rest = store::dn_parent(rest);
  }
  std::string name;
  // Goes from the right and puts each part in front: org, then example.org. The first part that is
  // not dc, here ou=people, ends the name.
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    std::string_view rdn = trimmed(*it);
    if (rdn.size() < 3 || !foundation::equals_ignore_case(rdn.substr(0, 3), "dc=")) break;
    name = name.empty() ? std::string(rdn.substr(3)) : std::string(rdn.substr(3)) + "." + name;
  }
  // A DN that does not end in dc parts is written unchanged.
  engine.write(name.empty() ? dn : name);
}

// Writes the first base DN in list order that dn lies under, so the order of the bases decides
// when they overlap. Without a match or a directory, dn itself is written.
void domain_dn(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  const std::string dn = argument(variables, call);
  const DirectoryView view = DirectoryView::current(user_of(call));
  if (view.shared) {
    for (const std::string& base : view.shared->base_dns) {
      if (store::dn_is_under(dn, base, true)) {
        engine.write(base);
        return;
      }
    }
  }
  engine.write(dn);
}

// A row holds the tag, its handler, the closing tag and the number of arguments. An empty closing
// tag marks a tag without a body, and the rows with 1 are those whose handlers call argument.
// kAdminBlocks picks rows by position and leaves out 6, setup_record, so a row inserted in the
// middle shifts its choice.
constexpr std::array<BlockRow, 14> kUserBlocks = {{
    {"begin_base_dn", begin_base_dn, "end_base_dn", 0},
    {"begin_tree", begin_tree, "end_tree", 0},
    {"begin_item", begin_item, "end_item", 0},
    {"begin_structure", begin_structure, "end_structure", 0},
    {"begin_requires", begin_requires, "end_requires", 0},
    {"begin_allows", begin_allows, "end_allows", 0},
    {"setup_record", setup_record, "", 1},
    {"begin_schema", begin_schema, "end_schema", 0},
    {"begin_schema_list", begin_schema_list, "end_schema_list", 1},
    {"begin_search", begin_search, "end_search", 0},
    {"dn_text", dn_text, "", 1},
    {"dn_exists", dn_exists, "", 1},
    {"domain_text", domain_text, "", 1},
    {"domain_dn", domain_dn, "", 1},
}};

// The administrator's pages share the directory rows (without setup_record);
// admin_blocks.cpp joins them with the rows of the other administrator pages.
constexpr std::array<BlockRow, 14> kAdminBlocks = {{
    kUserBlocks[0], kUserBlocks[1], kUserBlocks[2], kUserBlocks[3], kUserBlocks[4], kUserBlocks[5], kUserBlocks[7],
    kUserBlocks[8], kUserBlocks[9], kUserBlocks[10], kUserBlocks[11], kUserBlocks[12], kUserBlocks[13],
    {"display_suck_log", display_suck_log, "", 0},
}};

}  // namespace

BlockTable user_block_table() { return kUserBlocks; }
BlockTable directory_admin_block_rows() { return kAdminBlocks; }

}  // namespace kestrune::web
