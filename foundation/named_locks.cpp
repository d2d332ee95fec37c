// The fixed named locks and the registry that holds all three kinds of lock.
// The sixteen mutexes live as long as the registry, even across free_all():
// a late thread that still calls take() then finds an undefined registry and
// does nothing, instead of touching a destroyed mutex.
#include "foundation/named_locks.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/log.h"
#include "platform/signals.h"

namespace kestrune::foundation {

// Each of the sixteen fixed locks pairs a recursive timed mutex with a count and holder, which
// state_guard_ protects. take() waits for the mutex first and records the caller after; give()
// checks and clears the record first and unlocks last. Both do nothing until define_all() sets
// defined_, and unrecoverable misuse or a timed-out wait goes to die(), which dumps the locks and
// ends the process. Text and slot locks are passed on to their own tables. The free functions at
// the end apply the same calls to one process-wide registry.
struct MutexRegistry::FixedLock {
  std::recursive_timed_mutex mutex;
  int count = 0;
  ThreadIdentity holder;
  // The same three, readable without a lock by the fatal-signal dump.
  std::atomic<int> shown_count{0};
  std::atomic<int> shown_process{0};
  std::atomic<int> shown_thread{0};

  // Call with state_guard_ held, after count and holder have changed. The stores are relaxed, so a
  // dump running at the same moment may pair a new count with an old holder.
  void publish() {
    shown_process.store(holder.process_id, std::memory_order_relaxed);
    shown_thread.store(holder.thread_id, std::memory_order_relaxed);
    shown_count.store(count, std::memory_order_relaxed);
  }
};

namespace {

// Silences the messages of give() for this lock only; a give without a hold still ends the
// process.
bool quiet_lock(int number) { return number == kLockMemory; }

}  // namespace

DiagnosticWriter main_log_writer() {
  // Empty: the lines go straight to the main log, which drops the levels it
  // does not keep before formatting them (every DN lock has its lines).
  return {};
}

// The tables are given the member writer_, since the parameter has been moved from by then. This
// relies on writer_ being declared before them in the class.
MutexRegistry::MutexRegistry(DiagnosticWriter writer, std::chrono::milliseconds wait_limit)
    : writer_(std::move(writer)),
      wait_limit_(wait_limit),
      fixed_(std::make_unique<std::array<FixedLock, kNamedLockCount>>()),
      text_locks_(std::make_unique<TextLockTable>(writer_)),
      slot_locks_(std::make_unique<SlotLockTable>(writer_)) {}

// Defaulted here because the header only declares FixedLock, and destroying the array needs the
// complete type.
MutexRegistry::~MutexRegistry() = default;

// With a writer set, the line is formatted here and cut to 1023 characters; without one, the
// format and its values go unformatted to the main log.
void MutexRegistry::emit(int level, const char* format, ...) const {
  va_list values;
  va_start(values, format);
  if (!writer_) {
    log_vwrite(level, format, values);
  } else {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, values);
    writer_(level, line);
  }
  va_end(values);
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
  // Set last, so a thread that sees the registry as defined also finds the counts and tables
  // already reset.
  defined_.store(true);
  return true;
}

bool MutexRegistry::defined() const { return defined_.load(); }

// A null name leaves out the first line, for failures that are not a timed-out wait. Never call
// this with state_guard_ held: dump() takes that guard through fixed_snapshot() and would block on
// it.
void MutexRegistry::die(const char* name) {
  if (name != nullptr) emit(kLogError, "Cannot get mutex, fatal problem, dieing %s\n", name);
  dump(kDumpInfo);
  // _Exit() runs no exit handlers, so the log and stderr are flushed by hand first.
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
  // The wait happens before state_guard_ is taken. give() needs that guard to release the lock, so
  // waiting with it held would stall the very thread being waited for.
  if (!fixed.mutex.try_lock_for(wait_limit_)) die(name);
  const ThreadIdentity caller = current_thread_identity();
  ThreadIdentity previous;
  int count;
  {
    std::lock_guard<std::mutex> lock(state_guard_);
    // Read before it is overwritten, so the message below can show both the earlier holder and the
    // caller.
    previous = fixed.holder;
    count = ++fixed.count;
    fixed.holder = caller;
    fixed.publish();
  }
  // A count above 1 means the holding thread took the lock again, which is allowed but reported.
  // kLockLog is left out because it covers the main log that the report itself goes to.
  if (count > 1 && number != kLockLog && number != kLockMemory) {
    emit(kLogError, "MUTEX: WAIT: %s - count=%d  ptid=%s (ptid=%s)", name, count, identity_text(previous).c_str(),
         identity_text(caller).c_str());
  }
}

