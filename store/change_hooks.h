// The hook point through which the LDIF change backup and the replication
// journal learn of changes. The store calls it once per change, after the
// change is stored - never once per bin tried, and never for a change that
// failed - so a listener never records something the directory does not hold.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::store {

// The RootDSE describes this server alone and is rebuilt at every start and
// refreshed before every read of it: a partner or a restored backup given its
// changes would receive another server's description. notify() therefore
// keeps every change of this DN, and of the subschema entry below it, from
// every listener.
inline constexpr const char* kRootDseDn = "dc=RootDSE";

enum class ChangeKind { Add, Modify, Remove, Rename };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::Add;
  std::string dn;      // the entry's DN (for a rename: the new DN)
  std::string old_dn;  // rename only: the DN before
  // Add, Modify and Rename: the record image now stored (length field
  // included); Remove: the image that was cleared.
  std::string record;
  // Modify only: the image it replaced, so a listener can tell which
  // attributes went away.
  std::string old_record;
  // Rename only: the request as given (normal form).
  std::string new_rdn;
  bool delete_old_rdn = false;
  std::optional<std::string> new_superior;
  // Set for changes that must not be journalled again (those arriving from a
  // replication partner); listeners decide what it means for them.
  bool no_journal = false;
};

class ChangeHooks {
 public:
  using Listener = std::function<void(const ChangeEvent&)>;

  ChangeHooks() = default;
  ChangeHooks(const ChangeHooks&) = delete;
  ChangeHooks& operator=(const ChangeHooks&) = delete;

  // Listeners are called in the order added, on the thread that made the
  // change, while that change's DN is still write-locked. Changes of
  // kRootDseDn or below it (as DN or, for a rename, as old DN) reach none
  // of them.
  void add_listener(Listener listener);
  void clear();
  void notify(const ChangeEvent& event) const;

 private:
  mutable std::mutex guard_;
  std::vector<Listener> listeners_;
};

}  // namespace kestrune::store
