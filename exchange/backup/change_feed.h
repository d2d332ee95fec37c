// The seam between the store's change notifications and the LDIF change
// backup. The one idea: the backup consumes `StoredChange`, a plain picture
// of one change in LDIF terms (names and exact value bytes), and only
// watch_store_changes knows how the store announces changes, so a new
// notification interface in the store changes this file alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/ldif_writer.h"

namespace kestrune::store {
class DataAccess;
}

namespace kestrune::exchange::backup {

struct StoredChange {
  enum class Kind { kAdd, kModify, kRemove, kRename };
  Kind kind = Kind::kAdd;
  std::string dn;      // the entry (for a rename: its new DN)
  std::string old_dn;  // rename: the DN before
  // Add and modify: the entry as now stored, without the attributes the
  // store maintains itself (timestamps, authors, client address, entryUUID), which a
  // replay writes afresh.
  std::vector<LdifAttribute> attributes;
  // Modify: attributes the entry had before and has no more.
  std::vector<std::string> removed;
  std::string new_rdn;
  bool delete_old_rdn = false;
  std::optional<std::string> new_superior;
  bool from_replication = false;  // arrived from a partner: never backed up again
};

using ChangeSink = std::function<void(const StoredChange&)>;

// Keeps the sink subscribed while it lives; after destruction (or stop())
// the sink is never called again, even though the store keeps the listener.
class ChangeSubscription {
 public:
  ChangeSubscription() = default;
  ~ChangeSubscription() { stop(); }
  ChangeSubscription(ChangeSubscription&&) = default;
  ChangeSubscription& operator=(ChangeSubscription&&) = default;
  void stop();

  struct State;

 private:
  friend ChangeSubscription watch_store_changes(store::DataAccess& access, ChangeSink sink);
  std::shared_ptr<State> state_;
};

// Subscribes `sink` to every change `access` stores. The sink runs on the
// changing thread while the entry's DN is write-locked: it must be quick and
// must not call back into the store.
ChangeSubscription watch_store_changes(store::DataAccess& access, ChangeSink sink);

// The attributes the store writes itself on every change.
bool is_store_maintained(std::string_view attribute_name);

}  // namespace kestrune::exchange::backup
