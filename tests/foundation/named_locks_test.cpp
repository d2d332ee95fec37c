// Fixed named locks, DN text locks and slot locks: recursion and its log
// lines, the fatal paths, the reader/writer rules under real threads, and the
// lock dump's lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/named_locks.h"

namespace kestrune::foundation {
namespace {

// Takes and gives fixed locks, text locks and slot locks of a MutexRegistry, then checks their
// snapshots and the lines the registry reports. Those lines go to the writer passed to its
// constructor: Capture stores them, stderr_writer shows them to the death tests and discard drops
// them. Fixed locks work only between define_all and free_all, while text and slot locks need
// neither. Rules that need no blocking are tested on one thread with made-up identities. Tests
// that block use real threads and wait for snapshot counts instead of sleeping, so the order of
// steps does not depend on timing.
struct CapturedLine {
  int level;
  std::string text;
};

// Collects diagnostic lines for comparison. The writer holds a pointer to this object, so a
// Capture must be declared before the registry that uses it and so outlive it. guard_ covers
// lines_, which lets the writer run on another thread than the one that reads.
class Capture {
 public:
  DiagnosticWriter writer() {
    return [this](int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(guard_);
      lines_.push_back({level, line});
    };
  }
  // Returns a copy, so the caller can walk the lines without holding guard_.
  std::vector<CapturedLine> lines() {
    std::lock_guard<std::mutex> lock(guard_);
    return lines_;
  }
  // Takes no lock itself, because lines() does. guard_ is not recursive, so locking it here as
  // well would block for good.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.text);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(guard_);
    lines_.clear();
  }

