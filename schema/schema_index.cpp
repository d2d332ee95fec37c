// Reading and writing the schema index files ("fields.idx", "struct.idx",
// "next.id", "map.idx"). Their layout is in index_format.h. Every rewrite goes
// through the durable-write helper, so a crash leaves the old or the new file
// and never a shortened one; the reader still copes with damaged files by
// dropping what it cannot read and reporting it.
#include <cstring>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "schema/index_format.h"
#include "schema/schema.h"

namespace kestrune::schema {

namespace fmt = index_format;
using foundation::log_error;
using foundation::log_info;

namespace {

// Writes the least significant byte first whatever the host's byte order, so 258 becomes the bytes
// 02 01 00 00. Reader::u32 undoes exactly this order.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length goes in front and no terminator follows: "cn" becomes 02 00 00 00 'c' 'n'. An empty
// text is just four zero bytes, which is how save_index stores a field without a match.
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Sequential reader over one file image; every read is bounds-checked so a
// damaged length can never reach past the end of the data.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool at_end() const { return pos_ >= data_.size(); }
  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }
  bool byte(uint8_t& v) {
    if (pos_ >= data_.size()) return false;
    v = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool u32(uint32_t& v) {
    // Subtracting from the size avoids an overflow that pos_ + 4 could have, but it relies on pos_
    // not lying past the end, or the unsigned difference would wrap to a huge value. The callers
    // keep to this by seeking just one byte beyond a tag they have read.
    if (data_.size() - pos_ < 4) return false;
    v = 0;
    // The inner cast to uint8_t matters where char is signed: a byte 0xFF would otherwise widen to
    // 0xFFFFFFFF and set the bits of the higher bytes too.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  // Negative numbers survive because save_index casts them to uint32_t first: -1 is stored as FF
  // FF FF FF and comes back as -1.
  bool i32(int32_t& v) {
    uint32_t u;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool text(std::string& out) {
    uint32_t n;
    // When the length reads but the text is cut short, pos_ already stands behind the length and
    // `out` is unchanged. The callers take this as a truncated record and stop.
    if (!u32(n) || data_.size() - pos_ < n) return false;
    out.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool id(ItemId& out) { return item_id_read(data_, pos_, out); }

 private:
  // A view, not a copy: the string handed to the constructor must outlive the reader.
  std::string_view data_;
  size_t pos_ = 0;
};

std::string index_path(const std::string& directory, const char* name) {
  return foundation::path_join(directory, name);
}

// The whole file, or false when it does not exist / cannot be read.
bool load_file(const std::string& path, std::string& data) {
  if (!foundation::file_exists(path)) return false;
  return foundation::read_file(path, data);
}

}  // namespace

// Needs fields_lock_ held exclusively by the caller, as read_index does. A false result does not
// mean nothing was loaded: sound records stay listed and the damaged ones are left out.
bool Schema::read_fields_index(std::string_view data) {
  Reader in(data);
  uint8_t version = 0;
  if (!in.byte(version)) return true;  // an empty file holds no fields
  if (version != static_cast<uint8_t>(fmt::kVersion)) {
    log_error("SCHEMA: Error 'fields.idx' Incorrect Version {%c}", version);
    return false;
  }
  bool ok = true;
  while (true) {
    size_t start = in.pos();
    uint8_t tag;
    if (!in.byte(tag)) break;
    // The tag is checked before the id is read: a stray byte read as an id
    // length would otherwise swallow the rest of the file without a word.
    if (tag != static_cast<uint8_t>(fmt::kFieldTag) && tag != static_cast<uint8_t>(fmt::kFieldTagShortFlags)) {
      log_error("SCHEMA: Loading 'fields.idx' {%d} {%c}", static_cast<int>(fields_.size()), version);
      ok = false;
      // Searches for the next record one byte at a time, so a run of stray bytes logs one error
      // for each until a byte equal to a tag turns up.
      in.seek(start + 1);
      continue;
    }
    ItemId id;
    if (!in.id(id)) {
      log_error("SCHEMA: Loading 'fields.idx' {%d} {%c}", static_cast<int>(fields_.size()), version);
      ok = false;
      // Without a readable id there is no telling where the record ends, so there is no place to
      // resume.
      break;
    }
    auto field = std::make_unique<SchemaField>();
    field->id = id;
    uint8_t type = 0;
    uint32_t flags = 0;
    int32_t usage = 0;
    // The order of the reads is the record layout, and && stops at the first failure so that later
    // parts are not read from a wrong position.
    bool whole = in.text(field->name) && in.byte(type) && in.i32(field->max_length);
    if (whole) {
      // The two tags differ just in the width of the flags, one byte or four. save_index writes
      // the four-byte form, so short records are widened by the next save.
      if (tag == static_cast<uint8_t>(fmt::kFieldTagShortFlags)) {
        uint8_t low;
        whole = in.byte(low);
        flags = low;
      } else {
        whole = in.u32(flags);
      }
    }
    std::string match;
    whole = whole && in.text(match) && in.i32(usage);
    // An id or name that is empty or already taken can only come from a
    // damaged file; keeping it would give two fields one id.
    bool sound = whole && !field->id.empty() && !field->name.empty() &&
                 field_by_id_locked(field->id) == nullptr && field_by_name_locked(field->name) == nullptr;
    if (!sound) {
      log_error("SCHEMA: Loading 'fields.idx' {%d} {%c}", static_cast<int>(fields_.size()), version);
      ok = false;
      if (!whole) break;  // cut short: nothing after it can be trusted
      // The record was read to its end, so the reader already stands at the next tag and loading
      // can go on.
      continue;
    }
    field->type = type;
    field->flags = flags;
    // An empty text stands for "no match", the counterpart of what save_index writes for an unset
    // one.
    if (!match.empty()) field->match = match;
    field->usage_count = usage;
    list_field_locked(std::move(field));
  }
  return ok;
}

// Members are stored as ids and looked up among the loaded fields, so the fields index must be
// read first. The structures hold plain pointers to those fields and do not own them.
bool Schema::read_struct_index(std::string_view data) {
  Reader in(data);
  uint8_t version = 0;
  if (!in.byte(version)) return true;
  if (version != static_cast<uint8_t>(fmt::kVersion)) {
    log_error("SCHEMA: Error 'struct.idx' Incorrect Version {%c}", version);
    return false;
  }
  bool ok = true;
  static constexpr const char* kClassWords[3] = {"SYSTEM", "REQUIRES", "ALLOWS"};
  while (true) {
    size_t start = in.pos();
    uint8_t tag;
    if (!in.byte(tag)) break;
    if (tag != static_cast<uint8_t>(fmt::kStructTag)) {
      log_error("SCHEMA: Loading 'struct.idx' {%d} {version=%c}", static_cast<int>(structures_.size()), version);
      ok = false;
      in.seek(start + 1);
      continue;
    }
    ItemId id;
    if (!in.id(id)) {
      log_error("SCHEMA: Loading 'struct.idx' {%d} {version=%c}", static_cast<int>(structures_.size()), version);
      ok = false;
      break;
    }
    auto structure = std::make_unique<SchemaStructure>();
    structure->id = id;
    bool whole = in.text(structure->name);
    bool members_known = true;
    // The order of these lists must agree with kClassWords and with the order in save_index,
    // otherwise members would change class on loading.
    std::vector<SchemaField*>* lists[3] = {&structure->system, &structure->required, &structure->allowed};
    for (int c = 0; c < 3 && whole; ++c) {
      uint32_t count;
      if (!in.u32(count)) {
        whole = false;
        break;
      }
      // The count is not trusted for reserving memory: a damaged, huge count simply ends at the
      // first id that cannot be read.
      for (uint32_t i = 0; i < count; ++i) {
        ItemId member;
        if (!in.id(member)) {
          whole = false;
          break;
        }
        SchemaField* field = field_by_id_locked(member);
        if (field == nullptr) {
          log_error("SCHEMA: Failed to Locate Var {%s} {%s} {%s}", member.printed().c_str(),
                    structure->name.c_str(), kClassWords[c]);
          // Reading goes on past an unknown member so that the reader reaches the next record, but
          // the structure is then dropped as a whole instead of being kept with a member missing.
          members_known = false;
          continue;
        }
        lists[c]->push_back(field);
      }
    }
    bool sound = whole && members_known && !structure->id.empty() && !structure->name.empty() &&
                 structure_by_id(structure->id) == nullptr && structure_by_name(structure->name) == nullptr;
    if (!sound) {
      log_error("SCHEMA: Loading 'struct.idx' {%d} {version=%c}", static_cast<int>(structures_.size()), version);
      ok = false;
      if (!whole) break;
      continue;
    }
    structures_.push_back(std::move(structure));
  }
  return ok;
}

// A file that is absent or cannot be opened leaves the result true, so an empty directory loads as
// an empty schema. The order counts: structures need the fields, and the counters are repaired
// once both are in.
bool Schema::read_index() {
  bool ok = true;
  std::string data;
  {
    std::unique_lock lock(fields_lock_);
    if (load_file(index_path(directory_, fmt::kFieldsFile), data)) ok = read_fields_index(data) && ok;
  }
  // The call stands left of && so that it runs even when the fields index had errors.
  if (load_file(index_path(directory_, fmt::kStructFile), data)) ok = read_struct_index(data) && ok;

  // Set before next.id is read, so a missing, unreadable or wrong-version file leaves usable
  // starting values.
  next_field_id_ = item_id_schema_initial();
  next_struct_id_ = item_id_schema_initial();
  if (load_file(index_path(directory_, fmt::kNextIdFile), data) && !data.empty()) {
    if (static_cast<uint8_t>(data[0]) != static_cast<uint8_t>(fmt::kVersion)) {
      log_error("SCHEMA: Error next.id Incorrect Version {%c}", data[0]);
      ok = false;
    } else {
      // Position 0 is the version byte; the field counter follows, then the structure counter, as
      // save_index appends them.
      size_t pos = 1;
      ItemId field_id, struct_id;
      if (item_id_read(data, pos, field_id) && field_id.is_schema_automatic() && field_id.length() >= 2)
        next_field_id_ = field_id;
      if (item_id_read(data, pos, struct_id) && struct_id.is_schema_automatic() && struct_id.length() >= 2)
        next_struct_id_ = struct_id;
    }
  }
  repair_counters();

  if (load_file(index_path(directory_, fmt::kMapFile), data)) {
    size_t pos = 0;
    while (pos < data.size()) {
      size_t end = data.find('\n', pos);
      // The last line counts even without a line end.
      if (end == std::string::npos) end = data.size();
      std::string_view line(data.data() + pos, end - pos);
      pos = end + 1;
      if (line.empty() || line[0] == '\r' || line[0] == '#') continue;
      std::vector<std::string_view> words;
      size_t i = 0;
      while (i < line.size() && words.size() < 3) {
        while (i < line.size() && std::strchr(" \t\r\n", line[i]) != nullptr && line[i] != '\0') ++i;
        size_t w = i;
        while (i < line.size() && std::strchr(" \t\r\n", line[i]) == nullptr) ++i;
        if (i > w) words.push_back(line.substr(w, i - w));
      }
      if (words.size() < 3) continue;
      // For the line "map mail address" this calls define_map("mail", "address"): the map's name,
      // then the name of its target, as save_index writes them.
      define_map(words[1], words[2]);
    }
  }

  log_info("SCHEMA: Loaded: %d Fields   %d Structures   %d Maps", static_cast<int>(field_count()),
           static_cast<int>(structures_.size()), static_cast<int>(maps_.size()));
  log_info("SCHEMA: '%s' Next Field ID   '%s' Next Struct ID  ", next_field_id_.printed().c_str(),
           next_struct_id_.printed().c_str());
  return ok;
}

void Schema::repair_counters() {
  if (next_field_id_.empty()) next_field_id_ = item_id_schema_initial();
  if (next_struct_id_.empty()) next_struct_id_ = item_id_schema_initial();
  auto raise = [](ItemId& counter, const ItemId& seen) {
    // Equality counts as well, since an id equal to the counter is already taken. With a counter
    // at 5, a seen 3 changes nothing, while a seen 5 or 7 is copied and then incremented.
    if (seen.is_schema_automatic() && item_id_counter_compare(seen, counter, 1) >= 0) {
      counter = seen;
      item_id_increment_schema(counter);
    }
  };
  for (const auto& f : fields_) raise(next_field_id_, f->id);
  for (const auto& s : structures_) raise(next_struct_id_, s->id);
}

// Builds all four images in memory before the first write. save_lock_ keeps two saves from mixing
// their files, and fields_lock_ is released before the disk is touched.
bool Schema::save_index() {
  std::lock_guard save(save_lock_);
  std::string fields_data(1, fmt::kVersion);
  std::string next_data(1, fmt::kVersion);
  size_t field_total;
  {
    std::shared_lock lock(fields_lock_);
    field_total = fields_.size();
    for (const auto& f : fields_) {
      fields_data.push_back(fmt::kFieldTag);
      item_id_append(f->id, fields_data);
      put_text(fields_data, f->name);
      fields_data.push_back(static_cast<char>(f->type));
      put_u32(fields_data, static_cast<uint32_t>(f->max_length));
      put_u32(fields_data, f->flags);
      put_text(fields_data, f->match ? std::string_view(*f->match) : std::string_view());
      put_u32(fields_data, static_cast<uint32_t>(f->usage_count.load()));
    }
    // Copied under the same lock as the field list, so the stored counter belongs to the fields
    // written with it.
    item_id_append(next_field_id_, next_data);
  }
  item_id_append(next_struct_id_, next_data);

  std::string struct_data(1, fmt::kVersion);
  for (const auto& s : structures_) {
    struct_data.push_back(fmt::kStructTag);
    item_id_append(s->id, struct_data);
    put_text(struct_data, s->name);
    for (const auto* list : {&s->system, &s->required, &s->allowed}) {
      put_u32(struct_data, static_cast<uint32_t>(list->size()));
      // Just the ids are stored; a member missing from the fields index would make the next load
      // drop the structure.
      for (const SchemaField* f : *list) item_id_append(f->id, struct_data);
    }
  }

  std::string map_data;
  for (const auto& m : maps_) {
    // A map without a structure must have a field, which is used here unchecked.
    const std::string& target = m->structure ? m->structure->name : m->field->name;
    map_data += "map ";
    map_data += m->name;
    map_data += ' ';
    map_data += target;
    map_data += fmt::kMapLineEnd;
  }

  log_info("SCHEMA: Saved: %d Fields   %d Structures   %d Maps", static_cast<int>(field_total),
           static_cast<int>(structures_.size()), static_cast<int>(maps_.size()));
  log_info("SCHEMA: '%s' Next Field ID   '%s' Next Struct ID  ", next_field_id_.printed().c_str(),
           next_struct_id_.printed().c_str());

  bool ok = true;
  // Each file is replaced by itself, not all four together. A crash after the fields index but
  // before next.id leaves an older counter, which repair_counters raises at the next load.
  const std::pair<const char*, const std::string*> files[] = {
      {fmt::kFieldsFile, &fields_data}, {fmt::kStructFile, &struct_data},
      {fmt::kNextIdFile, &next_data}, {fmt::kMapFile, &map_data}};
  for (const auto& [name, contents] : files) {
    std::string error;
    std::string path = index_path(directory_, name);
    if (!foundation::safe_write_file(path, *contents, &error)) {
      // A lost index rewrite would let the next start hand out ids again.
      log_error("SCHEMA: Failed to write {%s} (%s)", path.c_str(), error.c_str());
      // The remaining files are still written after a failure; the result tells the caller that at
      // least one was not.
      ok = false;
    }
  }
  return ok;
}

}  // namespace kestrune::schema
