// Bin locks; see bin_lock.h. The waits keep the lengths the store was tuned
// with (about one second for readers, two for owners) but sleep on a
// condition variable, so a released lock is seen at once.
#include "store/bin_lock.h"

#include <chrono>

#include "foundation/log.h"
#include "store/bin.h"

namespace kestrune::store {

using foundation::current_thread_identity;
using foundation::identity_text;
using namespace std::chrono_literals;

namespace {

// Only the untimed read lock uses this limit; the timed one brings its own. The owner limit covers
// waiting for readers to leave, never waiting for another owner, which is refused at once.
constexpr auto kReadWait = 1000ms;
constexpr auto kOwnerWait = 2000ms;

// Waits only for the state to be Free, so other readers never delay this one. `timed` changes
// nothing but log level and text. On false no reader was counted, so the caller must not release.
bool read_lock_for(Bin& bin, int capacity_k, std::chrono::milliseconds wait, bool timed) {
  BinLock& lock = bin.lock;
  std::unique_lock<std::mutex> hold(lock.guard);
  bool free = lock.changed.wait_for(hold, wait, [&] { return lock.state == BinLockState::Free; });
  std::string caller = identity_text(current_thread_identity());
  if (!free) {
    if (timed) {
      foundation::log_error("BIN:LOCK:%s: Timed Reading - Timeout - Process %s has it locked", caller.c_str(),
                            identity_text(lock.holder).c_str());
    } else {
      foundation::log_info("BIN:LOCK:%s: Reading - Timeout", caller.c_str());
    }
    return false;
  }
  // Loading under the guard keeps two first readers from loading one bin twice.
  if (!bin.loaded && !bin_load(bin, capacity_k)) {
    if (timed) {
      foundation::log_error("BIN:LOCK:%s: Bin_load - Timeout", caller.c_str());
    } else {
      foundation::log_info("BIN:LOCK:%s: Bin_load - Timeout", caller.c_str());
    }
    return false;
  }
  // Counted under the same hold of the guard that saw Free, so an owner arriving next finds this
  // reader in the count and waits for it.
  ++lock.readers;
  ++bin.use_count;
  return true;
}

// Waits until at most `allowed` readers remain; the guard is held by the caller.
bool wait_for_readers(BinLock& lock, std::unique_lock<std::mutex>& hold, int allowed) {
  // The wait drops the guard while it sleeps, so other threads may change the state meanwhile;
  // callers must read it again afterwards. Exclusive owners pass 0, swap owners 1 for their own
  // read lock.
  return lock.changed.wait_for(hold, kOwnerWait, [&] { return lock.readers <= allowed; });
}

}  // namespace

bool bin_read_lock(Bin& bin, int capacity_k) { return read_lock_for(bin, capacity_k, kReadWait, false); }

// Zero or negative seconds give a wait of 0 ms: the state is tested once and a locked bin fails at
// once.
bool bin_timed_read_lock(Bin& bin, int capacity_k, int seconds) {
  return read_lock_for(bin, capacity_k, std::chrono::milliseconds(1000L * (seconds > 0 ? seconds : 0)), true);
}

void bin_release_read(Bin& bin) {
  BinLock& lock = bin.lock;
  {
    std::lock_guard<std::mutex> hold(lock.guard);
    if (lock.readers > 0) --lock.readers;
  }
  // Readers waiting for Free and owners waiting for the count share one condition variable, so all
  // are woken; a single wake-up could reach a thread whose condition still fails.
  lock.changed.notify_all();
}

// A caller still holding a read lock on this bin would wait for itself and time out, since the
// count must reach 0.
bool bin_lock(Bin& bin) {
  BinLock& lock = bin.lock;
  foundation::ThreadIdentity caller = current_thread_identity();
  std::unique_lock<std::mutex> hold(lock.guard);
  if (lock.state != BinLockState::Free) {
    foundation::log_error("BIN:LOCK:%s: Lock - Failed Another process has lock: %s", identity_text(caller).c_str(),
                          identity_text(lock.holder).c_str());
    return false;
  }
  // Claimed before the wait: new readers need Free, so from here the count can only fall.
  lock.state = BinLockState::Locked;
  lock.holder = caller;
  if (wait_for_readers(lock, hold, 0)) return true;
  foundation::log_error("BIN:LOCK:%s: Lock - Timeout", identity_text(lock.holder).c_str());
  // A reader may have taken the swap lock during the wait. Then only the exclusive claim is
  // withdrawn and the swap owner keeps its state and holder.
  lock.state = lock.state == BinLockState::LockedAndSwap ? BinLockState::Swap : BinLockState::Free;
  if (lock.state == BinLockState::Free) lock.holder = {};
  hold.unlock();
  lock.changed.notify_all();
  return false;
}

void bin_unlock(Bin& bin) {
  BinLock& lock = bin.lock;
  {
    std::lock_guard<std::mutex> hold(lock.guard);
    lock.state = BinLockState::Free;
    lock.holder = {};
  }
  lock.changed.notify_all();
}

bool bin_swap_lock(Bin& bin) {
  BinLock& lock = bin.lock;
  foundation::ThreadIdentity caller = current_thread_identity();
  std::unique_lock<std::mutex> hold(lock.guard);
  if (lock.state == BinLockState::Free) {
    lock.state = BinLockState::Swap;
    lock.holder = caller;
    if (wait_for_readers(lock, hold, 1)) return true;
    foundation::log_error("BIN:LOCK:%s: SWAP Lock - Timeout", identity_text(caller).c_str());
    lock.holder = {};
    lock.state = BinLockState::Free;
  } else if (lock.state == BinLockState::Locked) {
    lock.state = BinLockState::LockedAndSwap;
    if (wait_for_readers(lock, hold, 1)) {
      lock.holder = caller;
      return true;
    }
    foundation::log_error("BIN:LOCK:%s: SWAP Lock - Timeout", identity_text(caller).c_str());
    lock.state = BinLockState::Locked;
  } else {
    // Refused without waiting: two swap owners, each holding a read lock, would wait for each
    // other and neither would see the count drop to 1.
    foundation::log_info("BIN:LOCK:%s: SWAP Lock - Failed Another process has the lock",
                         identity_text(caller).c_str());
    return false;
  }
  hold.unlock();
  lock.changed.notify_all();
  return false;
}

void bin_swap_unlock(Bin& bin) {
  BinLock& lock = bin.lock;
  {
    std::lock_guard<std::mutex> hold(lock.guard);
    // The swap was taken on top of an exclusive claim, so that claim stays in force and readers
    // remain shut out.
    if (lock.state == BinLockState::LockedAndSwap) {
      lock.state = BinLockState::Locked;
    } else {
      lock.state = BinLockState::Free;
      lock.holder = {};
    }
  }
  lock.changed.notify_all();
}

void bin_wait_free(Bin& bin, std::chrono::milliseconds limit) {
  BinLock& lock = bin.lock;
  std::unique_lock<std::mutex> hold(lock.guard);
  // The result is dropped: the bin may still be locked on return, and nothing is claimed, so the
  // caller learns the outcome only by trying its lock again.
  lock.changed.wait_for(hold, limit, [&] { return lock.state == BinLockState::Free; });
}

}  // namespace kestrune::store