// A take() and its give() must fall on the same side of define_all(). A take() skipped before it
// leaves the count at 0, so the matching give() after it ends the process.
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
    // With a count of 2 this gives 1 and the holder stays; with 1 it gives 0 and the holder is
    // cleared; with 0 it gives -1, which marks a give without a take.
    after = fixed.count - 1;
    // Only the holding thread can release a mutex; a give by anyone else
    // would otherwise unlock a mutex it does not own.
    owner = fixed.count > 0 && holder == caller;
    if (owner) {
      fixed.count = after;
      // A recursive give keeps the holder until the last hold is given back.
      if (after == 0) fixed.holder = ThreadIdentity{};
      fixed.publish();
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
  // Unlocked only after the record is updated. The other way round, the next holder could record
  // itself and then have its count and holder overwritten here.
  fixed.mutex.unlock();
}

// Text and slot locks do not look at defined_, so unlike the fixed locks they work the same before
// define_all() and after free_all().
void MutexRegistry::take_text(std::string_view name, bool write, const ThreadIdentity& caller) {
  text_locks_->take(name, write, caller);
}

void MutexRegistry::give_text(std::string_view name, const ThreadIdentity& caller) {
  text_locks_->give(name, caller);
}

void MutexRegistry::take_slot(int n) { slot_locks_->take(n); }

void MutexRegistry::give_slot(int n) { slot_locks_->give(n); }

// A second call returns at once, so the closing dump is written once per define_all().
void MutexRegistry::free_all() {
  if (!defined_.load()) return;
  dump(kDumpInfo);
  // Only the flag changes; the mutexes stay allocated until the registry itself goes.
  defined_.store(false);
}

// Copies the state under the guard so that callers can format and log it without holding the
// guard.
std::vector<FixedLockState> MutexRegistry::fixed_snapshot() const {
  std::vector<FixedLockState> states;
  std::lock_guard<std::mutex> lock(state_guard_);
  for (int i = 0; i < kNamedLockCount; ++i) {
    states.push_back({i, kNamedLocks[i].name, (*fixed_)[i].count, (*fixed_)[i].holder});
  }
  return states;
}

void MutexRegistry::dump(int detail) {
  // Any detail other than debug or info is written at error level.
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

// Uses a stack buffer and its own formatting instead of emit() and fixed_snapshot(), which format
// through the library, lock or allocate. Lock 3 held once by process 812, thread 9 gives "Error:
// MUTEX:    3 -     1   812:9 LDAP_A_MODULE".
void MutexRegistry::dump_fatal(int fd) const {
  if (!defined_.load() || !fixed_) return;
  char line[200];
  // Stops at 199 characters, which leaves the last byte of the buffer for the newline that
  // emit_line adds.
  auto put = [&](std::size_t& at, const char* text) {
    while (*text != '\0' && at + 1 < sizeof line) line[at++] = *text++;
  };
  // Pads on the left: 7 with width 4 becomes three spaces and "7". Width 0 adds no padding.
  auto number = [&](std::size_t& at, long value, std::size_t width) {
    char digits[24];
    const std::size_t length = platform::signal_safe_decimal(digits, value);
    for (std::size_t pad = length; pad < width && at + 1 < sizeof line; ++pad) line[at++] = ' ';
    for (std::size_t i = 0; i < length && at + 1 < sizeof line; ++i) line[at++] = digits[i];
  };
  auto emit_line = [&](std::size_t at) {
    line[at++] = '\n';
    // A failed write is ignored, as a signal handler has nowhere left to report it.
    ssize_t ignored = ::write(fd, line, at);
    (void)ignored;
  };
  std::size_t at = 0;
  put(at, "Error: MUTEX: Main Mutex  - Kestrune v2.0e (Build 3)");
  emit_line(at);
  at = 0;
  put(at, "Error: MUTEX:  Num  Count PID   TID   Name                ");
  emit_line(at);
  for (int i = 0; i < kNamedLockCount; ++i) {
    const FixedLock& fixed = (*fixed_)[static_cast<std::size_t>(i)];
    const int count = fixed.shown_count.load(std::memory_order_relaxed);
    if (count <= 0) continue;
    at = 0;
    put(at, "Error: MUTEX: ");
    number(at, i, 4);
    put(at, " - ");
    number(at, count, 5);
    put(at, " ");
    number(at, fixed.shown_process.load(std::memory_order_relaxed), 5);
    put(at, ":");
    number(at, fixed.shown_thread.load(std::memory_order_relaxed), 0);
    put(at, " ");
    put(at, kNamedLocks[static_cast<std::size_t>(i)].name);
    emit_line(at);
  }
}

void mutex_dump_fatal(int fd) { mutex_registry().dump_fatal(fd); }

// The static pointer is initialised once even when several threads arrive together, and no
// destructor runs for the object it points to.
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
