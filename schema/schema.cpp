// Schema lookups, the load sequence (index files, then definition files), map
// resolution, on-demand field creation and the field printout. The parser of
// the definition language is in schema_parser.cpp, the index files in
// schema_index.cpp.
#include "schema/schema.h"

#include <atomic>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "schema/schema_parser.h"

namespace kestrune::schema {

using foundation::equals_ignore_case;
using foundation::log_debug;
using foundation::log_error;
using foundation::log_info;

// Written by hand because std::atomic cannot be copied; the count is loaded and starts a counter
// of its own. A member added to SchemaField must be added here and in operator= too, or copies
// silently lose it.
SchemaField::SchemaField(const SchemaField& other)
    : id(other.id),
      name(other.name),
      type(other.type),
      max_length(other.max_length),
      flags(other.flags),
      match(other.match),
      usage_count(other.usage_count.load()),
      definition_count(other.definition_count) {}

SchemaField& SchemaField::operator=(const SchemaField& other) {
  if (this != &other) {
    id = other.id;
    name = other.name;
    type = other.type;
    max_length = other.max_length;
    flags = other.flags;
    match = other.match;
    usage_count = other.usage_count.load();
    definition_count = other.definition_count;
  }
  return *this;
}

// The order of the tests matters: a load that added definitions ends with code 1 and index_saved
// set, and is still reported as "changed".
const char* SchemaLoadResult::outcome() const {
  if (code < 0) return "broken";
  if (code == 0 || index_saved) return "changed";
  return "unchanged";
}

const char* field_type_name(uint8_t type) {
  static constexpr const char* kNames[] = {"BINARY", "STRING", "BIT_STRING", "OID_STRING",
                                           "DN",     "INTEGER", "BOOL",      "TIME"};
  // Type codes start at 1, so code 6 reads kNames[5], "INTEGER"; 0 and 9 fall through to
  // "UNKNOWN".
  if (type >= 1 && type <= 8) return kNames[type - 1];
  return "UNKNOWN";
}

// Flags 0x3001 on an unlimited string field print as " = STRING,SINGLE-VALUE,HIDDEN3": a zero
// length limit and a zero hidden level leave no trace.
std::string field_printout(const SchemaField& field) {
  std::string out = "[" + field.id.printed() + "]" + field.name + " = " + field_type_name(field.type);
  if (field.max_length > 0) out += "[" + std::to_string(field.max_length) + "]";
  struct FlagWord {
    uint32_t flag;
    const char* text;
  };
  // The words come out in the order of this table, not of the bits. kFlagMatch has no entry
  // because the pattern itself is printed last.
  static constexpr FlagWord kWords[] = {
      {kFlagSingleValue, ",SINGLE-VALUE"}, {kFlagMatchCase, ",MATCH-CASE"}, {kFlagAdminMod, ",ADMIN"},
      {kFlagSystemMod, ",SYSTEM"},         {kFlagCodedSsha, ",CODED_SSHA"}, {kFlagCodedSha, ",CODED_SHA"},
      {kFlagCodedCrypt, ",CODED_CRYPT"},   {kFlagCodedMd5, ",CODED_MD5"},
  };
  for (const auto& w : kWords)
    if (field.flags & w.flag) out += w.text;
  if (field.hidden() > 0) out += ",HIDDEN" + std::to_string(field.hidden());
  if (field.match) out += ",MATCH(" + *field.match + ")";
  return out;
}

// ---- Lookups ----------------------------------------------------------------

namespace {

// Both the keys of fields_by_name_ and those of the per-thread cache are made here; a key built
// any other way would miss its field.
std::string lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = foundation::ascii_lower(c);
  return out;
}

// Counting starts at 1, so the 0 of a fresh ResolvedNames belongs to no schema.
std::atomic<std::uint64_t> next_schema_serial{1};

// The field names one thread resolved, for the schema of `serial`. Only
// names of fields are kept: a field may be created for an unknown name later
// and an alias may change its target, while a field, once listed, keeps its
// name and place for the schema's life.
struct ResolvedNames {
  std::uint64_t serial = 0;
  std::unordered_map<std::string, SchemaField*> fields;
};
// Holds names for one schema at a time; a thread that switches between two schemas empties it at
// each switch.
thread_local ResolvedNames resolved_names;

}  // namespace

// A number rather than the address identifies the schema: a new Schema may be placed where a
// destroyed one was, and cached pointers would then seem to belong to it.
Schema::Schema() : serial_(next_schema_serial++) {}

// The caller holds fields_lock_, shared or exclusive, or runs during start-up; the lock is not
// taken here.
SchemaField* Schema::field_by_name_locked(std::string_view name) const {
  auto it = fields_by_name_.find(lowered(name));
  return it == fields_by_name_.end() ? nullptr : it->second;
}

