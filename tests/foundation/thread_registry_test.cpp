// The thread registry's records and dump lines, and the thread start helper:
// a started thread is named, registered under its title, has a real stack,
// stops when asked and leaves the registry when it ends.
#include <gtest/gtest.h>

#include <pthread.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/named_locks.h"
#include "foundation/thread_registry.h"
#include "foundation/thread_start.h"

namespace kestrune::foundation {
namespace {

// Checks the thread registry with made-up identities, the start helper with real threads, and the
// dumps that end up in the log file. For the registry tests a Lines object collects levels and
// lines under its mutex; its writer holds a pointer to it, so it is declared before the registry
// that uses it. The thread tests read the shared thread_registry() and keep in step through
// promises and a mutex instead of sleeps. What a thread captures by reference must outlive it,
// which is why joining, or sharing ownership, matters in them.
struct Lines {
  std::mutex guard;
  std::vector<std::pair<int, std::string>> lines;
  ThreadRegistry::Writer writer() {
    return [this](int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(guard);
      lines.emplace_back(level, line);
    };
  }
};

// The registry is told which thread a call is about, so records can be tested without starting
// any. fake(1) prints as 77:1.
ThreadIdentity fake(int thread_id) { return ThreadIdentity{77, thread_id}; }

// The identity is padded to ten characters, so 77:1 is followed by six blanks and then the
// separator.
std::string list_line(const char* identity, const char* title, const char* status) {
  char line[256];
  std::snprintf(line, sizeof line, "THREAD_LIST: %-10s - %s - %s", identity, title, status);
  return line;
}

TEST(ThreadRegistry, DumpListsRecordsInRegistrationOrder) {
  Lines out;
  ThreadRegistry registry(out.writer());
  registry.register_thread("Kestrune - Main Thread", fake(1));
  registry.set_status("Accepting connections", fake(1));
  registry.register_thread("ORVN LDAP Thread", fake(2));
  registry.register_thread("Data Management Thread", fake(3));
  registry.set_status("Sleeping", fake(3));
  // The level passed here comes back with each line. Thread 2 has set no status, so its line ends
  // after the separator.
  registry.dump(kLogInfo);
  const std::vector<std::pair<int, std::string>> expected = {
      {kLogInfo, list_line("77:1", "Kestrune - Main Thread", "Accepting connections")},
      {kLogInfo, list_line("77:2", "ORVN LDAP Thread", "")},
      {kLogInfo, list_line("77:3", "Data Management Thread", "Sleeping")},
  };
  EXPECT_EQ(out.lines, expected);
  // Written out in full, so that a mistake in list_line() cannot hide the same mistake in the
  // dump.
  EXPECT_EQ(out.lines[0].second, "THREAD_LIST: 77:1       - Kestrune - Main Thread - Accepting connections");
}

TEST(ThreadRegistry, StatusAndTitleChangeTheFirstRecordOnly) {
  Lines out;
  ThreadRegistry registry(out.writer());
  registry.register_thread("Module - ldap", fake(5));
  // A thread may have two records. The title and status calls below must then change the older one
  // and leave this one alone.
  registry.register_thread("second", fake(5));
  registry.set_title("ORVN LDAP Thread", fake(5));
  registry.set_status(std::string(600, 'x'), fake(5));
  registry.set_status("ignored", fake(6));  // not registered: nothing changes
  const auto records = registry.snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].title, "ORVN LDAP Thread");
  EXPECT_EQ(records[0].status, std::string(kThreadStatusMax, 'x'));
  EXPECT_EQ(records[1].title, "second");
  EXPECT_EQ(records[1].status, "");
}

TEST(ThreadRegistry, UnregisterRemovesEveryRecordOfTheThreadAndLogsIt) {
  Lines out;
  ThreadRegistry registry(out.writer());
  registry.register_thread("a", fake(1));
  registry.register_thread("b", fake(2));
  registry.register_thread("c", fake(1));
  registry.set_status("done", fake(1));
  // Unlike the title and status calls, this acts on all records of the thread, and each gives its
  // own exit line. Those lines are not padded, and the empty status of "c" leaves two blanks
  // before [EXIT].
  registry.unregister(fake(1));
  ASSERT_EQ(registry.snapshot().size(), 1u);
  EXPECT_EQ(registry.snapshot()[0].title, "b");
  const std::vector<std::pair<int, std::string>> expected = {
      {kLogDebug, "THREAD_LIST: 77:1 - a - done [EXIT]"},
      {kLogDebug, "THREAD_LIST: 77:1 - c -  [EXIT]"},
  };
  EXPECT_EQ(out.lines, expected);
}

