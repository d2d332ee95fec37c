// What the directory pages read through: the loaded store, the request's
// user and the rules that decide what of an entry that user may see.
//
// The one idea: the pages apply the very checks an LDAP search applies -
// SEARCH right and hidden level per entry, hidden and coded fields never
// usable as search terms - so that a page never shows, or lets a user probe
// for, anything the same user could not read over LDAP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/service/users.h"
#include "store/entry.h"
#include "store/filter.h"

namespace kestrune::ldap {
struct LdapShared;
}
namespace kestrune::store {
class DataBank;
}
namespace kestrune::schema {
class Schema;
}

namespace kestrune::web {

class VariableSet;

struct DirectoryView {
  std::shared_ptr<ldap::LdapShared> shared;  // held while the page runs
  store::DataBank* bank = nullptr;
  const ldap::UserRecord* user = nullptr;

  // The store in force (null bank when none) for `user`.
  static DirectoryView current(const ldap::UserRecord* user);
  bool ready() const { return bank != nullptr; }
  schema::Schema& schema() const;

  int rights(std::string_view dn) const;
  int hidden_level(std::string_view dn) const;
  // The entry when the user has the SEARCH right on it.
  std::optional<store::Entry> readable_entry(std::string_view dn) const;
  bool exists(std::string_view dn) const;
  // Hidden from a user of `level`: below 20, a name without a schema field
  // or a field hidden above the level.
  bool field_hidden(std::string_view name, int level) const;
  // Written by the server only (SYSTEM-MOD): an edit form shows it as text.
  bool field_system(std::string_view name) const;

  // The DNs one level below (or in the subtree of) `base` whose entries
  // the user may search, with the entries; at most `limit` (0: no limit).
  struct Found {
    std::string dn;
    std::optional<store::Entry> entry;
  };
  struct Query {
    std::string base;
    bool subtree = false;
    int limit = 0;
  };
  // A test on a field the user may not read matches nothing (no oracle).
  std::vector<Found> search(const Query& query, std::unique_ptr<store::FilterNode> filter) const;
};

// A list of names separated by commas, blanks or tabs (object classes).
std::vector<std::string> split_names(std::string_view text);

// The text an attribute value shows as: the text, or "(binary data)".
bool value_is_binary(const store::EntryValue& value);
std::string shown_value(const store::EntryValue& value);
// The object classes of an entry: the values of its leading attributes named
// `objectclass`, joined with ",".
std::string entry_object_classes(const store::Entry& entry, std::string_view objectclass);

}  // namespace kestrune::web