SchemaField* Schema::field_by_id_locked(const ItemId& id) const {
  auto it = fields_by_id_.find(std::string(id.bytes()));
  return it == fields_by_id_.end() ? nullptr : it->second;
}

// The raw pointer is taken before the move empties `field`, and stays good when the vector grows,
// since only the owning pointers move. try_emplace leaves an existing key alone, so a later field
// of the same name is in the list and counted but not found by name.
void Schema::list_field_locked(std::unique_ptr<SchemaField> field) {
  SchemaField* listed = field.get();
  fields_.push_back(std::move(field));
  fields_by_name_.try_emplace(lowered(listed->name), listed);
  fields_by_id_.try_emplace(std::string(listed->id.bytes()), listed);
}

SchemaField* Schema::field_by_id(const ItemId& id) const {
  std::shared_lock lock(fields_lock_);
  return field_by_id_locked(id);
}

SchemaStructure* Schema::structure_by_name(std::string_view name) const {
  for (const auto& s : structures_)
    if (equals_ignore_case(s->name, name)) return s.get();
  return nullptr;
}

SchemaStructure* Schema::structure_by_id(const ItemId& id) const {
  for (const auto& s : structures_)
    if (s->id == id) return s.get();
  return nullptr;
}

SchemaMap* Schema::map_by_name(std::string_view name) const {
  for (const auto& m : maps_)
    if (equals_ignore_case(m->name, name)) return m.get();
  return nullptr;
}

// Tries the thread's own cache, then the shared name table, then the aliases. An alias that leads
// only to a structure gives null, as an unknown name does.
SchemaField* Schema::resolve_field(std::string_view name) const {
  std::string key = lowered(name);
  ResolvedNames& mine = resolved_names;
  if (mine.serial != serial_) {
    mine.serial = serial_;
    mine.fields.clear();
  }
  // A hit returns without touching fields_lock_. Entries cannot go stale, because fields are
  // neither removed nor renamed.
  if (auto it = mine.fields.find(key); it != mine.fields.end()) return it->second;
  SchemaField* found = nullptr;
  {
    std::shared_lock lock(fields_lock_);
    found = field_by_name_locked(name);
  }
  if (found) {
    mine.fields.emplace(std::move(key), found);
    return found;
  }
  // An alias may be given another target when the schema is read again:
  // it is looked up every time.
  SchemaMap* m = map_by_name(name);
  return m ? m->field : nullptr;
}

// A name given twice puts its structure in the result twice.
std::vector<SchemaStructure*> Schema::structures_of_names(const std::vector<std::string>& names) const {
  std::vector<SchemaStructure*> out;
  for (const auto& n : names)
    if (SchemaStructure* s = structure_by_name(n)) out.push_back(s);
  return out;
}

// The pointers are copied under the lock, so the caller can walk the result while another thread
// adds a field.
std::vector<SchemaField*> Schema::fields() const {
  std::shared_lock lock(fields_lock_);
  std::vector<SchemaField*> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(f.get());
  return out;
}

size_t Schema::field_count() const {
  std::shared_lock lock(fields_lock_);
  return fields_.size();
}

void Schema::append_field(std::unique_ptr<SchemaField> field) {
  std::unique_lock lock(fields_lock_);
  list_field_locked(std::move(field));
}

