// Entry lists and the reading of stored records into entries; see entry.h.
#include "store/entry.h"

#include <algorithm>
#include <cstring>

#include "foundation/log.h"
#include "store/bin_format.h"
#include "store/bin_record.h"

namespace kestrune::store {

namespace {

// Each name match in these functions goes through here, so adding, finding and merging agree on
// which names are the same.
bool same_name(std::string_view a, std::string_view b) { return compare_dn(a, b) == 0; }

// Any negative length means a zero-terminated text, so "abc" with -1 becomes four bytes. A length
// of zero or more copies exactly that many bytes, embedded zeros included, and adds no terminator.
// A null pointer gives a value of no bytes, which the caller still appends.
EntryValue make_value(const char* bytes, std::int32_t length) {
  EntryValue value;
  if (!bytes) return value;
  if (length < 0) {
    value.bytes.assign(bytes, std::strlen(bytes));
    value.bytes.push_back('\0');
  } else {
    value.bytes.assign(bytes, static_cast<std::size_t>(length));
  }
  return value;
}

// The attribute that receives values under `name`, or nullptr when a stored
// value must give way to a modification of that attribute.
EntryAttribute* receiving_attribute(Entry& entry, std::int32_t tag, std::string_view name, bool& left_out) {
  left_out = false;
  for (auto& attribute : entry.attributes) {
    if (!same_name(attribute.name, name)) continue;
    // The test is "not kTagAdd", so an attribute tagged kTagStored by an earlier add refuses
    // further stored values just as a replaced or deleted one does.
    if (tag == kTagStored && attribute.tag != kTagAdd) {
      left_out = true;
      return nullptr;
    }
    return &attribute;
  }
  // The tag matters only here: an attribute that already exists keeps its own tag whatever the
  // caller passes. The push_back may move the whole list, so attribute pointers obtained earlier
  // must not be used afterwards.
  EntryAttribute added;
  added.tag = tag;
  added.name = std::string(name);
  entry.attributes.push_back(std::move(added));
  return &entry.attributes.back();
}

// Collects the values of `record`'s attributes into (name, values) pairs for
// every field the catalog knows, reading value files. A value file that
// cannot be read (the reader logs its name) yields no value, and an
// attribute left without values is left out, so the entry stays readable.
bool collect(const FieldCatalog& catalog, const ParsedRecord& record, std::string_view bins_root, bool exact_binary,
             std::vector<std::pair<std::string, std::vector<EntryValue>>>& out) {
  for (const auto& attribute : record.attributes) {
    auto field = catalog.field_for_id(attribute.field_id);
    if (!field) continue;
    std::vector<EntryValue> values;
    for (const auto& stored : attribute.values) {
      auto bytes = read_record_value(stored, bins_root);
      if (!bytes) continue;
      EntryValue value;
      value.bytes = std::move(*bytes);
      // entry_of_parsed passes false and gets the terminator ensured, an empty text becoming a
      // single zero byte; schema_update passes true and takes the bytes as read.
      if (!exact_binary && !stored.binary) {
        // Text values carry exactly one terminating zero, even from a file.
        if (value.bytes.empty() || value.bytes.back() != '\0') value.bytes.push_back('\0');
      }
      values.push_back(std::move(value));
    }
    // Only an attribute that lost all its values to failed reads is dropped; one stored with no
    // values at all is kept with an empty list.
    if (values.empty() && !attribute.values.empty()) continue;
    out.emplace_back(field->name, std::move(values));
  }
  return true;
}

}  // namespace

EntryAttribute* db_entry_add_list(Entry& entry, std::int32_t tag, std::string_view name, const char* bytes,
                                  std::int32_t length) {
  bool left_out = false;
  EntryAttribute* attribute = receiving_attribute(entry, tag, name, left_out);
  if (!attribute) return nullptr;
  attribute->values.push_back(make_value(bytes, length));
  return attribute;
}

// Unlike a length of -1 in db_entry_add_list, the whole view is taken, so a zero inside `text`
// does not cut it short.
EntryAttribute* db_entry_add_text(Entry& entry, std::int32_t tag, std::string_view name, std::string_view text) {
  bool left_out = false;
  EntryAttribute* attribute = receiving_attribute(entry, tag, name, left_out);
  if (!attribute) return nullptr;
  EntryValue value;
  value.bytes.assign(text);
  value.bytes.push_back('\0');
  attribute->values.push_back(std::move(value));
  return attribute;
}

EntryAttribute* db_entry_add_list(Entry& entry, std::int32_t tag, std::string_view name,
                                  const std::vector<EntryValue>& values) {
  bool left_out = false;
  EntryAttribute* attribute = receiving_attribute(entry, tag, name, left_out);
  if (!attribute) return nullptr;
  // `values` must not be this attribute's own list, since a vector cannot insert a range of
  // itself. An empty list still leaves the attribute in place, newly created if need be.
  attribute->values.insert(attribute->values.end(), values.begin(), values.end());
  return attribute;
}

EntryAttribute* db_entry_add_list(Entry& entry, std::int32_t tag, std::string_view name,
                                  std::vector<EntryValue>&& values) {
  bool left_out = false;
  EntryAttribute* attribute = receiving_attribute(entry, tag, name, left_out);
  // On this return nothing has been moved yet, so the caller's list is still intact.
  if (!attribute) return nullptr;
  // An empty attribute takes over the whole list at once; otherwise the values are moved one by
  // one behind those already there.
  if (attribute->values.empty()) {
    attribute->values = std::move(values);
  } else {
    attribute->values.insert(attribute->values.end(), std::make_move_iterator(values.begin()),
                             std::make_move_iterator(values.end()));
  }
  return attribute;
}

void entry_remove_tagged(Entry& entry) {
  // The remaining attributes keep their relative order but shift down, so indexes and pointers
  // taken before no longer hold.
  entry.attributes.erase(std::remove_if(entry.attributes.begin(), entry.attributes.end(),
                                        [](const EntryAttribute& a) { return a.tag == kTagDelete; }),
                         entry.attributes.end());
}

EntryAttribute* entry_attribute_at(Entry& entry, std::size_t index) {
  return index < entry.attributes.size() ? &entry.attributes[index] : nullptr;
}

// Later attributes move down by one, so an index for a following entry_insert_attribute counts
// positions after the removal: taking 0 from a, b, c and inserting at 2 gives b, c, a.
std::optional<EntryAttribute> entry_take_attribute(Entry& entry, std::size_t index) {
  if (index >= entry.attributes.size()) return std::nullopt;
  EntryAttribute taken = std::move(entry.attributes[index]);
  entry.attributes.erase(entry.attributes.begin() + static_cast<std::ptrdiff_t>(index));
  return taken;
}

void entry_insert_attribute(Entry& entry, EntryAttribute attribute, std::size_t index) {
  // An index past the end appends instead of failing.
  index = std::min(index, entry.attributes.size());
  entry.attributes.insert(entry.attributes.begin() + static_cast<std::ptrdiff_t>(index), std::move(attribute));
}

EntryAttribute* entry_find_attribute(Entry& entry, std::string_view name) {
  for (auto& attribute : entry.attributes) {
    if (same_name(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

std::optional<Entry> entry_of_record(const FieldCatalog& catalog, std::string_view image, std::size_t offset,
                                     std::string_view bins_root) {
  auto record = parse_record(image, image.size(), offset);
  if (!record) return std::nullopt;
  return entry_of_parsed(catalog, *record, bins_root);
}

std::optional<Entry> entry_of_parsed(const FieldCatalog& catalog, const ParsedRecord& record,
                                     std::string_view bins_root) {
  if (record.cleared) return std::nullopt;
  std::vector<std::pair<std::string, std::vector<EntryValue>>> attributes;
  if (!collect(catalog, record, bins_root, false, attributes)) return std::nullopt;
  Entry entry;
  entry.dn = std::string(record.dn);
  entry.attributes.reserve(attributes.size());
  // Fields that resolve to the same name end up in one attribute, their values in record order.
  for (auto& [name, values] : attributes) db_entry_add_list(entry, kTagAdd, name, std::move(values));
  return entry;
}

bool schema_update(const FieldCatalog& catalog, Entry& entry, std::string_view image, std::size_t offset,
                   std::string_view bins_root) {
  auto record = parse_record(image, image.size(), offset);
  // Every failure returns before the first add, which is what leaves the entry untouched.
  if (!record || record->cleared) return false;
  std::vector<std::pair<std::string, std::vector<EntryValue>>> attributes;
  if (!collect(catalog, *record, bins_root, true, attributes)) {
    foundation::log_error("Memory Allocation Error in 'schema_update'");
    return false;
  }
  for (auto& [name, values] : attributes) db_entry_add_list(entry, kTagStored, name, std::move(values));
  // Removal must come after the merge: an attribute tagged kTagDelete has to be in the list still
  // to turn its stored values away. Removed first, a deleted "mail" would come back from the
  // record as a new kTagStored attribute.
  entry_remove_tagged(entry);
  return true;
}

}  // namespace kestrune::store