 private:
  std::mutex guard_;
  std::vector<CapturedLine> lines_;
};

// Death tests match their pattern against the child's standard error, so the lines must go there.
DiagnosticWriter stderr_writer() {
  return [](int, const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

DiagnosticWriter discard() {
  return [](int, const std::string&) {};
}

// Lets one real thread act as several lock holders. Only calls that accept an identity can use it;
// in dumps fake(11) appears as "4242:11".
ThreadIdentity fake(int thread_id) { return ThreadIdentity{4242, thread_id}; }

// Spins (yielding) until `ready` holds; a fault shows up as the test timing out.
template <typename Predicate>
void wait_until(Predicate ready) {
  while (!ready()) std::this_thread::yield();
}

// Looks a lock up in a fresh snapshot. The comparison is exact although the locks ignore case, so
// pass the spelling of the first take. A name that is not held gives a default state, which lets
// wait_until poll for a lock that does not exist yet.
TextLockState state_of(TextLockTable& table, const std::string& name) {
  for (const auto& state : table.snapshot()) {
    if (state.name == name) return state;
  }
  return {};
}

TEST(NamedLocks, TableHasSixteenNamesInNumberOrder) {
  // Number and index must agree, because the table is indexed directly by the lock constants.
  for (int i = 0; i < kNamedLockCount; ++i) EXPECT_EQ(kNamedLocks[i].number, i);
  EXPECT_STREQ(kNamedLocks[kLockLog].name, "LDAP_LOG");
  EXPECT_STREQ(kNamedLocks[kLockMutexString].name, "LDAP_MUTEX_STRING");
  EXPECT_STREQ(kNamedLocks[kLockBackup].name, "LDAP_BACKUP");
}

TEST(NamedLocks, RecursiveTakeLogsWaitExceptForTheLogLock) {
  Capture capture;
  MutexRegistry registry(capture.writer());
  ASSERT_TRUE(registry.define_all());
  const std::string me = identity_text(current_thread_identity());

  registry.take(kLockActiveModule);
  registry.take(kLockActiveModule);
  // Comparing the whole list also shows that the first take logged nothing. The count in the line
  // already includes the second take.
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"MUTEX: WAIT: LDAP_A_MODULE - count=2  ptid=" + me +
                                                      " (ptid=" + me + ")"});
  EXPECT_EQ(capture.lines()[0].level, kLogError);

  // One give of two keeps the holder: the lock is still held by this thread.
  registry.give(kLockActiveModule);
  auto states = registry.fixed_snapshot();
  EXPECT_EQ(states[kLockActiveModule].count, 1);
  EXPECT_EQ(states[kLockActiveModule].holder, current_thread_identity());
  // The second give balances the second take; only then does the holder go back to the empty
  // identity.
  registry.give(kLockActiveModule);
  states = registry.fixed_snapshot();
  EXPECT_EQ(states[kLockActiveModule].count, 0);
  EXPECT_EQ(states[kLockActiveModule].holder, ThreadIdentity{});

  capture.clear();
  // The same nesting on the log's own lock must stay silent.
  registry.take(kLockLog);
  registry.take(kLockLog);
  registry.give(kLockLog);
  registry.give(kLockLog);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(NamedLocks, TakeAndGiveDoNothingUntilDefinedAndAfterFree) {
  Capture capture;
  MutexRegistry registry(capture.writer());
  registry.give(kLockIni);  // would be fatal once defined
  // This take returns without counting anything, so it leaves nothing to give back once the locks
  // are defined.
  registry.take(kLockIni);
  EXPECT_EQ(registry.fixed_snapshot()[kLockIni].count, 0);
  ASSERT_TRUE(registry.define_all());
  registry.take(kLockIni);
  EXPECT_EQ(registry.fixed_snapshot()[kLockIni].count, 1);
  registry.give(kLockIni);
  registry.free_all();
  EXPECT_FALSE(registry.defined());
  // The capture was never cleared, so finding the dump heading from free_all in front also proves
  // that the earlier takes and gives logged nothing.
  EXPECT_EQ(capture.texts().front(), "MUTEX: Main Mutex  - Kestrune v2.0e (Build 3)");
  EXPECT_EQ(capture.lines().front().level, kLogInfo);
  registry.give(kLockIni);
  EXPECT_EQ(registry.fixed_snapshot()[kLockIni].count, 0);
}

// The dump a fatal signal writes: the held fixed locks with count and holder,
// read without locks; a lock given back is gone from it.
TEST(NamedLocks, FatalDumpListsTheHeldFixedLocks) {
  MutexRegistry registry(discard());
  ASSERT_TRUE(registry.define_all());
  // The dump writes to the raw descriptor, so the stream is rewound before it is read back from
  // the start. The temporary file disappears when it is closed.
  auto dumped = [&registry]() {
    std::FILE* file = std::tmpfile();
    registry.dump_fatal(fileno(file));
    std::rewind(file);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) text += buffer;
    std::fclose(file);
    return text;
  };
  registry.take(kLockIni);
  registry.take(kLockIni);
  const std::string me = identity_text(current_thread_identity());
  std::string text = dumped();
  // rfind with position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(text.rfind("Error: MUTEX: Main Mutex  - Kestrune v2.0e (Build 3)\n", 0), 0u) << text;
  // The process id is right-aligned in five places: "4242:11" gets one space in front. The min
  // keeps the unsigned subtraction from wrapping when the id has more than five digits.
  EXPECT_NE(text.find(" -     2 " + std::string(5 - std::min<std::size_t>(5, me.find(':')), ' ') + me + " LDAP_INI\n"),
            std::string::npos)
      << text;
  registry.give(kLockIni);
  registry.give(kLockIni);
  EXPECT_EQ(dumped().find("LDAP_INI"), std::string::npos);
  registry.free_all();
}

TEST(NamedLocks, FixedLockExcludesOtherThreads) {
  MutexRegistry registry(discard());
  ASSERT_TRUE(registry.define_all());
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        registry.take(kLockSpeedList);
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // was inside at the same moment. Both counters are atomic so that they stay exact even if
        // the lock fails to exclude.
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        registry.give(kLockSpeedList);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
}

using NamedLocksDeathTest = ::testing::Test;

// Valid numbers run from 0 to 15, so 16 is the first one out of range. The "threadsafe" style runs
// the test program anew for the child instead of continuing from a bare fork.
TEST_F(NamedLocksDeathTest, UnknownNumberIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MutexRegistry registry(stderr_writer());
        registry.define_all();
        registry.take(16);
      },
      ::testing::ExitedWithCode(3), "No such mutex");
}

// The lock is defined but free, so the give takes its count from 0 to -1. The pattern also fixes
// the order of the three messages that come before exit code 3.
TEST_F(NamedLocksDeathTest, GiveByAThreadThatDoesNotHoldItIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MutexRegistry registry(stderr_writer());
        registry.define_all();
        registry.give(kLockDynamic);
      },
      ::testing::ExitedWithCode(3),
      "MUTEX: RELEASE: LDAP_DYNAMIC - count=-1(.|\n)*Unexpected - LDAP_DYNAMIC(.|\n)*Releasing mutex failed");
}