namespace {

// Names that become fields on demand come from stored records and clients;
// they end up in the index files, the printouts and map.idx lines, so they
// are held to the characters an attribute description may use.
bool acceptable_created_name(std::string_view name) {
  // Lengths 1 to 255 pass. The ranges below are spelled out, so the answer does not depend on the
  // locale and bytes outside ASCII are refused.
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == ';';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Looks for a field, then for an alias, and only then creates. The shared lock is dropped before
// the exclusive one is taken, because a shared_mutex cannot be upgraded; another thread may create
// the same name in that gap, hence the second lookup.
SchemaField* Schema::field_by_name(std::string_view name, bool create) {
  {
    std::shared_lock lock(fields_lock_);
    if (SchemaField* f = field_by_name_locked(name)) return f;
  }
  // An alias stands for its target: creating a field under the alias would
  // give one attribute two ids.
  if (SchemaMap* m = map_by_name(name); m && m->field) return m->field;
  if (!create) return nullptr;
  {
    std::unique_lock lock(fields_lock_);
    if (SchemaField* f = field_by_name_locked(name)) return f;  // created meanwhile
    if (!acceptable_created_name(name)) {
      log_error("Failed to create 'SCHEMA_VAR' {%s}", "Invalid Variable name");
      return nullptr;
    }
    // Type, length limit and flags keep the SchemaField defaults: a string without limit, hidden
    // level or coding.
    auto field = std::make_unique<SchemaField>();
    field->name = std::string(name);
    // The id is taken and the counter advanced under the same exclusive lock, so two threads
    // creating fields cannot receive the same id.
    field->id = next_field_id_;
    item_id_increment_schema(next_field_id_);
    list_field_locked(std::move(field));
  }
  // The exclusive lock has ended with the block above. It must not be held across this call:
  // shared_mutex is not recursive, and a thread that locks it again can hang.
  save_index();
  std::shared_lock lock(fields_lock_);
  return field_by_name_locked(name);
}

// ---- Maps -------------------------------------------------------------------

bool Schema::define_map(std::string_view alias, std::string_view target) {
  std::string a(alias), t(target);
  // Field lookups try field names before aliases, so an alias named like a field would never be
  // reached. The lookups here take no lock, which suits start-up only.
  if (field_by_name_locked(alias) != nullptr || structure_by_name(alias) != nullptr) {
    log_error("SCHEMA: MAP Failed '%s' already defined {'%s'-->'%s'}", a.c_str(), a.c_str(), t.c_str());
    return false;
  }
  // One target name may be both a field and a structure; the map then keeps both. Aliases are not
  // searched, so an alias cannot name another alias as its target.
  SchemaField* field = field_by_name_locked(target);
  SchemaStructure* structure = structure_by_name(target);
  if (field == nullptr && structure == nullptr) {
    log_error("SCHEMA: MAP Failed '%s' not defined {'%s'-->'%s'}", t.c_str(), a.c_str(), t.c_str());
    return false;
  }
  // Repeating a definition with the same target is accepted silently. A different target is logged
  // as an error but still takes effect and returns true.
  if (SchemaMap* existing = map_by_name(alias)) {
    if (existing->field != field || existing->structure != structure) {
      const char* old_target = existing->structure ? existing->structure->name.c_str()
                               : existing->field   ? existing->field->name.c_str()
                                                   : "unknown";
      log_error("SCHEMA: MAP '%s' redefined {'%s'-->'%s'} to {'%s'-->'%s'}", a.c_str(), a.c_str(), old_target,
                a.c_str(), t.c_str());
      // The map is changed in place, so pointers already handed out by map_by_name stay valid and
      // see the new target.
      existing->field = field;
      existing->structure = structure;
    }
    return true;
  }
  auto map = std::make_unique<SchemaMap>();
  map->name = a;
  map->field = field;
  map->structure = structure;
  maps_.push_back(std::move(map));
  return true;
}

// ---- Load -------------------------------------------------------------------

SchemaLoadResult Schema::load(std::string_view directory, std::string_view file_name,
                              const SchemaSettings& settings) {
  objectclass_name_ = settings.objectclass;
  alias_name_ = settings.alias_name;
  alias_tree_name_ = settings.alias_tree_name;
  // Must be set before read_index, which is given no directory of its own.
  directory_ = std::string(directory);

  // A damaged index file is reported, but the definition files are still
  // read so that the administrator sees every problem of this start at once.
  bool index_ok = read_index();

  // Counted after the index is read, so only what the definition files add shows as growth: 120
  // fields here and 121 after parsing lead to a save, code 1 and the outcome "changed".
  size_t fields_before = field_count();
  size_t structures_before = structures_.size();

  SchemaParser parser(*this);
  int reading = parser.read_top_file(file_name);

  SchemaLoadResult result;
  // A broken definition file outranks a damaged index. With code 0 this function does not save, so
  // the pending changes can first be checked against the stored data.
  if (reading == -1) {
    result.code = -1;
  } else if (reading != 0 || !index_ok) {
    result.code = 0;
  } else {
    if (field_count() != fields_before || structures_.size() != structures_before) {
      save_index();
      result.index_saved = true;
    }
    result.code = 1;
  }
  log_info("SCHEMA: Load result: %s", result.outcome());
  return result;
}

// Copies into the existing field objects instead of replacing them, so pointers held by
// structures, maps and thread caches stay valid. Id and name are left alone because the lookup
// tables are keyed by them.
void Schema::apply_pending_changes() {
  {
    std::unique_lock lock(fields_lock_);
    for (size_t i = 0; i < pending_new_.size() && i < pending_old_.size(); ++i) {
      SchemaField* target = pending_old_[i];
      const SchemaField& source = *pending_new_[i];
      target->type = source.type;
      target->max_length = source.max_length;
      target->flags = source.flags;
      target->match = source.match;
    }
    // This destroys the new definitions, which pending_new_ owns; pending_old_ only points at
    // listed fields, which live on.
    pending_new_.clear();
    pending_old_.clear();
  }
  structures_redefined_ = 0;
  // Saved after the lock is released and the new values are in place, so the index files receive
  // the changed definitions.
  save_index();
}

}  // namespace kestrune::schema
