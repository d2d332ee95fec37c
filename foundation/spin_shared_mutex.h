// A reader-writer lock for sections of well under a microsecond, taken by
// every thread on every store change: waiters spin a little, then yield,
// instead of sleeping in the kernel. With std::shared_mutex a reader that
// meets a writer sleeps, and each writer's unlock wakes the sleepers, which
// cost far more than the sections themselves once a few threads add
// entries at once. Readers are let in whenever no writer holds the lock
// (as with the default std::shared_mutex), so a thread may take it shared
// while it already holds it shared. Meets the SharedMutex requirements, for
// std::shared_lock and std::unique_lock.
#pragma once

#include <atomic>
#include <thread>

namespace kestrune::foundation {

class SpinSharedMutex {
 public:
  void lock() {
    for (int round = 0; !try_lock(); ++round) pause(round);
  }
  bool try_lock() {
    int free = 0;
    return state_.compare_exchange_strong(free, kWriter, std::memory_order_acquire);
  }
  void unlock() { state_.store(0, std::memory_order_release); }

  void lock_shared() {
    for (int round = 0; !try_lock_shared(); ++round) pause(round);
  }
  bool try_lock_shared() {
    int readers = state_.load(std::memory_order_relaxed);
    while (readers != kWriter) {
      if (state_.compare_exchange_weak(readers, readers + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr int kWriter = -1;
  static constexpr int kSpinRounds = 64;

  static void pause(int round) {
    if (round < kSpinRounds) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<int> state_{0};  // kWriter, or the number of readers inside
};

}  // namespace kestrune::foundation
