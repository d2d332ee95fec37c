// The equality and substring indexes of the data access layer: for each
// indexed text field, the stored DNs holding a value (or, for substrings, a
// trigram of one), so an equality or substring search tests only those.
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

// The substring index keys its values by trigrams of their ASCII letters and
// digits, lowered, with every other character left out. A substring that a
// value matches under any text rule (case folded or not, spaces and hyphens
// insignificant or not) has its letters and digits, in order, inside the
// value's, so each of its trigrams is among the value's: the index never
// loses a match. A value with a byte outside ASCII (which normalisation may
// turn into ASCII letters) is keyed "unreduced" instead and is a candidate of
// every substring search of its field.
std::string gram_letters(std::string_view text, bool& reduced) {
  std::string out;
  reduced = true;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      reduced = false;
      return {};
    }
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z')) {
      out.push_back(c);
    } else if (u >= 'A' && u <= 'Z') {
      out.push_back(static_cast<char>(u + 32));
    }
  }
  return out;
}

constexpr std::size_t kGram = 3;

// Plain strings only: DN values compare in a normal form whose escapes can
// spell letters the stored text lacks, and object identifiers by name or
// number; neither keeps its letters as stored.
bool substring_indexable(const schema::SchemaField& field) {
  return field.type == schema::kTypeString && !field.coded();
}

std::uint64_t gram_key(std::string_view field_id, std::string_view gram) {
  std::string text;
  text.reserve(field_id.size() + 1 + gram.size());
  text.append(field_id);
  text.push_back('\1');
  text.append(gram);
  return std::hash<std::string_view>()(text);
}

std::uint64_t unreduced_key(std::string_view field_id) {
  std::string text(field_id);
  text.push_back('\2');
  return std::hash<std::string_view>()(text);
}

// The pieces of a substring test: its parts as sent, or the wildcard
// pattern's runs between "*" and "?".
std::vector<std::string> substring_pieces(const FilterNode& node) {
  std::vector<std::string> pieces;
  if (node.parts) {
    if (node.parts->initial) pieces.push_back(*node.parts->initial);
    for (const std::string& any : node.parts->any) pieces.push_back(any);
    if (node.parts->final_part) pieces.push_back(*node.parts->final_part);
    return pieces;
  }
  std::string run;
  for (char c : node.value) {
    if (c == '*' || c == '?') {
      if (!run.empty()) pieces.push_back(std::move(run));
      run.clear();
    } else {
      run.push_back(c);
    }
  }
  if (!run.empty()) pieces.push_back(std::move(run));
  return pieces;
}

}  // namespace

std::vector<std::uint64_t> DataAccess::gram_keys(const ParsedRecord& record,
                                                 const std::vector<std::string>& fields) const {
  std::vector<std::uint64_t> keys;
  for (const std::string& field : fields) {
    auto values = record_values(record, field, bins_directory_);
    if (!values) continue;
    for (const std::string& value : *values) {
      bool reduced = true;
      std::string letters = gram_letters(value, reduced);
      if (!reduced) {
        keys.push_back(unreduced_key(field));
        continue;
      }
      for (std::size_t i = 0; i + kGram <= letters.size(); ++i) {
        keys.push_back(gram_key(field, std::string_view(letters).substr(i, kGram)));
      }
    }
  }
  return keys;
}

std::vector<std::uint64_t> DataAccess::index_keys(const ParsedRecord& record, const IndexedFields& fields) const {
  std::vector<std::uint64_t> keys = equality_keys(record, fields.equality);
  std::vector<std::uint64_t> grams = gram_keys(record, fields.grams);
  keys.insert(keys.end(), grams.begin(), grams.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

DataAccess::IndexedFields DataAccess::indexed_fields() const {
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  return {equality_fields_, gram_fields_};
}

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
  std::vector<std::uint32_t> positions;
  positions.reserve(keys.size());
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < slot.keys.size() || b < keys.size()) {
    if (b == keys.size() || (a < slot.keys.size() && slot.keys[a] < keys[b])) {
      drop_posting(slot.keys[a], slot.positions[a]);
      ++a;
    } else if (a == slot.keys.size() || keys[b] < slot.keys[a]) {
      std::vector<const std::string*>& posting = postings_[keys[b]];
      positions.push_back(static_cast<std::uint32_t>(posting.size()));
      posting.push_back(self);
      ++b;
    } else {
      positions.push_back(slot.positions[a]);
      ++a;
      ++b;
    }
  }
  slot.keys = std::move(keys);
  slot.positions = std::move(positions);
}