// Shortens the wait limit to 20 ms and lets a second thread keep the lock. The main thread must
// first see count 1; otherwise it might get the lock itself and the other thread would be the one
// to time out. The dump still shows count 1, so a waiting thread is not counted.
TEST_F(NamedLocksDeathTest, WaitPastTheLimitDumpsAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MutexRegistry registry(stderr_writer(), std::chrono::milliseconds(20));
        registry.define_all();
        std::thread holder([&] {
          registry.take(kLockIni);
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // never gives it back
        });
        holder.detach();
        wait_until([&] { return registry.fixed_snapshot()[kLockIni].count == 1; });
        registry.take(kLockIni);
      },
      ::testing::ExitedWithCode(3),
      "Cannot get mutex, fatal problem, dieing LDAP_INI(.|\n)*MUTEX:    5 -     1 +[0-9]+:[0-9]+ LDAP_INI");
}

TEST(TextLocks, BucketIsTheFoldedByteSumModulo2000) {
  EXPECT_EQ(text_lock_bucket(""), 0);
  EXPECT_EQ(text_lock_bucket("a"), 97);
  EXPECT_EQ(text_lock_bucket("A"), 97);
  // Bytes count as unsigned: 0xff adds 255, not -1.
  EXPECT_EQ(text_lock_bucket("\xff"), 255);
  // 20 * 122 = 2440, which wraps to bucket 440.
  EXPECT_EQ(text_lock_bucket(std::string(20, 'z')), (20 * 122) % 2000);
}

TEST(TextLocks, NamesCompareWithoutCase) {
  MutexRegistry registry(discard());
  TextLockTable& table = registry.text_locks();
  table.take("cn=Bob,o=X", true, fake(1));
  table.take("CN=bob,O=x", true, fake(1));  // same lock, re-entered by its writer
  // The entry keeps the spelling of the first take, which is the one state_of needs here.
  EXPECT_EQ(state_of(table, "cn=Bob,o=X").count, 2);
  table.give("cn=bob,o=x", fake(1));
  table.give("CN=BOB,O=X", fake(1));
  // An entry leaves the table when its last take is given back.
  EXPECT_TRUE(table.snapshot().empty());
}

TEST(TextLocks, WriterReentersInBothModes) {
  MutexRegistry registry(discard());
  TextLockTable& table = registry.text_locks();
  // One count covers both modes, so write, read, write makes 3 and needs three gives. The holder
  // stays set throughout.
  table.take("o=a", true, fake(1));
  table.take("o=a", false, fake(1));
  table.take("o=a", true, fake(1));
  const TextLockState state = state_of(table, "o=a");
  EXPECT_EQ(state.count, 3);
  EXPECT_EQ(state.holder, fake(1));
  for (int i = 0; i < 3; ++i) table.give("o=a", fake(1));
  EXPECT_TRUE(table.snapshot().empty());
}

TEST(TextLocks, SoleReaderMayBecomeWriter) {
  MutexRegistry registry(discard());
  TextLockTable& table = registry.text_locks();
  table.take("o=a", false, fake(1));
  // Thread 1 is the only reader, so there is nobody to wait for. If its own read lock counted
  // against it, this call would never return. Both takes still need their own give.
  table.take("o=a", true, fake(1));
  EXPECT_EQ(state_of(table, "o=a").holder, fake(1));
  table.give("o=a", fake(1));
  table.give("o=a", fake(1));
  EXPECT_TRUE(table.snapshot().empty());
}

