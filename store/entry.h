// Entry: the in-memory form of a directory entry that every layer passes
// around - what the LDAP handlers decode, what the bank validates, what a bin
// record is built from and read back into. Attribute tags carry the meaning
// of a modification so that merging a stored record keeps the client's
// replacements and drops its deletions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::store {

class Bin;
class FieldCatalog;
struct ParsedRecord;

// Attribute tags.
inline constexpr std::int32_t kTagAdd = 0;       // ordinary, or "add these values"
inline constexpr std::int32_t kTagDelete = 1;    // delete the attribute
inline constexpr std::int32_t kTagReplace = 2;   // replace; also values the store writes itself
inline constexpr std::int32_t kTagStored = -1;   // taken from a stored record while merging

// Validation states (set by entry validation).
inline constexpr std::int32_t kStateUnchecked = 0;
inline constexpr std::int32_t kStateObjectClass = 1;
inline constexpr std::int32_t kStateAlias = 2;
inline constexpr std::int32_t kStateRequired = 3;
inline constexpr std::int32_t kStateAllowed = 4;

// One value. A text value holds its terminating zero byte and its length
// counts it; a binary value holds exactly its bytes.
struct EntryValue {
  std::string bytes;

  std::int32_t length() const { return static_cast<std::int32_t>(bytes.size()); }
  // The text without its terminating zero (a binary value is returned whole).
  std::string_view text() const {
    std::string_view view(bytes);
    if (!view.empty() && view.back() == '\0') view.remove_suffix(1);
    return view;
  }
};

struct EntryAttribute {
  std::int32_t tag = kTagAdd;
  std::int32_t state = kStateUnchecked;
  std::string name;
  std::vector<EntryValue> values;
};

struct Entry {
  std::optional<std::string> dn;
  std::vector<EntryAttribute> attributes;
};

// db_entry_add_list: the first attribute named `name` (ASCII case ignored)
// receives the value, unless `tag` is kTagStored and that attribute's tag is
// not zero (a modification keeps only its own values). Without such an
// attribute a new one with `tag` is appended. `length` -1 means a text: the
// bytes up to the first zero plus a terminating zero. Returns the attribute,
// or nullptr when the value was left out; the pointer is valid until the
// entry's attribute list next changes.
EntryAttribute* db_entry_add_list(Entry& entry, std::int32_t tag, std::string_view name, const char* bytes,
                                  std::int32_t length);
// Text convenience: the value is `text` plus its terminating zero.
EntryAttribute* db_entry_add_text(Entry& entry, std::int32_t tag, std::string_view name, std::string_view text);
// The same rule for a whole list of values.
EntryAttribute* db_entry_add_list(Entry& entry, std::int32_t tag, std::string_view name,
                                  const std::vector<EntryValue>& values);
// The same, taking the values over instead of copying them.
EntryAttribute* db_entry_add_list(Entry& entry, std::int32_t tag, std::string_view name,
                                  std::vector<EntryValue>&& values);

// Drops every attribute tagged kTagDelete.
void entry_remove_tagged(Entry& entry);

EntryAttribute* entry_attribute_at(Entry& entry, std::size_t index);
std::optional<EntryAttribute> entry_take_attribute(Entry& entry, std::size_t index);
void entry_insert_attribute(Entry& entry, EntryAttribute attribute, std::size_t index);
EntryAttribute* entry_find_attribute(Entry& entry, std::string_view name);

// Reads the record at `offset` of `image` into a new Entry: every attribute
// whose field id names a field of `catalog` (others are skipped) gets its
// values with tag kTagAdd; values kept in value files are read from files
// inside `bins_root`. Nothing for a cleared or malformed record.
std::optional<Entry> entry_of_record(const FieldCatalog& catalog, std::string_view image, std::size_t offset,
                                     std::string_view bins_root);

// The same for a record already parsed (its views must still point into a
// live image): a search reads each match once this way.
std::optional<Entry> entry_of_parsed(const FieldCatalog& catalog, const ParsedRecord& record,
                                     std::string_view bins_root);

// schema_update: merges the stored record into `entry`: its values are added
// with kTagStored (so attributes the entry carries with a non-zero tag keep
// only their new values), then attributes tagged kTagDelete are removed.
// False when the record is cleared or malformed (the entry is left as it was).
bool schema_update(const FieldCatalog& catalog, Entry& entry, std::string_view image, std::size_t offset,
                   std::string_view bins_root);

}  // namespace kestrune::store