// Compares the title as well, because one thread can have several records.
bool listed(const ThreadIdentity& who, const std::string& title) {
  for (const auto& record : thread_registry().snapshot()) {
    if (record.identity == who && record.title == title) return true;
  }
  return false;
}

TEST(ThreadStart, ThreadIsNamedRegisteredAndHasARealStack) {
  std::promise<ThreadIdentity> identity;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string name;
  std::size_t stack_size = 0;
  bool registered_inside = false;
  // The thread writes to locals of this test without a lock. That works because the test reads
  // them only after join().
  ThreadHandle handle = create_thread("Backup - backupl_start", [&](StopRequest&) {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    pthread_attr_t attributes;
    // This asks for the attributes of the running thread, so the size is the one really in use.
    // They need destroying only after the call succeeded.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack_size);
      pthread_attr_destroy(&attributes);
    }
    registered_inside = listed(current_thread_identity(), "Backup - backupl_start");
    // The status has to be set before the identity is handed over, since the test looks for it as
    // soon as it has the identity.
    thread_set_status("Copying %d files", 3);
    identity.set_value(current_thread_identity());
    // Keeps the thread alive while the test reads its record, which would be gone after the thread
    // ends.
    released.wait();
  });
  ASSERT_TRUE(handle.started());
  const ThreadIdentity who = identity.get_future().get();
  // Registered by the time create_thread returned, with the status it set.
  bool status_seen = false;
  for (const auto& record : thread_registry().snapshot()) {
    if (record.identity == who) status_seen = record.status == "Copying 3 files";
  }
  EXPECT_TRUE(status_seen);
  release.set_value();
  handle.join();
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(registered_inside);
  EXPECT_EQ(name, "Backup - backup");  // the kernel keeps 15 characters
  EXPECT_GE(stack_size, 256u * 1024u);
  // The record was there inside the thread, so its absence after join() shows that the ending
  // thread removed it.
  EXPECT_FALSE(listed(who, "Backup - backupl_start"));
}

TEST(ThreadStart, HandleAsksTheThreadToStopAndJoinsIt) {
  std::atomic<int> passes{0};
  std::atomic<bool> saw_stop{false};
  {
    ThreadHandle handle = create_thread("Data Management Thread", [&](StopRequest& stop) {
      // An hour-long pause that a stop request cuts short.
      while (!stop.wait_for(std::chrono::hours(1))) ++passes;
      saw_stop = stop.requested();
    });
    ASSERT_TRUE(handle.started());
    EXPECT_FALSE(handle.stop_requested());
  }  // the destructor requests the stop and joins
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(passes.load(), 0);
}

TEST(ThreadStart, DetachedThreadKeepsItsStateAfterTheHandleIsGone) {
  // Shared with the thread, which may still be returning when the test ends.
  auto go = std::make_shared<std::promise<void>>();
  auto result = std::make_shared<std::promise<bool>>();
  std::shared_future<void> started = go->get_future().share();
  std::future<bool> answer = result->get_future();
  {
    // Both captures are copies: no one joins this thread, so references to the test's locals could
    // outlive them.
    ThreadHandle handle = create_thread("Data Sucking Thread", [started, result](StopRequest& stop) {
      started.wait();
      result->set_value(stop.requested());
    });
    // Without this, the closing brace would wait for a thread that is itself waiting for go, which
    // is set only further down.
    handle.detach();
  }
  go->set_value();
  EXPECT_FALSE(answer.get());  // detaching is not a stop request
}