TEST(TextLocks, WriterWaitsForBothReadersAndBlocksNewReaders) {
  MutexRegistry registry(discard());
  TextLockTable& table = registry.text_locks();
  const std::string dn = "cn=shared,o=test";
  // Both readers are played by the main thread under different identities; neither take may block.
  table.take(dn, false, fake(1));
  table.take(dn, false, fake(2));

  std::atomic<bool> writer_in{false}, writer_may_leave{false}, reader_in{false};
  std::atomic<bool> reader_seen_while_writing{false};
  std::thread writer([&] {
    table.take(dn, true, fake(3));
    writer_in = true;
    // Keeps the write lock until the reader is known to be queued, so the check that follows looks
    // at a reader that really wants to come in.
    wait_until([&] { return state_of(table, dn).readers_waiting == 1; });
    if (reader_in) reader_seen_while_writing = true;
    wait_until([&] { return writer_may_leave.load(); });
    table.give(dn, fake(3));
  });
  // The writer must be queued before the reader starts; otherwise the reader could simply join the
  // two readers inside.
  wait_until([&] { return state_of(table, dn).writers_waiting == 1; });

  // A third reader arriving now queues behind the waiting writer.
  std::thread reader([&] {
    table.take(dn, false, fake(4));
    reader_in = true;
    table.give(dn, fake(4));
  });
  wait_until([&] { return state_of(table, dn).readers_waiting == 1; });
  EXPECT_FALSE(reader_in);

  // A reader already inside may take it again despite the waiting writer.
  table.take(dn, false, fake(1));
  table.give(dn, fake(1));

  table.give(dn, fake(1));
  EXPECT_FALSE(writer_in);  // the second reader is still inside
  // The nested take is already undone, so the one remaining count belongs to reader 2.
  EXPECT_EQ(state_of(table, dn).count, 1);
  // The last reader leaves, and the lock passes to the waiting writer, not to the reader that
  // queued after it.
  table.give(dn, fake(2));
  wait_until([&] { return writer_in.load(); });
  EXPECT_EQ(state_of(table, dn).holder, fake(3));
  EXPECT_FALSE(reader_in);
  writer_may_leave = true;
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_in);
  EXPECT_FALSE(reader_seen_while_writing);
  EXPECT_TRUE(table.snapshot().empty());
}

TEST(TextLocks, ManyThreadsNeverSeeAReaderInsideAWriter) {
  MutexRegistry registry(discard());
  const std::vector<std::string> names = {"cn=a,o=x", "CN=A,O=X", "cn=b,o=x", "cn=c,o=x"};
  // Per lock (names 0 and 1 are the same lock): readers and writers inside.
  std::atomic<int> readers[3] = {0, 0, 0};
  std::atomic<int> writers[3] = {0, 0, 0};
  std::atomic<int> faults{0};
  // Maps names 0, 1, 2 and 3 to counters 0, 0, 1 and 2, since the first two differ only in case.
  auto slot_of = [](std::size_t name) { return name == 0 ? 0 : static_cast<int>(name) - 1; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread number gives each thread the same choices in every run; only the
      // interleaving changes.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 400; ++i) {
        const std::size_t name = random() % names.size();
        const int s = slot_of(name);
        const bool write = random() % 3 == 0;
        registry.take_text(names[name], write);
        if (write) {
          // On entry the writer must find no earlier writer and no reader.
          if (writers[s].fetch_add(1) != 0 || readers[s].load() != 0) ++faults;
          // The writer re-enters as a reader without letting anyone else in.
          registry.take_text(names[name], false);
          // The nested read take does not raise readers[s], so a value above 0 can only come from
          // another thread.
          if (readers[s].load() != 0) ++faults;
          registry.give_text(names[name]);
          // The counter drops while the lock is still held. If it dropped after the give, the next
          // thread could enter and see a stale writer.
          writers[s].fetch_sub(1);
        } else {
          readers[s].fetch_add(1);
          if (writers[s].load() != 0) ++faults;
          if (random() % 4 == 0) {
            // Other threads may be queued to write at this moment, so this take hangs the test if
            // a reader's re-entry has to wait for them.
            registry.take_text(names[name], false);  // a reader re-entering
            registry.give_text(names[name]);
          }
          readers[s].fetch_sub(1);
        }
        // Balances the outer take in both branches.
        registry.give_text(names[name]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(registry.text_locks().snapshot().empty());
}

TEST(TextLocks, GivingAnUnheldNameIsLogged) {
  Capture capture;
  MutexRegistry registry(capture.writer());
  // Giving a text lock nobody holds is logged and the process goes on, unlike the same mistake
  // with a fixed lock, which is fatal.
  registry.give_text("cn=nobody");
  const int bucket = text_lock_bucket("cn=nobody");
  ASSERT_FALSE(capture.lines().empty());
  // Copied by value, because lines() returns a temporary vector that is gone after this statement.
  const CapturedLine last = capture.lines().back();
  EXPECT_EQ(last.level, kLogError);
  EXPECT_EQ(last.text, "MUTEX: Release 'cn=nobody' - Pos='" + std::to_string(bucket) + "' - Failed to locate lock??");
  // The extended debug lines name the DN, its bucket and the write flag.
  capture.clear();
  // The line shows only the thread part of the identity, hence 'ptid=7' without 4242.
  registry.take_text("cn=x", true, fake(7));
  registry.give_text("cn=x", fake(7));
  const int x = text_lock_bucket("cn=x");
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                 "MUTEX: Get 'cn=x' '" + std::to_string(x) + "' 'write=1' 'ptid=7'",
                                 "MUTEX: Release 'cn=x' '" + std::to_string(x) + "'",
                             }));
  EXPECT_EQ(capture.lines()[0].level, kLogExtDebug);
}

