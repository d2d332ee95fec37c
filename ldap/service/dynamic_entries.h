// Dynamic entries: entries below configured subtrees that live for a
// limited time. Validation registers each one's expiry here when it is added
// or written; the data manager asks for the next expiry once a second and
// calls time out, which deletes what has expired. At start-up the
// registrations are rebuilt from the stored `entryTtl` values by a scan.
//
// The one idea: the registration list is the only shared state, changed
// under LDAP_DYNAMIC, and the time-out walk never holds that lock while it
// deletes through the store; it re-checks each registration after taking it
// out, so a refresh that lands meanwhile keeps the entry.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/data_access.h"
#include "store/operational_attributes.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::ldap {

inline constexpr std::int64_t kDynamicDefaultMinimum = 600;
inline constexpr std::int64_t kDynamicDefaultMaximum = 86400;

struct DynamicSubtree {
  std::string pattern;  // wildcard pattern over the DN, matched with case
  std::int64_t minimum = kDynamicDefaultMinimum;  // seconds
  std::int64_t maximum = kDynamicDefaultMaximum;  // read and kept; nothing depends on it
};

struct ExpiryRegistration {
  std::string dn;  // as stored
  std::int64_t expiry = 0;  // seconds since 1970
};

// Deletes one expired entry (with the leaf check, journalled like any
// delete). The store's result code and reason.
using DynamicDelete = std::function<store::StoreResult(const std::string& dn)>;

// Also the store's DynamicExpiry: validation asks it for the subtree of an
// entry it stores and registers the expiry it writes.
class DynamicEntries : public store::DynamicExpiry {
 public:
  DynamicEntries() = default;
  DynamicEntries(const DynamicEntries&) = delete;
  DynamicEntries& operator=(const DynamicEntries&) = delete;

  // Empties both lists and reads every `dynamic_subtrees` value: pattern,
  // minimum and maximum, separated by blanks and tabs.
  void load_subtrees(const foundation::IniStore& settings);
  void load_subtree_values(const std::vector<std::string>& values);

  // The first subtree, in settings order, whose pattern matches the DN.
  std::optional<DynamicSubtree> subtree_of(std::string_view dn) const;
  // `now` plus the subtree's minimum time to live.
  static std::int64_t expiry_for(const DynamicSubtree& subtree, std::int64_t now);

  // Registers (or with 0 removes) the expiry of `dn`; the DN compares
  // without case. Returns the expiry registered before, or 0.
  std::int64_t register_expiry(std::string_view dn, std::int64_t expiry) override;
  // The minimum time to live of the subtree `dn` lies in, if any.
  std::optional<std::int64_t> minimum_ttl(std::string_view dn) const override;
  // The smallest expiry registered, 0 when none.
  std::int64_t next_expiry() const;

  // Deletes every entry whose expiry is at or before `now` and drops its
  // registration (a failed delete is logged and dropped too). Returns the
  // number of entries deleted.
  int time_out(std::int64_t now, const DynamicDelete& remove);

  // Start-up: walks every used record of the store and registers each one
  // that carries an `entryTtl`; counts the records walked into `counter`.
  // Returns the number registered.
  int scan(store::DataAccess& store, long& counter);

  // Empties both lists.
  void free();

  std::vector<DynamicSubtree> subtrees() const;
  std::vector<ExpiryRegistration> registrations() const;

 private:
  void recompute_next_locked();

  mutable std::mutex guard_;  // inside LDAP_DYNAMIC: the named lock is a no-op before the locks are defined
  std::vector<DynamicSubtree> subtrees_;
  std::vector<ExpiryRegistration> registrations_;
  std::int64_t next_expiry_ = 0;
};

// The process's dynamic entries.
DynamicEntries& dynamic_entries();

// True when `name` is the time-to-live attribute (compared without case).
bool is_entry_ttl(std::string_view name);

}  // namespace kestrune::ldap