void DataAccess::drop_posting(std::uint64_t key, std::uint32_t position) {
  auto it = postings_.find(key);
  if (it == postings_.end() || position >= it->second.size()) return;
  std::vector<const std::string*>& posting = it->second;
  const std::string* moved = posting.back();
  posting.pop_back();
  if (position < posting.size()) {
    posting[position] = moved;
    // The moved entry learns its new place under this key.
    auto entry = entries_.find(*moved);
    if (entry != entries_.end()) {
      IndexSlot& other = entry->second;
      auto at = std::lower_bound(other.keys.begin(), other.keys.end(), key);
      if (at != other.keys.end() && *at == key) {
        other.positions[static_cast<std::size_t>(at - other.keys.begin())] = position;
      }
    }
  }
  if (posting.empty()) postings_.erase(it);
}

void DataAccess::refresh_equality_keys(const std::string& dn) {
  const IndexedFields fields = indexed_fields();
  if (fields.empty()) return;
  auto where = index_get(dn);
  if (!where || !lock_bin(*where->bin)) return;
  BinReadGuard reading(where->bin);
  auto offset = locate_in_bin(*where->bin, *where);
  if (!offset) return;
  auto record = parse_record(where->bin->view(), where->bin->size, *offset);
  if (!record) return;
  std::vector<std::uint64_t> keys = index_keys(*record, fields);
  std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
  auto it = entries_.find(dn_key(dn));
  if (it != entries_.end() && it->second.where.record_id == where->record_id) {
    set_slot_keys(it->first, it->second, std::move(keys));
  }
}

bool DataAccess::index_equality_field(const schema::SchemaField& field) { return index_field(field, false); }

bool DataAccess::index_substring_field(const schema::SchemaField& field) {

  return substring_indexable(field) && index_field(field, true);
}

bool DataAccess::index_field(const schema::SchemaField& field, bool grams) {
  if (!ready_.load() || !equality_is_text(field)) return false;
  const std::string id(field.id.bytes());
  {
    std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
    const std::vector<std::string>& listed = grams ? gram_fields_ : equality_fields_;
    if (std::find(listed.begin(), listed.end(), id) != listed.end()) return true;
  }
  // No change runs while the field is read in: each holds tree_guard_. The
  // lock is only tried: a search made by a thread inside a change (a change
  // listener) must not wait for itself, and a search never queues behind
  // writers for this; the next equality search on the field tries again.
  std::unique_lock<std::shared_mutex> tree(tree_guard_, std::try_to_lock);
  if (!tree.owns_lock()) return false;
  {
    std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
    const std::vector<std::string>& listed = grams ? gram_fields_ : equality_fields_;
    if (std::find(listed.begin(), listed.end(), id) != listed.end()) return true;
  }
  // Everything is read before anything is applied: a busy bin leaves the
  // field unindexed (searches keep walking the tree), never half indexed.
  IndexedFields one;
  (grams ? one.grams : one.equality).push_back(id);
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
      std::vector<std::uint64_t> keys = index_keys(*parsed, one);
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
  (grams ? gram_fields_ : equality_fields_).push_back(id);
  return true;
}

