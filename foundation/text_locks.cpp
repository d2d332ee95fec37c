// DN text locks and bin slot locks. Each text bucket has its own guard and
// condition variable, so waiters on one DN are woken only by gives in the
// same bucket, and the guard is held only for the short table updates.
#include "foundation/text_locks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <list>

#include "foundation/log.h"

namespace kestrune::foundation {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

bool is_empty(const ThreadIdentity& identity) { return identity.process_id == 0 && identity.thread_id == 0; }

// An empty identity would look like "held by readers"; the calling thread is
// the only sensible holder then.
ThreadIdentity effective(const ThreadIdentity& caller) {
  return is_empty(caller) ? current_thread_identity() : caller;
}

void write_line(const std::function<void(int, const std::string&)>& writer, int level, const char* format,
                va_list values) {
  if (!writer) {
    log_vwrite(level, format, values);  // the log drops levels it does not keep
    return;
  }
  char line[1024];
  std::vsnprintf(line, sizeof line, format, values);
  writer(level, line);
}

}  // namespace

int text_lock_bucket(std::string_view name) {
  unsigned long sum = 0;
  // Folded like the name comparison, so that "CN=A" and "cn=a" share a chain
  // and therefore a lock.
  for (const char c : name) sum += static_cast<unsigned char>(lower_ascii(c));
  return static_cast<int>(sum % kTextLockBuckets);
}

struct TextLockTable::Entry {
  std::string name;
  ThreadIdentity writer;  // empty while readers (or nobody) hold it
  int count = 0;          // every hold: the writer's in both modes, or all readers'
  std::vector<std::pair<ThreadIdentity, int>> readers;
  int writers_waiting = 0;  // while above 0 no new reader is let in
  int readers_waiting = 0;
};

// Grants one hold to `caller` when the rules allow it now.
bool TextLockTable::grant(Entry& entry, bool write, const ThreadIdentity& caller) {
  const bool held_by_writer = !is_empty(entry.writer);
  if (held_by_writer && entry.writer == caller) {
    ++entry.count;  // the writer re-enters in either mode
    return true;
  }
  if (write) {
    const bool only_reader_is_caller =
        !held_by_writer && entry.readers.size() == 1 && entry.readers.front().first == caller;
    if (entry.count == 0 || only_reader_is_caller) {
      entry.writer = caller;
      entry.readers.clear();
      ++entry.count;
      return true;
    }
    return false;
  }
  if (held_by_writer) return false;
  auto reader = std::find_if(entry.readers.begin(), entry.readers.end(),
                             [&](const auto& r) { return r.first == caller; });
  // A reader re-entering is let in even past a waiting writer, which is
  // itself waiting for that reader to leave.
  if (reader != entry.readers.end()) {
    ++reader->second;
    ++entry.count;
    return true;
  }
  if (entry.writers_waiting > 0) return false;
  entry.readers.emplace_back(caller, 1);
  ++entry.count;
  return true;
}

struct TextLockTable::Bucket {
  std::mutex guard;
  std::condition_variable changed;
  std::list<Entry> chain;

  Entry* find(std::string_view name) {
    for (Entry& entry : chain) {
      if (same_name(entry.name, name)) return &entry;
    }
    return nullptr;
  }
  void drop_if_idle(Entry* entry) {
    if (entry->count > 0 || entry->writers_waiting > 0 || entry->readers_waiting > 0) return;
    chain.remove_if([entry](const Entry& e) { return &e == entry; });
  }
};

TextLockTable::TextLockTable(Writer writer)
    : writer_(std::move(writer)), buckets_(std::make_unique<Bucket[]>(kTextLockBuckets)) {}

TextLockTable::~TextLockTable() = default;

void TextLockTable::emit(int level, const char* format, ...) const {
  va_list values;
  va_start(values, format);
  write_line(writer_, level, format, values);
  va_end(values);
}

void TextLockTable::take(std::string_view name, bool write, const ThreadIdentity& caller_identity) {
  const ThreadIdentity caller = effective(caller_identity);
  const int number = text_lock_bucket(name);
  const std::string text(name);
  emit(kLogExtDebug, "MUTEX: Get '%s' '%d' 'write=%d' 'ptid=%d'", text.c_str(), number, write ? 1 : 0,
       caller.thread_id);
  Bucket& bucket = buckets_[number];
  std::unique_lock<std::mutex> lock(bucket.guard);
  Entry* entry = bucket.find(name);
  if (entry == nullptr) {
    entry = &bucket.chain.emplace_back();
    entry->name = std::string(name);
  }
  // While this thread waits its counter keeps the entry in the chain, so the
  // pointer stays valid across the waits.
  int Entry::*waiting_counter = write ? &Entry::writers_waiting : &Entry::readers_waiting;
  bool waiting = false;
  while (!grant(*entry, write, caller)) {
    if (!waiting) {
      waiting = true;
      ++(entry->*waiting_counter);
    }
    bucket.changed.wait(lock);
  }
  if (waiting) --(entry->*waiting_counter);
}

