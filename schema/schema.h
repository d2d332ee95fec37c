// The schema model: fields (attribute types), structures (object classes) and
// maps (alias names), loaded from definition files and kept stable between
// runs by the index files. Every field and structure carries an ItemId that
// the stored records use instead of its name.
//
// Ownership: the Schema owns its fields, structures and maps; every pointer it
// hands out stays valid for the Schema's lifetime (items are never removed or
// moved while the server runs). The Schema is built on the main thread; later
// readers on connection threads may run concurrently with one kind of change,
// a field created on demand by field_by_name(name, true), which is why the
// field list is guarded by a reader/writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schema/item_id.h"

namespace kestrune::schema {

// Field type codes, as stored in "fields.idx".
inline constexpr uint8_t kTypeBinary = 1;
inline constexpr uint8_t kTypeString = 2;
inline constexpr uint8_t kTypeBitString = 3;
inline constexpr uint8_t kTypeOidString = 4;
inline constexpr uint8_t kTypeDn = 5;
inline constexpr uint8_t kTypeInteger = 6;
inline constexpr uint8_t kTypeBool = 7;
inline constexpr uint8_t kTypeTime = 8;

// Field flag word, as stored in "fields.idx".
inline constexpr uint32_t kFlagSingleValue = 0x001;
inline constexpr uint32_t kFlagMatchCase = 0x002;
inline constexpr uint32_t kFlagMatch = 0x004;  // a MATCH pattern is set
inline constexpr uint32_t kFlagAdminMod = 0x020;
inline constexpr uint32_t kFlagSystemMod = 0x040;
inline constexpr uint32_t kFlagCodedSsha = 0x100;
inline constexpr uint32_t kFlagCodedSha = 0x200;
inline constexpr uint32_t kFlagCodedCrypt = 0x400;
inline constexpr uint32_t kFlagCodedMd5 = 0x800;
inline constexpr uint32_t kFlagCodedAny = kFlagCodedSsha | kFlagCodedSha | kFlagCodedCrypt | kFlagCodedMd5;
inline constexpr int kHiddenShift = 12;  // bits 12..19: hidden level 0..255
inline constexpr uint32_t kHiddenMask = 0xFFu << kHiddenShift;

inline constexpr int hidden_level(uint32_t flags) { return static_cast<int>((flags & kHiddenMask) >> kHiddenShift); }
inline constexpr uint32_t with_hidden_level(uint32_t flags, int level) {
  return (flags & ~kHiddenMask) | ((static_cast<uint32_t>(level) & 0xFFu) << kHiddenShift);
}

// One attribute type.
struct SchemaField {
  ItemId id;
  std::string name;  // compared without regard to ASCII case
  uint8_t type = kTypeString;
  int32_t max_length = 0;  // bytes per value including the terminating zero; 0 = no limit
  uint32_t flags = 0;
  std::optional<std::string> match;  // wildcard pattern list, set with kFlagMatch
  // Raised by every search filter resolved to this field, from any thread.
  std::atomic<int32_t> usage_count{0};
  // Definitions met during the current load; never stored.
  int definition_count = 0;

  SchemaField() = default;
  SchemaField(const SchemaField& other);
  SchemaField& operator=(const SchemaField& other);

  int hidden() const { return hidden_level(flags); }
  bool coded() const { return (flags & kFlagCodedAny) != 0; }
  bool single_value() const { return (flags & kFlagSingleValue) != 0; }
};

// One object class. Members refer to fields owned by the Schema; no field is
// in two of the three lists.
struct SchemaStructure {
  ItemId id;
  std::string name;
  std::vector<SchemaField*> system;    // maintained by the server, always present
  std::vector<SchemaField*> required;  // must be present
  std::vector<SchemaField*> allowed;   // may be present (a member "*" allows any)
  // The structures named after STRUCTURE ("inetOrgPerson = STRUCTURE
  // organizationalPerson"), whose members this one inherited. Set from the
  // definition files at every load (the index files do not hold it);
  // objectClass equality in filters follows this chain, as clients expect
  // (objectClass=person) to find an inetOrgPerson.
  std::vector<SchemaStructure*> superiors;
  int definition_count = 0;
};

// One alias name; at least one of the targets is set.
struct SchemaMap {
  std::string name;
  SchemaField* field = nullptr;
  SchemaStructure* structure = nullptr;
};

// What the load needs from the settings store; the caller reads the INI keys
// `objectclass`, `alias_name` and `alias_tree_name`.
struct SchemaSettings {
  std::string objectclass = "objectClass";
  std::string alias_name = "aliasedObjectName";
  std::string alias_tree_name = "aliasedTreeName";
};

// Result of Schema::load. `code` is what the bank acts on: 1 consistent (go
// on), 0 changed or in error (verify the stored data against the pending
// changes first), -1 broken (start-up must stop). `index_saved` tells that
// the load added definitions and rewrote the index files.
struct SchemaLoadResult {
  int code = 0;
  bool index_saved = false;
  // "unchanged", "changed" or "broken", as shown to the administrator.
  const char* outcome() const;
};

class Schema {
 public:
  Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // Reads the index files in `directory`, then `file_name` there with all it
  // includes, and compares the definitions with what the index held.
  SchemaLoadResult load(std::string_view directory, std::string_view file_name,
                        const SchemaSettings& settings = SchemaSettings());

