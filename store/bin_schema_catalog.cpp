// Adapter from the schema to the record layer; see bin_schema_catalog.h.
#include "store/bin_schema_catalog.h"

#include <atomic>

namespace kestrune::store {

namespace {

// Turns names and ids into field references for the record layer. A lookup by id tries the calling
// thread's map, then the shared map under a shared lock, and last the schema; what it finds is
// stored in the maps that missed. Lookups by name go straight to the schema.
FieldRef reference_of(const schema::SchemaField& field) {
  return FieldRef{std::string(field.id.bytes()), field.name, field.type == schema::kTypeBinary};
}

// Starts at 1 because a new thread's map carries serial 0, which must match no catalog.
std::atomic<std::uint64_t> next_serial{1};

struct ThreadIds {
  std::uint64_t serial = 0;
  std::unordered_map<std::string, const schema::SchemaField*> by_id;
};
thread_local ThreadIds thread_ids;

}  // namespace

SchemaFieldCatalog::SchemaFieldCatalog(schema::Schema& schema) : schema_(schema), serial_(next_serial++) {}

std::optional<FieldRef> SchemaFieldCatalog::field_for_name(std::string_view name) const {
  const schema::SchemaField* field = schema_.field_by_name(name, true);
  if (!field) return std::nullopt;
  return reference_of(*field);
}

std::optional<FieldRef> SchemaFieldCatalog::field_for_id(std::string_view id) const {
  const std::string key(id);
  ThreadIds& mine = thread_ids;
  // One map serves all catalogs, so a thread switching between two empties it each time.
  if (mine.serial != serial_) {
    mine.serial = serial_;
    mine.by_id.clear();
  }
  if (auto it = mine.by_id.find(key); it != mine.by_id.end()) return reference_of(*it->second);
  {
    std::shared_lock<std::shared_mutex> hold(by_id_guard_);
    auto it = by_id_.find(key);
    if (it != by_id_.end()) {
      mine.by_id.emplace(key, it->second);
      return reference_of(*it->second);
    }
  }
  schema::ItemId item;
  if (!item.assign(id)) return std::nullopt;
  const schema::SchemaField* field = schema_.field_by_id(item);
  // An unknown id is not remembered: a field may be defined for it later.
  if (!field) return std::nullopt;
  {
    std::unique_lock<std::shared_mutex> hold(by_id_guard_);
    // Another thread may have stored the same id since the shared lock was dropped; emplace then
    // keeps that entry.
    by_id_.emplace(key, field);
  }
  mine.by_id.emplace(key, field);
  return reference_of(*field);
}

}  // namespace kestrune::store
