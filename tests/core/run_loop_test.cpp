// The accept loop against scripted module calls: exit file, stop flag,
// retries of failed lines, and the messages for missing modules. Also the
// pid file rules.
#include "core/run_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/pid_file.h"
#include "core/run_state.h"
#include "foundation/ini_store.h"
#include "foundation/named_locks.h"

namespace kestrune::core {
namespace {

struct Script {
  bool has_ldap = false;
  int active = 0;  // how many fake active modules
  int failed = 0;
  int passes = 0;
  int retries = 0;
  int closes = 0;
  int stop_after_passes = -1;
  int exit_file_after_passes = -1;
  int pauses_before_first_pass = 0;
} g;

std::shared_ptr<Module> fake_module() {
  // Never dereferenced: the fake calls only count.
  static int anchor;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so no
  // delete runs when the copies go away.
  return std::shared_ptr<Module>(std::shared_ptr<int>(), reinterpret_cast<Module*>(&anchor));
}

const ModuleCalls kFake{
    [](foundation::IniStore&, ModuleSet& set) {
      for (int i = 0; i < g.active; ++i) set.active.push_back(fake_module());
      for (int i = 0; i < g.failed; ++i) set.failed.push_back("http 127.0.0.1 1");
    },
    [](ModuleSet& set) {
      // The returned list is copied before the guard is destroyed, so the copy is made under the
      // lock.
      foundation::NamedLockGuard guard(foundation::kLockActiveModule);
      return set.active;
    },
    [](const ModuleList&, int) {
      ++g.passes;
      // The count goes up first, so the first pass is 1 and the default of -1 matches no pass.
      if (g.passes == g.stop_after_passes) request_stop(kRestartNone);
      if (g.passes == g.exit_file_after_passes) std::ofstream("kestrune.exit") << "";
      if (g.passes > 200) request_stop(kRestartNone);  // a broken loop must still end the test
      return ModuleList{};
    },
    [](Module&) { return true; },
    [](foundation::IniStore&, ModuleSet&) { ++g.retries; },
    [](ModuleSet& set) {
      ++g.closes;
      set.active.clear();
      set.failed.clear();
    },
    [](ModuleSet&) { return g.has_ldap; },
    [](int) {
      if (g.passes == 0) ++g.pauses_before_first_pass;
    },
};

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("run_loop_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    g = Script{};
    run_state().stop.store(0);
    settings_.load_table(true);
  }
  void TearDown() override {
    // Step out of the directory before deleting it, or the process would be left in a working
    // directory that is gone.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    run_state().stop.store(0);
  }
  std::filesystem::path old_, dir_;
  foundation::IniStore settings_;
};

TEST_F(RunLoopTest, ExitFileStopsWithinTenPassesAndIsRemoved) {
  g.has_ldap = true;
  g.active = 1;
  g.exit_file_after_passes = 3;
  serve(settings_, kRunNormal, kFake);
  // The file appears during pass 3 and takes effect at pass 10; a check on each pass would end at
  // 3.
  EXPECT_EQ(g.passes, 10);
  EXPECT_FALSE(std::filesystem::exists("kestrune.exit"));
  EXPECT_EQ(g.closes, 1);
}

TEST_F(RunLoopTest, StopFlagEndsTheLoopWithinOnePass) {
  g.has_ldap = true;
  g.active = 2;
  g.stop_after_passes = 4;
  serve(settings_, kRunNormal, kFake);
  EXPECT_EQ(g.passes, 4);
}

// Connections are accepted from the moment the listeners are up: a restart
// must not leave clients unanswered while the loop waits to begin.
TEST_F(RunLoopTest, FirstPassWaitsForConnectionsWithoutAPauseBeforeIt) {
  g.has_ldap = true;
  g.active = 1;
  g.stop_after_passes = 1;
  serve(settings_, kRunNormal, kFake);
  EXPECT_EQ(g.passes, 1);
  EXPECT_EQ(g.pauses_before_first_pass, 0);
}

TEST_F(RunLoopTest, FailedLinesAreRetriedEveryFifthIdlePassEvenWithoutActiveModules) {
  g.failed = 1;
  g.stop_after_passes = 16;
  serve(settings_, kRunNoLdap, kFake);
  // Retries are due on passes 5, 10 and 15; pass 16 raises the stop flag.
  EXPECT_EQ(g.retries, 3);
}

TEST_F(RunLoopTest, WithoutLdapModuleNormalModeDoesNotServe) {
  g.active = 1;
  serve(settings_, kRunNormal, kFake);
  EXPECT_EQ(g.passes, 0);
  EXPECT_EQ(g.closes, 1);
  run_state().stop.store(0);
  g = Script{};
  serve(settings_, kRunNoLdap, kFake);  // no modules at all
  // With nothing active and nothing failed the loop does not start, while a single failed line
  // keeps it going in the test above.
  EXPECT_EQ(g.passes, 0);
}

class PidFileTest : public RunLoopTest {};

TEST_F(PidFileTest, StaleReplacedLiveRefusedUnlessForced) {
  const std::string path = "kestrune.pid";
  // A process id that cannot be running: above the kernel's maximum.
  std::ofstream(path) << "2147483000";
  EXPECT_EQ(pid_file_write(path, false, "kestrune"), PidFileResult::kWritten);
  EXPECT_EQ(pid_file_read(path), getpid());

  std::ofstream(path) << getppid();  // a live process that is not us
  EXPECT_EQ(pid_file_write(path, false, "kestrune"), PidFileResult::kOtherRunning);
  // A refusal must leave the other process's id in the file; only the forced write below replaces
  // it.
  EXPECT_EQ(pid_file_read(path), getppid());
  EXPECT_EQ(pid_file_write(path, true, "kestrune"), PidFileResult::kWritten);

  std::ofstream(path) << getppid();
  pid_file_remove(path);  // not ours: kept
  EXPECT_TRUE(std::filesystem::exists(path));
  std::ofstream(path) << getpid();
  pid_file_remove(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(pid_file_write("no/such/dir/kestrune.pid", false, "kestrune"), PidFileResult::kFailed);
}

}  // namespace
}  // namespace kestrune::core
