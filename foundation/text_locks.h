// DN text locks (many readers or one writer per name) and the numbered bin
// slot locks. Both tables are held by the MutexRegistry (named_locks.h), which
// is what callers normally use; the tables are public for the dumps, the
// status pages and the tests.
//
// A writer is let in only when no reader is inside, and while a writer waits
// no new reader is let in, so a stream of readers cannot starve it. Waits are
// condition-variable waits and never time out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/thread_identity.h"

namespace kestrune::foundation {

inline constexpr int kTextLockBuckets = 2000;
inline constexpr int kSlotLockCount = 2000;

// The bucket of a name: the sum of its bytes (unsigned, ASCII letters taken
// in lower case) modulo 2000.
int text_lock_bucket(std::string_view name);

// One held name as the dumps show it. For readers `holder` is empty.
struct TextLockState {
  int bucket = 0;
  std::string name;
  ThreadIdentity holder;
  int count = 0;
  int writers_waiting = 0;
  int readers_waiting = 0;
};

struct SlotLockState {
  int slot = 0;
  int count = 0;
};

class TextLockTable {
 public:
  using Writer = std::function<void(int level, const std::string& line)>;
  explicit TextLockTable(Writer writer);
  ~TextLockTable();
  TextLockTable(const TextLockTable&) = delete;
  TextLockTable& operator=(const TextLockTable&) = delete;

  // Blocks until granted. A read is granted when no writer holds the name and
  // none waits for it, or when `caller` already holds it in either mode; a
  // write when nobody else holds it (a caller that is the only reader may
  // move up to writer). Two readers that both ask to write deadlock: callers
  // must not upgrade while another reader of the same DN might.
  void take(std::string_view name, bool write, const ThreadIdentity& caller);
  // Gives back one hold of `caller`; a name nobody holds is logged.
  void give(std::string_view name, const ThreadIdentity& caller);

  std::vector<TextLockState> snapshot() const;
  void clear();

 private:
  struct Entry;
  struct Bucket;
  static bool grant(Entry& entry, bool write, const ThreadIdentity& caller);
  [[gnu::format(printf, 3, 4)]] void emit(int level, const char* format, ...) const;

  Writer writer_;
  std::unique_ptr<Bucket[]> buckets_;
};

class SlotLockTable {
 public:
  using Writer = std::function<void(int level, const std::string& line)>;
  explicit SlotLockTable(Writer writer);
  SlotLockTable(const SlotLockTable&) = delete;
  SlotLockTable& operator=(const SlotLockTable&) = delete;

  // Slot n modulo 2000 (negative n too); take blocks until the slot is free.
  void take(int n);
  void give(int n);

  std::vector<SlotLockState> snapshot() const;
  void clear();

 private:
  static int slot_of(int n);

  Writer writer_;
  mutable std::mutex guard_;
  std::condition_variable freed_;
  std::vector<int> counts_;
};

}  // namespace kestrune::foundation