void TextLockTable::give(std::string_view name, const ThreadIdentity& caller_identity) {
  const ThreadIdentity caller = effective(caller_identity);
  const int number = text_lock_bucket(name);
  const std::string text(name);
  emit(kLogExtDebug, "MUTEX: Release '%s' '%d'", text.c_str(), number);
  Bucket& bucket = buckets_[number];
  {
    std::lock_guard<std::mutex> lock(bucket.guard);
    Entry* entry = bucket.find(name);
    if (entry == nullptr || entry->count <= 0) {
      emit(kLogError, "MUTEX: Release '%s' - Pos='%d' - Failed to locate lock??", text.c_str(), number);
      return;
    }
    --entry->count;
    if (!is_empty(entry->writer)) {
      if (entry->count == 0) entry->writer = ThreadIdentity{};
    } else if (!entry->readers.empty()) {
      auto reader = std::find_if(entry->readers.begin(), entry->readers.end(),
                                 [&](const auto& r) { return r.first == caller; });
      // A hold handed to another thread is given back by that thread.
      if (reader == entry->readers.end()) reader = entry->readers.begin();
      if (--reader->second == 0) entry->readers.erase(reader);
    }
    bucket.drop_if_idle(entry);
  }
  bucket.changed.notify_all();
}

std::vector<TextLockState> TextLockTable::snapshot() const {
  std::vector<TextLockState> states;
  for (int i = 0; i < kTextLockBuckets; ++i) {
    Bucket& bucket = buckets_[i];
    std::lock_guard<std::mutex> lock(bucket.guard);
    for (const Entry& entry : bucket.chain) {
      if (entry.count > 0) {
        states.push_back({i, entry.name, entry.writer, entry.count, entry.writers_waiting, entry.readers_waiting});
      }
    }
  }
  return states;
}

void TextLockTable::clear() {
  for (int i = 0; i < kTextLockBuckets; ++i) {
    Bucket& bucket = buckets_[i];
    {
      std::lock_guard<std::mutex> lock(bucket.guard);
      bucket.chain.remove_if([](const Entry& e) { return e.writers_waiting == 0 && e.readers_waiting == 0; });
    }
    bucket.changed.notify_all();
  }
}

SlotLockTable::SlotLockTable(Writer writer) : writer_(std::move(writer)), counts_(kSlotLockCount, 0) {}

int SlotLockTable::slot_of(int n) { return ((n % kSlotLockCount) + kSlotLockCount) % kSlotLockCount; }

void SlotLockTable::take(int n) {
  const int slot = slot_of(n);
  std::unique_lock<std::mutex> lock(guard_);
  freed_.wait(lock, [&] { return counts_[slot] == 0; });
  counts_[slot] = 1;
}

void SlotLockTable::give(int n) {
  const int slot = slot_of(n);
  bool multiple = false;
  {
    std::lock_guard<std::mutex> lock(guard_);
    if (--counts_[slot] < 0) {
      counts_[slot] = 0;
      multiple = true;
    }
  }
  freed_.notify_all();
  if (multiple) {
    char line[128];
    std::snprintf(line, sizeof line, "MUTEX: Mutiple Release - Pos='%d'??", slot);
    if (writer_) {
      writer_(kLogError, line);
    } else {
      log_write(kLogError, "%s", line);
    }
  }
}

std::vector<SlotLockState> SlotLockTable::snapshot() const {
  std::vector<SlotLockState> states;
  std::lock_guard<std::mutex> lock(guard_);
  for (int i = 0; i < kSlotLockCount; ++i) {
    if (counts_[i] != 0) states.push_back({i, counts_[i]});
  }
  return states;
}

void SlotLockTable::clear() {
  {
    std::lock_guard<std::mutex> lock(guard_);
    std::fill(counts_.begin(), counts_.end(), 0);
  }
  freed_.notify_all();
}

}  // namespace kestrune::foundation
