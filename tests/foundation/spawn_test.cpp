// The process object against real children made with /bin/sh scripts: the
// end byte, line pieces, the fixed environment, start failures, floods and
// children that never end.
#include "foundation/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::foundation {
namespace {

// Starts real children, drains their output with sp_read or sp_gets, and ends them with sp_close,
// which also clears the pointer. The library's messages go through keep into reports, guarded by
// reports_mutex, where reported searches for them by substring. A read may bring nothing yet, so
// the reading loops count empty results and give up after 200 instead of hanging on a silent
// child.
std::mutex reports_mutex;
std::vector<std::string> reports;

void keep(const char* text) {
  std::lock_guard<std::mutex> hold(reports_mutex);
  // Stores a copy, so the text need not outlive the call.
  reports.emplace_back(text);
}

bool reported(const std::string& text) {
  std::lock_guard<std::mutex> hold(reports_mutex);
  for (const std::string& line : reports)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three callbacks are the same function, so a test can tell that a message came but not
    // through which one.
    sp_init(keep, keep, keep);
    std::lock_guard<std::mutex> hold(reports_mutex);
    reports.clear();
  }
  // Everything the child writes until the end of its data.
  static std::string read_all(SpawnedProcess* process) {
    std::string all;
    char buffer[512];
    for (int empty = 0; empty < 200;) {
      long got = sp_read(process, buffer, sizeof buffer);
      // A negative result ends the loop both at the end of the data and on an error; 0 only means
      // nothing has arrived yet.
      if (got < 0) break;
      if (got == 0) ++empty;
      all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
  }
};

TEST_F(SpawnTest, DataEndsAtTheEndByteAndTheNextReadFails) {
  // The shell's printf turns \377 into byte 255, the end byte. The "def" behind it must never
  // reach the reader.
  auto process = sp_open_arguments({"/bin/sh", "-c", "printf 'abc\\377def'"});
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(read_all(process.get()), "abc");
  char buffer[64];
  EXPECT_EQ(sp_read(process.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(sp_last_error(), "sp_read: read EOF");
  EXPECT_TRUE(sp_close(process));
  EXPECT_EQ(process, nullptr);
}

TEST_F(SpawnTest, LongLineIsHandedOutInPiecesOfSizeMinusOne) {
  auto process = sp_open_arguments({"/bin/sh", "-c", "head -c 3000 /dev/zero | tr '\\0' x; echo"});
  ASSERT_NE(process, nullptr);
  SpawnLineBuffer buffer;
  std::vector<std::size_t> pieces;
  std::string line, last;
  for (int empty = 0; empty < 200;) {
    long got = sp_gets(process.get(), line, 1024, buffer);
    // A negative result can also mean that no line is ready yet, so sp_at_end decides whether to
    // stop or try again.
    if (got < 0) {
      if (sp_at_end(process.get())) break;
      ++empty;
      continue;
    }
    pieces.push_back(line.size());
    last = line;
  }
  // 3000 letters and a newline make 3001 bytes: 1023 + 1023 + 955. A size of 1024 yields at most
  // 1023 characters, as with fgets.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{1023, 1023, 955}));
  EXPECT_EQ(last, std::string(954, 'x') + "\n");
}

TEST_F(SpawnTest, ChildSeesOnlyTheListedEnvironmentAndHasNoExtraDescriptors) {
  ::setenv("KESTRUNE_SECRET_FOR_TEST", "leak", 1);
  auto process = sp_open_arguments({"/bin/sh", "-c", "env; ls /proc/self/fd | wc -l"});
  ASSERT_NE(process, nullptr);
  std::string output = read_all(process.get());
  ::unsetenv("KESTRUNE_SECRET_FOR_TEST");
  EXPECT_EQ(output.find("KESTRUNE_SECRET_FOR_TEST"), std::string::npos) << output;
  EXPECT_NE(output.find("PATH="), std::string::npos);
  // 0, 1, 2 and the descriptor ls opens for its listing.
  EXPECT_NE(output.find("\n4\n"), std::string::npos) << output;
}

TEST_F(SpawnTest, MissingProgramFailsWithTheReasons) {
  EXPECT_EQ(sp_open("/nonexistent/program -x"), nullptr);
  EXPECT_TRUE(reported("LIB_SPAWN: CreateProcess Failed /nonexistent/program -x err"));
  EXPECT_TRUE(reported("LIB_SPAWN: File Not Found"));
  std::string plain = testing::TempDir() + "/spawn_not_executable";
  // The file exists but is given no execute permission, so the reason differs from that of a
  // missing file.
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0600);
  EXPECT_EQ(sp_open(plain), nullptr);
  EXPECT_TRUE(reported("LIB_SPAWN: Access Denied"));
}

TEST_F(SpawnTest, CommandLineSplitKeepsQuotedWordsAndRunsNoShell) {
  // Quotes are removed, the text inside them stays one word, and the double space makes no empty
  // word.
  EXPECT_EQ(split_command_line("prog  'a b' \"c;d\" e"), (std::vector<std::string>{"prog", "a b", "c;d", "e"}));
  // A ";" or "$(...)" in an argument is an argument, not a second command.
  auto process = sp_open("/bin/echo 'x; touch /tmp/kestrune_spawn_probe' $(id)");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(read_all(process.get()), "x; touch /tmp/kestrune_spawn_probe $(id)\n");
  struct stat probe;
  // The probe file would exist if a shell had run the part after the semicolon.
  EXPECT_NE(::stat("/tmp/kestrune_spawn_probe", &probe), 0);
}

TEST_F(SpawnTest, FloodIsCutAtTheCapAndAHangingChildIsEndedAndReaped) {
  SpawnOptions options;
  options.output_cap = 10000;
  // "yes" never stops by itself, so reading ends only because the cap makes further reads fail.
  auto flood = sp_open_arguments({"/bin/sh", "-c", "yes"}, options);
  ASSERT_NE(flood, nullptr);
  EXPECT_EQ(read_all(flood.get()).size(), 10000u);
  EXPECT_TRUE(flood->overflowed);
  // The id is saved now because sp_close resets the pointer.
  int flood_pid = flood->child.pid;
  EXPECT_TRUE(sp_close(flood));

  // The ignored TERM signal is inherited by sleep, so sp_close has to end the child by stronger
  // means, and well before its 30 seconds are over.
  auto hang = sp_open_arguments({"/bin/sh", "-c", "trap '' TERM; sleep 30"});
  ASSERT_NE(hang, nullptr);
  int hang_pid = hang->child.pid;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sp_close(hang));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Reaped: the ids name no process (not even a zombie) any more.
  EXPECT_NE(::kill(flood_pid, 0), 0);
  EXPECT_NE(::kill(hang_pid, 0), 0);
}

TEST_F(SpawnTest, ErrorOutputIsKeptApartAndInvalidUseIsRefused) {
  // The pause makes the error text arrive first and leaves a gap that the reading loop has to
  // survive.
  auto process = sp_open_arguments({"/bin/sh", "-c", "echo oops >&2; sleep 0.2; echo out"});
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(read_all(process.get()), "out\n");
  EXPECT_EQ(process->error_output, "oops\n");
  // A null process is refused with -1 and an error text.
  EXPECT_EQ(sp_write(nullptr, "x"), -1);
  EXPECT_EQ(sp_last_error(), "sp_write: Invalid sp pointer");
  std::unique_ptr<SpawnedProcess> none;
  EXPECT_FALSE(sp_close(none));
}

}  // namespace
}  // namespace kestrune::foundation
