// The process-wide locks: sixteen fixed named locks for the shared structures,
// the DN text locks (read/write) and the 2000 numbered bin slot locks, all held
// by one MutexRegistry that can dump its state into the main log.
//
// The fixed locks are process-local recursive timed mutexes; their names exist
// for the dumps and the status pages. A wait of more than ten minutes on a fixed
// lock is taken to mean the server is deadlocked: the process writes the lock
// dump and ends with status 3 so that its service manager restarts it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text_locks.h"
#include "foundation/thread_identity.h"

namespace kestrune::foundation {

// Fixed lock numbers. Lock order for callers: kLockActiveModule before
// kLockSessionModule; kLockSpeedList before a connection's own store lock.
enum NamedLockNumber : int {
  kLockMemory = 0,          // defined, never taken
  kLockLog = 1,             // the main log's queues and file
  kLockThreadList = 2,      // the thread registry
  kLockActiveModule = 3,    // the active module list
  kLockSessionModule = 4,   // the connection lists of the modules
  kLockIni = 5,             // settings reads by connection threads
  kLockSmppInit = 6,        // defined, never taken
  kLockAccessNextUid = 7,   // the record counter
  kLockMutexString = 8,     // the text lock table and the slot table
  kLockSpeedList = 9,       // the speed list
  kLockSucking = 10,        // the directory pull
  kLockRepGrab = 11,        // the replica grab
  kLockDynamic = 12,        // dynamic entries
  kLockMirror = 13,         // replication state
  kLockNmirror = 14,        // the mirror protocol
  kLockBackup = 15,         // the backup queue
};

inline constexpr int kNamedLockCount = 16;

struct NamedLockRow {
  int number;
  const char* name;
};

// The names appear in dumps and on the status pages exactly as written here.
inline constexpr std::array<NamedLockRow, kNamedLockCount> kNamedLocks{{
    {kLockMemory, "MEMORY"},
    {kLockLog, "LDAP_LOG"},
    {kLockThreadList, "LDAP_THREAD_LIST"},
    {kLockActiveModule, "LDAP_A_MODULE"},
    {kLockSessionModule, "LDAP_S_MODULE"},
    {kLockIni, "LDAP_INI"},
    {kLockSmppInit, "LDAP_SMPP_INIT"},
    {kLockAccessNextUid, "LDAP_ACCESS_NEXT_UID"},
    {kLockMutexString, "LDAP_MUTEX_STRING"},
    {kLockSpeedList, "LDAP_SPEED_LIST"},
    {kLockSucking, "LDAP_SUCKING"},
    {kLockRepGrab, "LDAP_REP_GRAB"},
    {kLockDynamic, "LDAP_DYNAMIC"},
    {kLockMirror, "LDAP_MIRROR"},
    {kLockNmirror, "LDAP_NMIRROR"},
    {kLockBackup, "LDAP_BACKUP"},
}};

// How long a fixed lock is waited for before the process gives up as deadlocked.
inline constexpr std::chrono::milliseconds kNamedLockWaitLimit{600000};

// Dump details: 0 writes at debug level, 1 at info level, 2 at error level.
inline constexpr int kDumpDebug = 0;
inline constexpr int kDumpInfo = 1;
inline constexpr int kDumpError = 2;

// Receives one finished diagnostic line and the log level (kLogError...) it is
// meant for. The default (empty) writer hands the line to the main log.
using DiagnosticWriter = std::function<void(int level, const std::string& line)>;
DiagnosticWriter main_log_writer();

// State of one fixed lock as the dumps and status pages show it.
struct FixedLockState {
  int number = 0;
  std::string name;
  int count = 0;
  ThreadIdentity holder;
};

class MutexRegistry {
 public:
  explicit MutexRegistry(DiagnosticWriter writer = main_log_writer(),
                         std::chrono::milliseconds wait_limit = kNamedLockWaitLimit);
  ~MutexRegistry();
  MutexRegistry(const MutexRegistry&) = delete;
  MutexRegistry& operator=(const MutexRegistry&) = delete;

  // Creates the sixteen fixed locks and clears the text and slot tables.
  // Until this has run, take() and give() do nothing: start-up before it is
  // single-threaded. Must not race with take()/give() on other threads.
  bool define_all();
  bool defined() const;

  // Recursive for the holding thread. An unknown number, a wait past the
  // limit or a give by a thread that does not hold the lock ends the process
  // with status 3 after the lock dump.
  void take(int number);
  void give(int number);

  // DN locks: many readers or one writer per name (names compared without
  // regard to ASCII case). The writer may take the name again in either mode.
  // `caller` is the identity recorded as the holder; give with the same one.
  void take_text(std::string_view name, bool write, const ThreadIdentity& caller);
  void give_text(std::string_view name, const ThreadIdentity& caller);
  void take_text(std::string_view name, bool write) { take_text(name, write, current_thread_identity()); }
  void give_text(std::string_view name) { give_text(name, current_thread_identity()); }

  // Bin slot locks, n taken modulo 2000. Not re-entrant.
  void take_slot(int n);
  void give_slot(int n);

  // Writes the dump at info level and destroys the fixed locks; take() and
  // give() do nothing again afterwards. No thread may hold a fixed lock.
  void free_all();

  void dump(int detail);
  // The fixed locks held, written to `fd` from inside a fatal-signal
  // handler: only lock-free reads and write(2). Text and slot locks are
  // left out: their tables cannot be read without a lock.
  void dump_fatal(int fd) const;

  std::vector<FixedLockState> fixed_snapshot() const;
  TextLockTable& text_locks() { return *text_locks_; }
  SlotLockTable& slot_locks() { return *slot_locks_; }

 private:
  struct FixedLock;
  [[gnu::format(printf, 3, 4)]] void emit(int level, const char* format, ...) const;
  [[noreturn]] void die(const char* name);

  DiagnosticWriter writer_;
  std::chrono::milliseconds wait_limit_;
  std::atomic<bool> defined_{false};
  mutable std::mutex state_guard_;  // guards counts and holders for dumps
  std::unique_ptr<std::array<FixedLock, kNamedLockCount>> fixed_;
  std::unique_ptr<TextLockTable> text_locks_;
  std::unique_ptr<SlotLockTable> slot_locks_;
};

// The process's registry; never destroyed, so threads still running at exit
// can keep using it.
MutexRegistry& mutex_registry();

bool mutex_define_all();
void mutex_free_all();
void mutex_take(int number);
void mutex_give(int number);
void mutex_dump(int detail);
void mutex_dump_fatal(int fd);
void mutex_take_text(std::string_view name, bool write, const ThreadIdentity& caller);
void mutex_give_text(std::string_view name, const ThreadIdentity& caller);
void mutex_take_slot(int n);
void mutex_give_slot(int n);

// Holds a fixed lock of the process registry for a scope.
class NamedLockGuard {
 public:
  explicit NamedLockGuard(int number) : number_(number) { mutex_take(number_); }
  ~NamedLockGuard() { mutex_give(number_); }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

 private:
  int number_;
};

// Holds a DN lock of the process registry for a scope.
class TextLockGuard {
 public:
  TextLockGuard(std::string name, bool write, const ThreadIdentity& caller = current_thread_identity())
      : name_(std::move(name)), caller_(caller) {
    mutex_take_text(name_, write, caller_);
  }
  ~TextLockGuard() { mutex_give_text(name_, caller_); }
  TextLockGuard(const TextLockGuard&) = delete;
  TextLockGuard& operator=(const TextLockGuard&) = delete;

 private:
  std::string name_;
  ThreadIdentity caller_;
};

}  // namespace kestrune::foundation