  // Index files (schema_index.cpp). read_index is true when every file present
  // read without error; save_index writes all four files durably.
  bool read_index();
  bool save_index();

  // Lookups compare names without regard to ASCII case. The pointers stay
  // valid for the Schema's lifetime.
  // With `create`, a name that names neither a field nor a map to a field
  // becomes a new string field at once (index files saved); stored records
  // use this for attributes no definition names.
  SchemaField* field_by_name(std::string_view name, bool create = false);
  SchemaField* field_by_id(const ItemId& id) const;
  SchemaStructure* structure_by_name(std::string_view name) const;
  SchemaStructure* structure_by_id(const ItemId& id) const;
  SchemaMap* map_by_name(std::string_view name) const;
  // The field a name stands for: the field of that name, else the field of
  // the map of that name.
  SchemaField* resolve_field(std::string_view name) const;
  // Structures of the given names, in the order of the names; unknown names
  // are left out.
  std::vector<SchemaStructure*> structures_of_names(const std::vector<std::string>& names) const;

  // Snapshots of the lists in load order (the checksums walk them in it).
  std::vector<SchemaField*> fields() const;
  const std::vector<std::unique_ptr<SchemaStructure>>& structures() const { return structures_; }
  const std::vector<std::unique_ptr<SchemaMap>>& maps() const { return maps_; }
  size_t field_count() const;

  // Pending field changes of the current load: at equal positions, the new
  // definition met in the files and the existing field it would change.
  const std::vector<std::unique_ptr<SchemaField>>& pending_new() const { return pending_new_; }
  const std::vector<SchemaField*>& pending_old() const { return pending_old_; }
  int structures_redefined() const { return structures_redefined_; }
  // Copies each pending definition's type, maximum length, flags and match
  // into its existing field (id, name and counts kept), empties the pending
  // lists and saves the index files. Called once the stored data passed.
  void apply_pending_changes();

  const std::string& directory() const { return directory_; }
  const std::string& default_definition() const { return default_definition_; }
  const std::string& objectclass_name() const { return objectclass_name_; }
  const std::string& alias_name() const { return alias_name_; }
  const std::string& alias_tree_name() const { return alias_tree_name_; }
  const ItemId& next_field_id() const { return next_field_id_; }
  const ItemId& next_struct_id() const { return next_struct_id_; }

 private:
  friend class SchemaParser;

  SchemaField* field_by_name_locked(std::string_view name) const;
  SchemaField* field_by_id_locked(const ItemId& id) const;
  void append_field(std::unique_ptr<SchemaField> field);
  // Every field joins fields_ through this (fields_lock_ held, or start-up):
  // the lookups by name and id are maps, kept beside the list. A field's name
  // and id never change once listed; the first field of a name or id wins,
  // as the list scan it replaces did.
  void list_field_locked(std::unique_ptr<SchemaField> field);
  // Resolves one "#map" line or "map.idx" line; false (logged) when the
  // alias is already a field or structure or the target names nothing.
  bool define_map(std::string_view alias, std::string_view target);
  // Raises the counters above every automatic id in the lists, so a damaged
  // or missing "next.id" can never hand out an id twice.
  void repair_counters();
  bool read_fields_index(std::string_view data);
  bool read_struct_index(std::string_view data);

  std::string directory_;
  std::string default_definition_ = "string";
  std::string objectclass_name_ = "objectClass";
  std::string alias_name_ = "aliasedObjectName";
  std::string alias_tree_name_ = "aliasedTreeName";
  ItemId next_field_id_;
  ItemId next_struct_id_;

  std::mutex save_lock_;                  // one index rewrite at a time
  mutable std::shared_mutex fields_lock_;  // guards fields_ and next_field_id_ after start-up
  std::vector<std::unique_ptr<SchemaField>> fields_;
  std::unordered_map<std::string, SchemaField*> fields_by_name_;  // lowered name
  std::unordered_map<std::string, SchemaField*> fields_by_id_;    // id bytes
  // Names this schema resolved are also kept per thread (resolve_field), so
  // that threads resolving every attribute of every entry they send do not
  // all take fields_lock_; the copy belongs to the schema of this number.
  const std::uint64_t serial_;
  std::vector<std::unique_ptr<SchemaStructure>> structures_;
  std::vector<std::unique_ptr<SchemaMap>> maps_;

  std::vector<std::unique_ptr<SchemaField>> pending_new_;
  std::vector<SchemaField*> pending_old_;
  int structures_redefined_ = 0;
};

// "[2-200-7]mail = STRING[256],SINGLE-VALUE": the one-line form of a field
// used in messages and on the schema page.
std::string field_printout(const SchemaField& field);

// Type names of the printout ("STRING", ..., "UNKNOWN").
const char* field_type_name(uint8_t type);

}  // namespace kestrune::schema
