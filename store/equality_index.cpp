// The equality index of the data access layer: for each indexed text field,
// the stored DNs holding a value, so an equality search tests only those.
//
// The one idea: text fields compare byte for byte or without regard to ASCII
// case, so the lowered value is a key that every equal value shares. Keys
// are hashes: a collision only adds a candidate, which the filter then
// refuses; the index narrows a search down, it never decides a match.
#include <algorithm>

#include "foundation/strings.h"
#include "store/bin_record.h"
#include "store/data_access.h"
#include "store/dn.h"
#include "store/record_walk.h"

namespace kestrune::store {

namespace {

bool equality_is_text(const schema::SchemaField& field) {
  if (field.coded()) return false;
  switch (field.type) {
    case schema::kTypeBinary:
    case schema::kTypeBitString:
    case schema::kTypeInteger:
    case schema::kTypeBool:
    case schema::kTypeTime:
      return false;
    default:
      return true;
  }
}

std::uint64_t equality_key(std::string_view field_id, std::string_view value) {
  std::string text;
  text.reserve(field_id.size() + 1 + value.size());
  text.append(field_id);
  text.push_back('\0');
  for (char c : value) text.push_back(foundation::ascii_lower(c));
  return std::hash<std::string_view>()(text);
}

}  // namespace

std::vector<std::uint64_t> DataAccess::equality_keys(const ParsedRecord& record,
                                                     const std::vector<std::string>& fields) const {
  std::vector<std::uint64_t> keys;
  for (const std::string& field : fields) {
    auto values = record_values(record, field, bins_directory_);
    if (!values) continue;
    // Keyed on the form the filter compares (DN values in DN normal form),
    // so an index answer is never narrower than the filter's.
    const schema::SchemaField* known = schema_->field_by_id(schema::ItemId::from_bytes(field));
    for (const std::string& value : *values) {
      keys.push_back(equality_key(field, known ? filter_equality_text(*known, value) : value));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void DataAccess::set_slot_keys(const std::string& key, IndexSlot& slot, std::vector<std::uint64_t> keys) {
  // Only the keys that change are touched: a modify of one attribute leaves
  // the long postings of the others alone.
  const std::string* self = &key;
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < slot.keys.size() || b < keys.size()) {
    if (b == keys.size() || (a < slot.keys.size() && slot.keys[a] < keys[b])) {
      auto it = postings_.find(slot.keys[a]);
      if (it != postings_.end()) {
        std::erase(it->second, self);
        if (it->second.empty()) postings_.erase(it);
      }
      ++a;
    } else if (a == slot.keys.size() || keys[b] < slot.keys[a]) {
      postings_[keys[b]].push_back(self);
      ++b;
    } else {
      ++a;
      ++b;
    }
  }
  slot.keys = std::move(keys);
}

void DataAccess::refresh_equality_keys(const std::string& dn) {
  std::vector<std::string> fields;
  {
    std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
    fields = equality_fields_;
  }
  if (fields.empty()) return;
  auto where = index_get(dn);
  if (!where || !lock_bin(*where->bin)) return;
  BinReadGuard reading(where->bin);
  auto offset = locate_in_bin(*where->bin, *where);
  if (!offset) return;
  auto record = parse_record(where->bin->view(), where->bin->size, *offset);
  if (!record) return;
  std::vector<std::uint64_t> keys = equality_keys(*record, fields);
  std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
  auto it = entries_.find(dn_key(dn));
  if (it != entries_.end() && it->second.where.record_id == where->record_id) {
    set_slot_keys(it->first, it->second, std::move(keys));
  }
}

bool DataAccess::index_equality_field(const schema::SchemaField& field) {
  if (!ready_.load() || !equality_is_text(field)) return false;
  const std::string id(field.id.bytes());
  {
    std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
    if (std::find(equality_fields_.begin(), equality_fields_.end(), id) != equality_fields_.end()) return true;
  }
  // No change runs while the field is read in: each holds tree_guard_. The
  // lock is only tried: a search made by a thread inside a change (a change
  // listener) must not wait for itself, and a search never queues behind
  // writers for this; the next equality search on the field tries again.
  std::unique_lock<std::shared_mutex> tree(tree_guard_, std::try_to_lock);
  if (!tree.owns_lock()) return false;
  {
    std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
    if (std::find(equality_fields_.begin(), equality_fields_.end(), id) != equality_fields_.end()) return true;
  }
  // Everything is read before anything is applied: a busy bin leaves the
  // field unindexed (searches keep walking the tree), never half indexed.
  const std::vector<std::string> one{id};
  struct Found {
    Bin* bin;
    std::string key;
    std::string record_id;
    std::vector<std::uint64_t> keys;
  };
  std::vector<Found> found;
  for (Bin* bin : bins()) {
    if (!lock_bin(*bin)) return false;
    BinReadGuard reading(bin);
    for_each_record(*bin, [&](std::size_t offset, std::string_view dn) {
      auto parsed = parse_record(bin->view(), bin->size, offset);
      if (!parsed || parsed->cleared) return true;
      std::vector<std::uint64_t> keys = equality_keys(*parsed, one);
      if (!keys.empty()) found.push_back({bin, dn_key(dn), std::string(parsed->id), std::move(keys)});
      return true;
    });
  }
  std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
  for (Found& item : found) {
    auto it = entries_.find(item.key);
    // Only the live record of a DN counts, not one a newer record superseded.
    if (it == entries_.end() || it->second.where.bin != item.bin || it->second.where.record_id != item.record_id) {
      continue;
    }
    std::vector<std::uint64_t> merged = it->second.keys;
    merged.insert(merged.end(), item.keys.begin(), item.keys.end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    set_slot_keys(it->first, it->second, std::move(merged));
  }
  equality_fields_.push_back(id);
  equality_indexed_.store(true);
  return true;
}

std::optional<std::vector<std::string>> DataAccess::equality_candidates(const schema::SchemaField& field,
                                                                        std::string_view value) const {
  if (!equality_is_text(field)) return std::nullopt;
  const std::string id(field.id.bytes());
  // Every value text the filter's equality accepts: (objectClass=person)
  // also names the entries of the classes deriving from person. Worked out
  // before the index lock, which stays the innermost (the schema has its own).
  const std::vector<std::string> texts = filter_equality_texts(*schema_, field, value);
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  if (std::find(equality_fields_.begin(), equality_fields_.end(), id) == equality_fields_.end()) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    auto it = postings_.find(equality_key(id, text));
    if (it == postings_.end()) continue;
    for (const std::string* key : it->second) {
      auto entry = entries_.find(*key);
      if (entry != entries_.end()) out.push_back(entry->second.where.dn);
    }
  }
  return out;
}

bool DataAccess::check_equality_index(std::string* why) {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  std::vector<std::string> fields;
  {
    std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
    fields = equality_fields_;
  }
  std::shared_lock<std::shared_mutex> tree(tree_guard_);
  std::unordered_map<std::string, std::vector<std::uint64_t>> expected;
  for (Bin* bin : bins()) {
    if (!lock_bin(*bin)) return fail("busy bin " + bin->path);
    BinReadGuard reading(bin);
    std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
    for_each_record(*bin, [&](std::size_t offset, std::string_view dn) {
      auto parsed = parse_record(bin->view(), bin->size, offset);
      if (!parsed || parsed->cleared) return true;
      auto it = entries_.find(dn_key(dn));
      if (it == entries_.end() || it->second.where.bin != bin || it->second.where.record_id != parsed->id) {
        return true;
      }
      expected[it->first] = fields.empty() ? std::vector<std::uint64_t>() : equality_keys(*parsed, fields);
      return true;
    });
  }
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  if (expected.size() != entries_.size()) {
    return fail("records found for " + std::to_string(expected.size()) + " of " + std::to_string(entries_.size()) +
                " indexed DNs");
  }
  std::size_t postings = 0;
  for (const auto& [key, slot] : entries_) {
    auto it = expected.find(key);
    if (it == expected.end()) return fail("no record for '" + key + "'");
    if (it->second != slot.keys) return fail("keys of '" + key + "' differ from its record");
    for (std::uint64_t k : slot.keys) {
      auto posting = postings_.find(k);
      if (posting == postings_.end() ||
          std::count(posting->second.begin(), posting->second.end(), &key) != 1) {
        return fail("'" + key + "' missing from a posting");
      }
    }
    postings += slot.keys.size();
  }
  std::size_t held = 0;
  for (const auto& [k, list] : postings_) held += list.size();
  if (held != postings) return fail("postings hold " + std::to_string(held) + " keys, entries " + std::to_string(postings));
  return true;
}


void DataAccess::index_filter_fields(const FilterNode& node) {
  if (node.operation & (kFilterAnd | kFilterOr)) {
    if (node.first) index_filter_fields(*node.first);
    if (node.second) index_filter_fields(*node.second);
    return;
  }
  if (node.operation == kFilterEquality && node.field) index_equality_field(*node.field);
}

std::optional<std::vector<std::string>> DataAccess::filter_candidates(const FilterNode& node) const {
  if (node.operation & kFilterNot) return std::nullopt;
  const bool all = (node.operation & kFilterAnd) != 0;
  if (all || (node.operation & kFilterOr)) {
    auto a = node.first ? filter_candidates(*node.first) : std::nullopt;
    auto b = node.second ? filter_candidates(*node.second) : std::nullopt;
    if (all) {
      // Either side alone already holds every match of the AND.
      if (!a || (b && b->size() < a->size())) return b;
      return a;
    }
    if (!a || !b) return std::nullopt;
    a->insert(a->end(), b->begin(), b->end());
    return a;
  }
  // dnAttributes also matches entries by their DN, which the index does not hold.
  if (node.operation != kFilterEquality || !node.field || node.dn_attributes) return std::nullopt;
  return equality_candidates(*node.field, node.value);
}

}  // namespace kestrune::store
