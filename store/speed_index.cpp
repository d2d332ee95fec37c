// DATA_SPEED contexts and the process-wide speed list; see speed_index.h.
#include "store/speed_index.h"

#include <algorithm>

#include "foundation/log.h"
#include "foundation/named_locks.h"
#include "store/bin.h"
#include "store/bin_format.h"
#include "store/bin_lock.h"
#include "store/bin_record.h"

namespace kestrune::store {

namespace {

// Remembers for each connection where recent DNs were found, and keeps a process-wide list of
// these contexts so that one call can purge a bin from all registered caches. A lookup copies its
// entry under the context's guard, lets go, waits for the bin's read lock and only then tests the
// stored position. The lock order is bin, speed list, guard; waiting for a bin while holding a
// guard could deadlock. The list itself takes no lock, so callers hold kLockSpeedList, and it is
// never freed, so it stays usable during static destruction.
std::vector<DATA_SPEED*>& speed_list() {
  static auto* list = new std::vector<DATA_SPEED*>();
  return *list;
}

// A cached position is used only when the bin has not changed since it was
// taken and a whole record starts there; anything else could point into the
// middle of another record or past a shrunken image.
bool position_trusted(const Bin& bin, const SpeedCacheEntry& entry) {
  // Reading the counter is meaningful only under the bin's read lock, which sp_cache_lookup has
  // taken by now.
  if (!entry.record || entry.change_count != bin.change_count.load()) return false;
  return next_record_offset(bin.view(), bin.size, *entry.record).has_value();
}

}  // namespace

DATA_SPEED::DATA_SPEED(const foundation::ThreadIdentity& identity) : owner(identity) {}

void sp_register(DATA_SPEED& speed) {
  foundation::NamedLockGuard hold(foundation::kLockSpeedList);
  auto& list = speed_list();
  // A second registration changes nothing, so one sp_unregister is enough.
  if (std::find(list.begin(), list.end(), &speed) == list.end()) list.push_back(&speed);
}

void sp_unregister(DATA_SPEED& speed) {
  foundation::NamedLockGuard hold(foundation::kLockSpeedList);
  auto& list = speed_list();
  list.erase(std::remove(list.begin(), list.end(), &speed), list.end());
}

void sp_clear(DATA_SPEED& speed) {
  std::lock_guard<std::mutex> hold(speed.guard);
  speed.cache.clear();
  speed.referrals.clear();
}

std::optional<SpeedHit> sp_cache_lookup(DATA_SPEED& speed, std::string_view dn, int capacity_k) {
  SpeedCacheEntry found;
  {
    std::lock_guard<std::mutex> hold(speed.guard);
    auto it = std::find_if(speed.cache.begin(), speed.cache.end(),
                           [&](const SpeedCacheEntry& entry) { return entry.dn == dn; });
    if (it == speed.cache.end()) return std::nullopt;
    // Hits raise the sequence, which protects the entry from eviction in sp_cache_store.
    if (it->sequence != -1) ++it->sequence;
    // An entry stored with a null bin counts as a miss and goes, as there is nothing to lock.
    if (!it->bin) {
      speed.cache.erase(it);
      return std::nullopt;
    }
    // A copy, because the entry may move or vanish once the guard is released.
    found = *it;
  }
  // The bin's lock is waited for outside our own lock: a writer holding the
  // bin may be waiting for our lock in speed_forget_bin.
  if (!bin_timed_read_lock(*found.bin, capacity_k, kSpeedLockSeconds)) {
    std::lock_guard<std::mutex> hold(speed.guard);
    // Searched afresh, since the old iterator may be stale; matching the bin too spares an entry
    // that was pointed at another bin meanwhile.
    auto it = std::find_if(speed.cache.begin(), speed.cache.end(), [&](const SpeedCacheEntry& entry) {
      return entry.dn == dn && entry.bin == found.bin;
    });
    if (it != speed.cache.end()) speed.cache.erase(it);
    return std::nullopt;
  }
  SpeedHit hit;
  hit.bin = found.bin;
  // A stale position still gives a hit with the bin locked, just without a record.
  if (position_trusted(*found.bin, found)) hit.record = found.record;
  return hit;
}

void sp_cache_store(DATA_SPEED& speed, std::string_view dn, Bin* bin, std::optional<std::size_t> record) {
  std::uint64_t counter = bin ? bin->change_count.load() : 0;
  std::lock_guard<std::mutex> hold(speed.guard);
  // A known DN is updated in place and keeps its sequence, so no DN is cached twice.
  for (auto& entry : speed.cache) {
    if (entry.dn == dn) {
      entry.bin = bin;
      entry.record = record;
      entry.change_count = counter;
      return;
    }
  }
  if (speed.cache.size() >= kSpeedCacheEntries) {
    // The lowest sequence goes, which mixes age and use: with entries 1 to 5, two hits on the
    // first make it 3, so the second entry, at 2, is replaced and the new one starts at 6.
    auto oldest = std::min_element(speed.cache.begin(), speed.cache.end(),
                                   [](const SpeedCacheEntry& a, const SpeedCacheEntry& b) {
                                     return a.sequence < b.sequence;
                                   });
    long sequence = static_cast<long>(speed.cache.size()) + 1;
    *oldest = SpeedCacheEntry{std::string(dn), bin, record, sequence, counter};
    return;
  }
  long sequence = static_cast<long>(speed.cache.size()) + 1;
  speed.cache.push_back(SpeedCacheEntry{std::string(dn), bin, record, sequence, counter});
}

void sp_forget_record(DATA_SPEED& speed, const Bin* bin, std::size_t record) {
  std::lock_guard<std::mutex> hold(speed.guard);
  for (auto& entry : speed.cache) {
    if (entry.bin == bin && entry.record == record) {
      // Only the position is dropped; the DN still leads to its bin.
      entry.record.reset();
      return;
    }
  }
}

void speed_forget_bin(const Bin& bin, const foundation::ThreadIdentity& caller) {
  (void)caller;
  foundation::log_edebug("DATA_SPEED: Searching for '%p' to remove", static_cast<const void*>(&bin));
  {
    foundation::NamedLockGuard hold(foundation::kLockSpeedList);
    for (DATA_SPEED* speed : speed_list()) {
      std::lock_guard<std::mutex> own(speed->guard);
      speed->cache.erase(std::remove_if(speed->cache.begin(), speed->cache.end(),
                                        [&](const SpeedCacheEntry& entry) { return entry.bin == &bin; }),
                         speed->cache.end());
    }
  }
  foundation::log_edebug("DATA_SPEED: Exiting");
}

}  // namespace kestrune::store
