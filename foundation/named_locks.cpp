// The fixed named locks and the registry that holds all three kinds of lock.
// The sixteen mutexes live as long as the registry, even across free_all():
// a late thread that still calls take() then finds an undefined registry and
// does nothing, instead of touching a destroyed mutex.
#include "foundation/named_locks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/log.h"

namespace kestrune::foundation {

struct MutexRegistry::FixedLock {
  std::recursive_timed_mutex mutex;
  int count = 0;
  ThreadIdentity holder;
};

namespace {

bool quiet_lock(int number) { return number == kLockMemory; }

}  // namespace

DiagnosticWriter main_log_writer() {
  return [](int level, const std::string& line) { log_write(level, "%s", line.c_str()); };
}

MutexRegistry::MutexRegistry(DiagnosticWriter writer, std::chrono::milliseconds wait_limit)
    : writer_(std::move(writer)),
      wait_limit_(wait_limit),
      fixed_(std::make_unique<std::array<FixedLock, kNamedLockCount>>()),
      text_locks_(std::make_unique<TextLockTable>(writer_)),
      slot_locks_(std::make_unique<SlotLockTable>(writer_)) {}

MutexRegistry::~MutexRegistry() = default;

void MutexRegistry::emit(int level, const char* format, ...) const {
  char line[1024];
  va_list values;
  va_start(values, format);
  std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  if (writer_) writer_(level, line);
}

bool MutexRegistry::define_all() {
  // Process-local mutexes cannot fail to be created, so the retry with "+"
  // appended that named system-wide mutexes needed has nothing to do here.
  {
    std::lock_guard<std::mutex> lock(state_guard_);
    for (FixedLock& fixed : *fixed_) {
      fixed.count = 0;
      fixed.holder = ThreadIdentity{};
    }
  }
  text_locks_->clear();
  slot_locks_->clear();
  defined_.store(true);
  return true;
}

bool MutexRegistry::defined() const { return defined_.load(); }

void MutexRegistry::die(const char* name) {
  if (name != nullptr) emit(kLogError, "Cannot get mutex, fatal problem, dieing %s\n", name);
  dump(kDumpInfo);
  log_flush();
  std::fputs("abnormal program termination\n", stderr);
  std::fflush(stderr);
  // Straight out: other threads are presumed stuck holding locks, so no
  // destructors or exit handlers may run that could wait on them.
  std::_Exit(3);
}

void MutexRegistry::take(int number) {
  if (!defined_.load()) return;
  if (number < 0 || number >= kNamedLockCount) {
    emit(kLogError, "No such mutex\n");
    die(nullptr);
  }
  FixedLock& fixed = (*fixed_)[number];
  const char* name = kNamedLocks[number].name;
  if (!fixed.mutex.try_lock_for(wait_limit_)) die(name);
  const ThreadIdentity caller = current_thread_identity();
  ThreadIdentity previous;
  int count;
  {
    std::lock_guard<std::mutex> lock(state_guard_);
    previous = fixed.holder;
    count = ++fixed.count;
    fixed.holder = caller;
  }
  if (count > 1 && number != kLockLog && number != kLockMemory) {
    emit(kLogError, "MUTEX: WAIT: %s - count=%d  ptid=%s (ptid=%s)", name, count, identity_text(previous).c_str(),
         identity_text(caller).c_str());
  }
}

void MutexRegistry::give(int number) {
  if (!defined_.load()) return;
  if (number < 0 || number >= kNamedLockCount) {
    emit(kLogError, "No such mutex\n");
    die(nullptr);
  }
  FixedLock& fixed = (*fixed_)[number];
  const char* name = kNamedLocks[number].name;
  const ThreadIdentity caller = current_thread_identity();
  ThreadIdentity holder;
  int after;
  bool owner;
  {
    std::lock_guard<std::mutex> lock(state_guard_);
    holder = fixed.holder;
    after = fixed.count - 1;
    // Only the holding thread can release a mutex; a give by anyone else
    // would otherwise unlock a mutex it does not own.
    owner = fixed.count > 0 && holder == caller;
    if (owner) {
      fixed.count = after;
      // A recursive give keeps the holder until the last hold is given back.
      if (after == 0) fixed.holder = ThreadIdentity{};
    }
  }
  if (after < 0 && !quiet_lock(number)) {
    emit(kLogError, "MUTEX: RELEASE: %s - count=%d  ptid=%s (ptid=%s)", name, after, identity_text(holder).c_str(),
         identity_text(caller).c_str());
  }
  if (!(holder == caller) && !quiet_lock(number)) {
    emit(kLogError, "MUTEX: RELEASE: Unexpected - %s - count=%d  ptid=%s (ptid=%s)", name, after < 0 ? 0 : after,
         identity_text(holder).c_str(), identity_text(caller).c_str());
  }
  if (!owner) {
    if (!quiet_lock(number)) emit(kLogError, "MUTEX: Releasing mutex failed\n");
    die(nullptr);
  }
  fixed.mutex.unlock();
}

void MutexRegistry::take_text(std::string_view name, bool write, const ThreadIdentity& caller) {
  text_locks_->take(name, write, caller);
}

void MutexRegistry::give_text(std::string_view name, const ThreadIdentity& caller) {
  text_locks_->give(name, caller);
}

void MutexRegistry::take_slot(int n) { slot_locks_->take(n); }

void MutexRegistry::give_slot(int n) { slot_locks_->give(n); }

void MutexRegistry::free_all() {
  if (!defined_.load()) return;
  dump(kDumpInfo);
  defined_.store(false);
}

std::vector<FixedLockState> MutexRegistry::fixed_snapshot() const {
  std::vector<FixedLockState> states;
  std::lock_guard<std::mutex> lock(state_guard_);
  for (int i = 0; i < kNamedLockCount; ++i) {
    states.push_back({i, kNamedLocks[i].name, (*fixed_)[i].count, (*fixed_)[i].holder});
  }
  return states;
}

void MutexRegistry::dump(int detail) {
  const int level = detail == kDumpDebug ? kLogDebug : detail == kDumpInfo ? kLogInfo : kLogError;
  emit(level, "MUTEX: Main Mutex  - %s (Build %s)", "Kestrune v2.0e", "3");
  emit(level, "MUTEX:  Num  Count PID   TID   Name                ");
  emit(level, "MUTEX: --------------------------------------------------");
  for (const FixedLockState& state : fixed_snapshot()) {
    if (state.count > 0) {
      emit(level, "MUTEX: %4d - %5d %11s %s", state.number, state.count, identity_text(state.holder).c_str(),
           state.name.c_str());
    }
  }
  emit(level, "MUTEX: Mutex Strings");
  emit(level, "MUTEX:  Num   Write       Count Name");
  emit(level, "MUTEX: ----------------------------------------------");
  for (const TextLockState& state : text_locks_->snapshot()) {
    emit(level, "MUTEX: %4d - %11s %5d %s", state.bucket, identity_text(state.holder).c_str(), state.count,
         state.name.c_str());
  }
  emit(level, "MUTEX: Mutex Bins");
  emit(level, "MUTEX:  Num   Count");
  emit(level, "MUTEX: ----------------------------------------");
  for (const SlotLockState& state : slot_locks_->snapshot()) {
    emit(level, "MUTEX: %4d - %d", state.slot, state.count);
  }
}

MutexRegistry& mutex_registry() {
  static MutexRegistry* registry = new MutexRegistry();
  return *registry;
}

bool mutex_define_all() { return mutex_registry().define_all(); }
void mutex_free_all() { mutex_registry().free_all(); }
void mutex_take(int number) { mutex_registry().take(number); }
void mutex_give(int number) { mutex_registry().give(number); }
void mutex_dump(int detail) { mutex_registry().dump(detail); }
void mutex_take_text(std::string_view name, bool write, const ThreadIdentity& caller) {
  mutex_registry().take_text(name, write, caller);
}
void mutex_give_text(std::string_view name, const ThreadIdentity& caller) {
  mutex_registry().give_text(name, caller);
}
void mutex_take_slot(int n) { mutex_registry().take_slot(n); }
void mutex_give_slot(int n) { mutex_registry().give_slot(n); }

}  // namespace kestrune::foundation