TEST(SlotLocks, SlotsWrapAtTwoThousand) {
  Capture capture;
  MutexRegistry registry(capture.writer());
  registry.take_slot(5);
  auto slots = registry.slot_locks().snapshot();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].slot, 5);
  registry.give_slot(2005);  // the same slot
  EXPECT_TRUE(registry.slot_locks().snapshot().empty());
  // -1 wraps to 1999. A plain -1 % 2000 is -1 in C++, so negative numbers need the extra step into
  // the range.
  registry.take_slot(-1);
  EXPECT_EQ(registry.slot_locks().snapshot()[0].slot, 1999);
  registry.give_slot(1999);
  EXPECT_TRUE(capture.lines().empty());
  // Giving a free slot is logged but must not leave an entry with a negative count behind.
  registry.give_slot(7);
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"MUTEX: Mutiple Release - Pos='7'??"});
  EXPECT_TRUE(registry.slot_locks().snapshot().empty());
}

TEST(SlotLocks, SlotExcludesOtherThreads) {
  MutexRegistry registry(discard());
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // 42 and 2042 are the same slot, so all four threads compete for one lock, and it may be
        // given back under either number.
        registry.take_slot(t % 2 == 0 ? 42 : 2042);
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        registry.give_slot(42);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(NamedLocks, DumpListsHeldLocksOfAllThreeKinds) {
  Capture capture;
  MutexRegistry registry(capture.writer());
  ASSERT_TRUE(registry.define_all());
  registry.take(kLockActiveModule);
  registry.take_text("cn=w", true, fake(11));
  registry.take_text("cn=r", false, fake(12));
  registry.take_text("cn=r", false, fake(13));
  registry.take_slot(2005);
  // Drops the lines logged by the takes above, so that only the dump is compared.
  capture.clear();
  registry.dump(kDumpError);
  char fixed_line[128];
  std::snprintf(fixed_line, sizeof fixed_line, "MUTEX: %4d - %5d %11s %s", 3, 1,
                identity_text(current_thread_identity()).c_str(), "LDAP_A_MODULE");
  char w_line[128], r_line[128];
  std::snprintf(w_line, sizeof w_line, "MUTEX: %4d - %11s %5d %s", text_lock_bucket("cn=w"), "4242:11", 1, "cn=w");
  // A lock held by readers has no writer, so the holder column shows 0:0 and the count gives the
  // two readers.
  std::snprintf(r_line, sizeof r_line, "MUTEX: %4d - %11s %5d %s", text_lock_bucket("cn=r"), "0:0", 2, "cn=r");
  // Buckets are listed in number order: "cn=r" (sum 546) before "cn=w" (551).
  const std::vector<std::string> expected = {
      "MUTEX: Main Mutex  - Kestrune v2.0e (Build 3)",
      "MUTEX:  Num  Count PID   TID   Name                ",
      "MUTEX: --------------------------------------------------",
      fixed_line,
      "MUTEX: Mutex Strings",
      "MUTEX:  Num   Write       Count Name",
      "MUTEX: ----------------------------------------------",
      r_line,
      w_line,
      "MUTEX: Mutex Bins",
      "MUTEX:  Num   Count",
      "MUTEX: ----------------------------------------",
      "MUTEX:    5 - 1",
  };
  EXPECT_EQ(capture.texts(), expected);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.level, kLogError);
  capture.clear();
  // The dump kind selects the level its lines are logged at.
  registry.dump(kDumpDebug);
  EXPECT_EQ(capture.lines().front().level, kLogDebug);
  registry.give(kLockActiveModule);
}

}  // namespace
}  // namespace kestrune::foundation
