// The change journal seam through which the LDIF change backup and the
// replication journal learn of changes: two-phase and per record. Each
// change is offered, whole, before any bin changes - once per change, never
// once per bin tried - and may be refused; then the listeners are told
// whether the store committed it, so a listener never records something the
// directory does not hold.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "store/change_set.h"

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
  // Every record the change removes and adds, in the order the store makes
  // them: a modify's old record and new one, each entry of a moved subtree.
  ChangeSet records;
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

// A listener of the change journal, two-phase. offer() is called before
// any bin changes with the whole change, every record it removes (with the
// old image) and adds (with the new one), every entry of a moved subtree
// included; a refusal fails the operation (with 51 when the listener is
// busy, else 80) and nothing is changed. finish() follows every accepted
// offer: committed when the store made the change, not when it failed later.
class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  virtual foundation::Result offer(const ChangeEvent& change) = 0;
  virtual void finish(const ChangeEvent& change, bool committed) = 0;
};

// The one journal seam of the store. The LDIF change backup and the
// replication journal are listeners.
class ChangeJournal {
 public:
  // A listener told of committed changes only, which cannot refuse.
  using Listener = std::function<void(const ChangeEvent&)>;

  ChangeJournal() = default;
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // Listeners are called in the order added, on the thread that makes the
  // change, while its DNs are write-locked. Changes of kRootDseDn or below
  // it (as DN or, for a rename, as old DN) reach none of them.
  void add_listener(std::shared_ptr<ChangeListener> listener);
  void add_listener(Listener listener);
  void clear();
  // Offers the change to every listener; the first refusal is the answer
  // (code 51 or 80) and the listeners that had accepted are told abort.
  foundation::Result offer(const ChangeEvent& change) const;
  void finish(const ChangeEvent& change, bool committed) const;

 private:
  std::vector<std::shared_ptr<ChangeListener>> snapshot() const;

  mutable std::mutex guard_;
  std::vector<std::shared_ptr<ChangeListener>> listeners_;
};

}  // namespace kestrune::store