TEST(ThreadStart, MovedHandleStillControlsTheThread) {
  std::vector<ThreadHandle> handles;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    // The handle is moved into the vector, and again whenever the vector grows, while its thread
    // is already running.
    handles.push_back(create_thread("Module - ldap", [&](StopRequest& stop) {
      stop.wait_for(std::chrono::hours(1));
      ++stopped;
    }));
  }
  // All threads are asked first and waited for afterwards, so they can wind down at the same time.
  for (auto& handle : handles) handle.request_stop();
  for (auto& handle : handles) EXPECT_TRUE(handle.wait_finished(std::chrono::minutes(5)));
  // Destroying the handles joins the threads. This must happen here: stopped is declared after
  // handles and would otherwise be destroyed while a thread might still count on it.
  handles.clear();
  EXPECT_EQ(stopped.load(), 3);
}

TEST(ThreadStart, AThreadMayDropItsOwnHandle) {
  auto done = std::make_shared<std::promise<void>>();
  auto guard = std::make_shared<std::mutex>();
  // The thread holds a share of its own handle, so the object is still there when it assigns to
  // it, even if the test has returned.
  auto handle = std::make_shared<ThreadHandle>();
  std::future<void> finished = done->get_future();
  // Held until the new handle is stored. The thread takes the same mutex first, so it cannot
  // replace the handle while the assignment is still under way.
  std::unique_lock<std::mutex> hold(*guard);
  *handle = create_thread("Module - manager", [done, guard, handle](StopRequest&) {
    { std::lock_guard<std::mutex> wait_for_assignment(*guard); }
    *handle = ThreadHandle();  // would join itself; must detach instead
    // Reached only if dropping the handle did not block, so the wait at the end of the test proves
    // the thread got past it.
    done->set_value();
  });
  hold.unlock();
  finished.wait();
}

// The lock dump and the thread list reach the real main log as their lines.
TEST(MainLogDumps, LockDumpAndThreadListAreWrittenToTheLog) {
  // The process number keeps test runs that happen at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("locks_log_test_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto log = std::make_shared<LogFile>(current_thread_identity());
  ASSERT_TRUE(log->open(dir.string(), "kestrune.log", true));
  log->set_file_level(kLogDebug);
  // The log must be current before the registries write, because their default writers send lines
  // to it.
  log_make_current(log);
  {
    MutexRegistry locks;  // default writer: the main log
    locks.define_all();
    locks.take(kLockBackup);
    locks.take_text("o=logged", true, ThreadIdentity{1, 2});
    // Dumped while both locks are held, so that the holders show up in the lines checked below.
    locks.dump(kDumpInfo);
    locks.give_text("o=logged", ThreadIdentity{1, 2});
    locks.give(kLockBackup);
    ThreadRegistry threads;  // default writer: the main log
    threads.register_thread("Kestrune - Main Thread", ThreadIdentity{1, 2});
    threads.set_status("Serving", ThreadIdentity{1, 2});
    threads.dump(kLogError);
  }
  // Buffered lines have to reach the file before it is read. The log is then taken out of use
  // before it is closed, so later lines do not go to a closed file.
  log_flush();
  log_make_current(nullptr);
  log->close();
  std::ifstream in(dir / "kestrune.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  // The text is in memory by now, so the directory can go before the checks and is not left behind
  // when one fails.
  std::filesystem::remove_all(dir);
  char fixed[128];
  // The backup lock belongs to the thread running this test, whose identity changes from run to
  // run, so this line is built here.
  std::snprintf(fixed, sizeof fixed, "MUTEX: %4d - %5d %11s %s", 15, 1,
                identity_text(current_thread_identity()).c_str(), "LDAP_BACKUP");
  // Each text is looked for anywhere in the file, so whatever the log writes in front of a line
  // does not matter.
  for (const std::string& expected : {std::string(" Info: MUTEX: Main Mutex  - Kestrune v2.0e (Build 3)\n"),
                                      " Info: " + std::string(fixed) + "\n",
                                      std::string("         1:2     1 o=logged\n"),
                                      std::string("Error: THREAD_LIST: 1:2        - Kestrune - Main Thread - Serving\n")}) {
    EXPECT_NE(file.find(expected), std::string::npos) << expected << "\nin:\n" << file;
  }
}

}  // namespace
}  // namespace kestrune::foundation
