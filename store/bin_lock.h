// Bin locks: each bin has readers, an exclusive owner (the data manager
// compacting or sorting it) and a short "swap" owner (a reader about to change
// the image). Readers never block each other; a swap owner waits until it is
// the only reader, so nobody reads an image while it changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/thread_identity.h"

namespace kestrune::store {

class Bin;

enum class BinLockState : int { Free = 0, Locked = 1, LockedAndSwap = 2, Swap = 3 };

// The lock fields of one bin. They are read and changed only under `guard`;
// waits sleep on `changed` instead of polling so that a released lock wakes
// its waiters at once.
struct BinLock {
  int readers = 0;
  BinLockState state = BinLockState::Free;
  foundation::ThreadIdentity holder;

  std::mutex guard;
  std::condition_variable changed;
};

// read lock: true when the caller may read the image. Waits up to about one
// second while the bin is locked or swapped, then loads the image if needed.
bool bin_read_lock(Bin& bin, int capacity_k);
// timed read lock: as bin_read_lock with a wait of `seconds`; failures at error level.
bool bin_timed_read_lock(Bin& bin, int capacity_k, int seconds);
// Readers go down by one, never below zero.
void bin_release_read(Bin& bin);
// Exclusive lock from Free; waits up to about two seconds for readers to leave.
bool bin_lock(Bin& bin);
void bin_unlock(Bin& bin);
// Swap lock: the caller already holds a read lock and becomes the only reader.
bool bin_swap_lock(Bin& bin);
void bin_swap_unlock(Bin& bin);
// Waits, at most `limit`, until the bin is Free again: what a writer whose
// swap lock was refused does before it tries again. The caller must hold no
// read lock on the bin: the swap owner waits for that reader to leave.
void bin_wait_free(Bin& bin, std::chrono::milliseconds limit);

// RAII holder of one read lock, for callers that must release it on every path.
class BinReadGuard {
 public:
  BinReadGuard() = default;
  explicit BinReadGuard(Bin* bin) : bin_(bin) {}
  BinReadGuard(const BinReadGuard&) = delete;
  BinReadGuard& operator=(const BinReadGuard&) = delete;
  BinReadGuard(BinReadGuard&& other) noexcept : bin_(other.bin_) { other.bin_ = nullptr; }
  ~BinReadGuard() { release(); }
  void release() {
    if (bin_) bin_release_read(*bin_);
    bin_ = nullptr;
  }
  Bin* get() const { return bin_; }

 private:
  Bin* bin_ = nullptr;
};

}  // namespace kestrune::store
