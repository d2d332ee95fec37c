// DATA_SPEED: the per-connection store context. It names its owner for the
// DN locks, remembers the last five DNs the connection looked up with the
// bin and record where they were found, and collects the referral lists that
// store operations leave for the LDAP layer. A cached record position is only
// a hint: it is trusted only while the bin's change counter is unchanged and
// the position lies inside the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/thread_identity.h"

namespace kestrune::store {

class Bin;

inline constexpr std::size_t kSpeedCacheEntries = 5;
// Seconds a cache lookup waits for the cached bin's read lock.
inline constexpr int kSpeedLockSeconds = 2;

struct SpeedCacheEntry {
  std::string dn;
  Bin* bin = nullptr;  // bins live until the store stops
  std::optional<std::size_t> record;
  long sequence = 0;
  std::uint64_t change_count = 0;  // the bin's counter when `record` was taken
};

struct DATA_SPEED {
  explicit DATA_SPEED(const foundation::ThreadIdentity& owner);
  DATA_SPEED(const DATA_SPEED&) = delete;
  DATA_SPEED& operator=(const DATA_SPEED&) = delete;

  int protocol_version = 3;
  foundation::ThreadIdentity owner;
  std::vector<SpeedCacheEntry> cache;
  std::vector<std::vector<std::string>> referrals;

  // The DATA_SPEED's own lock: other threads reach the cache through
  // speed_forget_bin. Always taken after the speed list lock, never before.
  mutable std::mutex guard;
};

// Adds to / removes from the process-wide speed list (under LDAP_SPEED_LIST).
// A registered DATA_SPEED must be unregistered before it is destroyed.
void sp_register(DATA_SPEED& speed);
void sp_unregister(DATA_SPEED& speed);

// Frees every cache entry and referral list.
void sp_clear(DATA_SPEED& speed);

// A cache hit: the bin is read-locked for the caller, who releases it. The
// record position is set only when it is still trustworthy; the caller
// checks that the record there carries the DN.
struct SpeedHit {
  Bin* bin = nullptr;
  std::optional<std::size_t> record;
};

// The first entry whose DN equals `dn` exactly. Its bin is read-locked with
// a timed lock of two seconds; when that fails the entry is dropped.
std::optional<SpeedHit> sp_cache_lookup(DATA_SPEED& speed, std::string_view dn, int capacity_k);

// Remembers where `dn` was found (the caller holds a read lock on `bin`).
void sp_cache_store(DATA_SPEED& speed, std::string_view dn, Bin* bin, std::optional<std::size_t> record);

// The first entry pointing at `record` of `bin` loses its record position.
void sp_forget_record(DATA_SPEED& speed, const Bin* bin, std::size_t record);

// Every registered DATA_SPEED drops its entries for `bin`: called before a
// bin's image may move.
void speed_forget_bin(const Bin& bin, const foundation::ThreadIdentity& caller);

}  // namespace kestrune::store
