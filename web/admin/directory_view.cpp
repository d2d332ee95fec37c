// The directory pages' view of the store: rights and hidden levels applied
// per entry exactly as the LDAP search applies them.
#include "web/admin/directory_view.h"

#include <algorithm>

#include "foundation/strings.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/rights.h"
#include "store/data_bank.h"

namespace kestrune::web {
namespace {

// The highest hidden level among the fields a filter tests, and whether it
// tests a coded field.
void filter_needs(const store::FilterNode* node, int& level, bool& coded) {
  // Children are visited without a test, so this null check is what ends the recursion. How a node
  // combines its children plays no part: levels 1 and 3 below it give 3.
  if (node == nullptr) return;
  if (node->field) {
    level = std::max(level, node->field->hidden());
    coded = coded || node->field->coded();
  }
  filter_needs(node->first.get(), level, coded);
  filter_needs(node->second.get(), level, coded);
}

}  // namespace

DirectoryView DirectoryView::current(const ldap::UserRecord* user) {
  DirectoryView view;
  view.shared = ldap::ldap_shared();
  // `bank` is set only when the store is ready; it and `user` are borrowed pointers, so the user
  // record must outlive the view.
  if (view.shared && view.shared->bank && view.shared->bank->ready()) view.bank = view.shared->bank.get();
  view.user = user;
  return view;
}

schema::Schema& DirectoryView::schema() const { return bank->schema(); }

int DirectoryView::rights(std::string_view dn) const { return ldap::rights(user, dn); }

int DirectoryView::hidden_level(std::string_view dn) const { return ldap::hidden_level(rights(dn)); }

std::optional<store::Entry> DirectoryView::readable_entry(std::string_view dn) const {
  // A store that is not ready, an empty DN, a missing search right and an absent entry all give
  // nullopt, so a page cannot tell them apart. Hidden fields are not taken out here.
  if (!ready() || dn.empty() || (rights(dn) & ldap::kRightSearch) == 0) return std::nullopt;
  return bank->read_entry(nullptr, dn);
}

bool DirectoryView::exists(std::string_view dn) const {
  return ready() && !dn.empty() && bank->read_entry(nullptr, dn).has_value();
}

bool DirectoryView::field_hidden(std::string_view name, int level) const {
  // Full sight is settled before the schema is asked, so even a name the schema does not know
  // counts as visible.
  if (level >= store::kSeesAllHidden) return false;
  if (!ready()) return true;
  const schema::SchemaField* field = bank->schema().resolve_field(name);
  // For lower levels an unknown field counts as hidden. A field of level 2 is hidden from level 1
  // and shown to level 2.
  return field == nullptr || field->hidden() > level;
}

bool DirectoryView::field_system(std::string_view name) const {
  if (!ready()) return false;
  const schema::SchemaField* field = bank->schema().resolve_field(name);
  return field != nullptr && (field->flags & schema::kFlagSystemMod) != 0;
}

std::vector<DirectoryView::Found> DirectoryView::search(const Query& query,
                                                        std::unique_ptr<store::FilterNode> filter) const {
  std::vector<Found> found;
  if (!ready() || !filter || query.base.empty()) return found;
  const int base_rights = rights(query.base);
  if ((base_rights & ldap::kRightSearch) == 0) return found;
  store::SearchOptions options;
  options.scope = query.subtree ? store::kScopeSubtree : store::kScopeOneLevel;
  options.hidden_level = ldap::hidden_level(base_rights);
  // The fields are resolved by the store's search; the needs are read on the
  // first candidate, as the LDAP search does.
  int filter_level = -1;
  bool filter_coded = false;
  store::FilterNode* root = filter.get();
  store::SearchVisitor visitor;
  visitor.admit = [&](std::string_view dn) -> store::SearchAdmission {
    // Reading them before bank->search() would find no resolved fields and so miss what the filter
    // tests.
    if (filter_level < 0) {
      filter_level = 0;
      filter_needs(root, filter_level, filter_coded);
    }
    // Rights are worked out again for each candidate, since they may differ from those on the
    // base.
    const int entry_rights = rights(dn);
    if ((entry_rights & ldap::kRightSearch) == 0) return {false, false, 0};
    const int level = ldap::hidden_level(entry_rights);
    if (filter_coded && level < store::kSeesAllHidden) return {false, false, 0};
    // A filter on a field of level 2 skips entries where the user has level 1; a match would
    // otherwise reveal something about a value the user may not see.
    if (level < store::kSeesAllHidden && filter_level > level) return {false, false, 0};
    return {true, true, entry_rights};
  };
  visitor.visit = [&](store::SearchMatch& match) {
    found.push_back({std::move(match.dn), std::move(match.entry)});
    // The visitor answers false once the list is full: with a limit of 2, the first match gives
    // true and the second false. A limit of zero or less means no limit.
    return query.limit <= 0 || found.size() < static_cast<std::size_t>(query.limit);
  };
  bank->search(nullptr, query.base, options, *filter, visitor);
  return found;
}

std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of(", \t", start), text.size());
    // Neighbouring separators give an empty piece, which is dropped: "top, person" yields "top"
    // and "person".
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The counterpart of the zero byte that text_value() appends; a value with no bytes at all counts
// as binary.
bool value_is_binary(const store::EntryValue& value) { return value.bytes.empty() || value.bytes.back() != '\0'; }

std::string shown_value(const store::EntryValue& value) {
  // form_attributes() ignores exactly this text, so the two must change together; otherwise the
  // placeholder would be taken as a value.
  return value_is_binary(value) ? std::string("(binary data)") : std::string(value.text());
}

std::string entry_object_classes(const store::Entry& entry, std::string_view objectclass) {
  std::string out;
  for (const store::EntryAttribute& attribute : entry.attributes) {
    // Stops at the first attribute of another name, so only classes at the head of the entry are
    // listed.
    if (!foundation::equals_ignore_case(attribute.name, objectclass)) break;
    for (const store::EntryValue& value : attribute.values) {
      if (!out.empty()) out += ',';
      out += shown_value(value);
    }
  }
  return out;
}

}  // namespace kestrune::web