std::optional<std::vector<std::string>> DataAccess::equality_candidates(const schema::SchemaField& field,
                                                                        std::string_view value) const {
  std::vector<std::string> out;
  if (!equality_postings(field, value, [&](const std::vector<const std::string*>& posting) {
        for (const std::string* key : posting) {
          auto entry = entries_.find(*key);
          if (entry != entries_.end()) out.push_back(entry->second.where.dn);
        }
      })) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::size_t> DataAccess::equality_candidate_count(const schema::SchemaField& field,
                                                               std::string_view value) const {
  std::size_t count = 0;
  if (!equality_postings(field, value,
                         [&](const std::vector<const std::string*>& posting) { count += posting.size(); })) {
    return std::nullopt;
  }
  return count;
}

bool DataAccess::equality_postings(const schema::SchemaField& field, std::string_view value,
                                   const std::function<void(const std::vector<const std::string*>&)>& each) const {
  if (!equality_is_text(field)) return false;
  const std::string id(field.id.bytes());
  // Every value text the filter's equality accepts: (objectClass=person)
  // also names the entries of the classes deriving from person. Worked out
  // before the index lock, which stays the innermost (the schema has its own).
  const std::vector<std::string> texts = filter_equality_texts(*schema_, field, value);
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  if (std::find(equality_fields_.begin(), equality_fields_.end(), id) == equality_fields_.end()) return false;
  for (const std::string& text : texts) {
    auto it = postings_.find(equality_key(id, text));
    if (it != postings_.end()) each(it->second);
  }
  return true;
}

bool DataAccess::check_equality_index(std::string* why) {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  const IndexedFields fields = indexed_fields();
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
      expected[it->first] = fields.empty() ? std::vector<std::uint64_t>() : index_keys(*parsed, fields);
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
    if (slot.positions.size() != slot.keys.size()) return fail("positions of '" + key + "' differ from its keys");
    for (std::size_t i = 0; i < slot.keys.size(); ++i) {
      auto posting = postings_.find(slot.keys[i]);
      if (posting == postings_.end() ||
          std::count(posting->second.begin(), posting->second.end(), &key) != 1) {
        return fail("'" + key + "' missing from a posting");
      }
      if (slot.positions[i] >= posting->second.size() || posting->second[slot.positions[i]] != &key) {
        return fail("'" + key + "' is not where its slot says in a posting");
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
  if (node.operation == kFilterSubstring && node.field && !substring_grams(node).empty()) {
    index_substring_field(*node.field);
  }
}

std::vector<std::string> DataAccess::substring_grams(const FilterNode& node) {
  std::vector<std::string> grams;
  for (const std::string& piece : substring_pieces(node)) {
    bool reduced = true;
    std::string letters = gram_letters(piece, reduced);
    if (!reduced) continue;  // no trigram of it can be trusted
    for (std::size_t i = 0; i + kGram <= letters.size(); ++i) grams.push_back(letters.substr(i, kGram));
  }
  return grams;
}

bool DataAccess::substring_postings(const FilterNode& node,
                                    const std::function<void(const std::vector<const std::string*>&)>& each) const {
  if (!node.field || !substring_indexable(*node.field)) return false;
  const std::vector<std::string> grams = substring_grams(node);
  if (grams.empty()) return false;
  const std::string id(node.field->id.bytes());
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  if (std::find(gram_fields_.begin(), gram_fields_.end(), id) == gram_fields_.end()) return false;
  // Every match holds every trigram, so the shortest posting of one of them
  // (with the values the index could not reduce) holds every match.
  static const std::vector<const std::string*> kNone;
  const std::vector<const std::string*>* shortest = nullptr;
  for (const std::string& gram : grams) {
    auto it = postings_.find(gram_key(id, gram));
    const std::vector<const std::string*>& posting = it == postings_.end() ? kNone : it->second;
    if (!shortest || posting.size() < shortest->size()) shortest = &posting;
  }
  each(*shortest);
  if (auto it = postings_.find(unreduced_key(id)); it != postings_.end()) each(it->second);
  return true;
}

std::optional<std::size_t> DataAccess::filter_candidate_count(const FilterNode& node) const {
  if (node.operation & kFilterNot) return std::nullopt;
  const bool all = (node.operation & kFilterAnd) != 0;
  if (all || (node.operation & kFilterOr)) {
    auto a = node.first ? filter_candidate_count(*node.first) : std::nullopt;
    auto b = node.second ? filter_candidate_count(*node.second) : std::nullopt;
    if (all) {
      if (!a || (b && *b < *a)) return b;
      return a;
    }
    if (!a || !b) return std::nullopt;
    return *a + *b;
  }
  if (node.operation == kFilterSubstring && !node.dn_attributes) {
    std::size_t count = 0;
    if (!substring_postings(node, [&](const std::vector<const std::string*>& posting) { count += posting.size(); })) {
      return std::nullopt;
    }
    return count;
  }
  // dnAttributes also matches entries by their DN, which the index does not hold.
  if (node.operation != kFilterEquality || !node.field || node.dn_attributes) return std::nullopt;
  return equality_candidate_count(*node.field, node.value);
}

std::optional<std::vector<std::string>> DataAccess::filter_candidates(const FilterNode& node) const {
  if (node.operation & kFilterNot) return std::nullopt;
  const bool all = (node.operation & kFilterAnd) != 0;
  if (all) {
    // Either side alone already holds every match of the AND, so only the
    // smaller is listed: (&(objectClass=person)(uid=x)) copies one DN, not
    // every person. The sizes come from the postings without listing them.
    const FilterNode* first = node.first.get();
    const FilterNode* second = node.second.get();
    auto a = first ? filter_candidate_count(*first) : std::nullopt;
    auto b = second ? filter_candidate_count(*second) : std::nullopt;
    if (!a && !b) return std::nullopt;
    return filter_candidates((!a || (b && *b < *a)) ? *second : *first);
  }
  if (node.operation & kFilterOr) {
    auto a = node.first ? filter_candidates(*node.first) : std::nullopt;
    if (!a) return std::nullopt;
    auto b = node.second ? filter_candidates(*node.second) : std::nullopt;
    if (!b) return std::nullopt;
    a->insert(a->end(), b->begin(), b->end());
    return a;
  }
  if (node.operation == kFilterSubstring && !node.dn_attributes) {
    std::vector<std::string> out;
    if (!substring_postings(node, [&](const std::vector<const std::string*>& posting) {
          for (const std::string* key : posting) {
            auto entry = entries_.find(*key);
            if (entry != entries_.end()) out.push_back(entry->second.where.dn);
          }
        })) {
      return std::nullopt;
    }
    return out;
  }
  // dnAttributes also matches entries by their DN, which the index does not hold.
  if (node.operation != kFilterEquality || !node.field || node.dn_attributes) return std::nullopt;
  return equality_candidates(*node.field, node.value);
}

}  // namespace kestrune::store
