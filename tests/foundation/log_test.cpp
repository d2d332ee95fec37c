// The main log's line format, levels, queueing and rotation, and named logs.
#include "foundation/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/named_log.h"

namespace kestrune::foundation {
namespace {

// Checks what the main log and the named logs leave on disk by writing through them and reading
// the files back. The fixture opens a log owned by the test's thread and makes it current, which
// is where the log_info family of calls writes. Lines from the owner can be read back at once,
// while those from a worker thread wait in a backlog until a flush. Named logs are opened by the
// tests that use them and share just the folder. A file that cannot be opened reads as empty text,
// so comparing with "" does not prove that it exists.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("log_test_" + std::to_string(getpid()));
    // Removes what an interrupted run with the same process id may have left, since old files
    // would upset the rotation checks.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The identity given here makes the test's thread the owner, which decides whose lines are
    // written directly.
    log_ = std::make_shared<LogFile>(current_thread_identity());
    ASSERT_TRUE(log_->open(dir_.string(), "kestrune.log", true));
    log_make_current(log_);
  }
  void TearDown() override {
    // The log stops being current before it is closed, so no later call reaches a closed log, and
    // the folder goes last.
    log_make_current(nullptr);
    log_->close();
    std::filesystem::remove_all(dir_);
  }
  std::string file_text() { return read_all(dir_ / "kestrune.log"); }

  std::filesystem::path dir_;
  std::shared_ptr<LogFile> log_;
};

TEST_F(LogTest, LineFormatLabelsAndBlankLines) {
  // Lets the four levels through; with a lower level some of the lines counted below would be
  // missing.
  log_->set_file_level(kLogExtDebug);
  // This text has no newline, unlike the next three, yet it still ends up as a line of its own.
  log_error("NLDAP: first %d", 1);
  log_info("second\n");
  log_debug("third\n");
  log_edebug("fourth\n");
  log_error("%s", "");
  std::string text = file_text();
  std::string id = identity_text(current_thread_identity());
  // The labels are padded to line up, hence the blank before "Info". The class [a-zN] covers the
  // first letter of the four messages, three lower-case ones and the N of NLDAP.
  std::regex line(R"(\d\d \d\d:\d\d:\d\d \[ *)" + id + R"(\] (Error: | Info: |Debug: |EDebug: )[a-zN].*)");
  std::istringstream lines(text);
  std::string each;
  std::vector<std::string> all;
  while (std::getline(lines, each)) all.push_back(each);
  // Four labelled lines and the empty text, which becomes a bare line without time or label.
  ASSERT_EQ(all.size(), 5u) << text;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_match(all[i], line)) << all[i];
  EXPECT_NE(all[0].find("Error: NLDAP: first 1"), std::string::npos);
  EXPECT_NE(all[1].find(" Info: second"), std::string::npos);
  EXPECT_NE(all[3].find("EDebug: fourth"), std::string::npos);
  EXPECT_EQ(all[4], "");
  // The identity is right-aligned in 11 characters.
  EXPECT_NE(all[0].find("[" + std::string(id.size() < 11 ? 11 - id.size() : 0, ' ') + id + "]"), std::string::npos);
}

TEST_F(LogTest, LevelsAboveTheFileLevelAreDropped) {
  // The position in kept is the level number passed to log_write, from 0 for error to 3 for
  // ext_debug.
  struct Case {
    const char* level;
    std::vector<bool> kept;  // error, info, debug, ext_debug
  };
  // The rounds share one file, so their order matters: "ext_debug-3" contains "debug-3", which the
  // debug round expects to be absent, so ext_debug has to come last.
  for (const Case& c : std::vector<Case>{{"error", {1, 0, 0, 0}}, {"info", {1, 1, 0, 0}},
                                         {"debug", {1, 1, 1, 0}}, {"ext_debug", {1, 1, 1, 1}}}) {
    ASSERT_TRUE(log_->set_level_by_name(c.level));
    for (int level = 0; level < 4; ++level) log_write(level, "%s-%d\n", c.level, level);
    std::string text = file_text();
    for (int level = 0; level < 4; ++level)
      EXPECT_EQ(text.find(std::string(c.level) + "-" + std::to_string(level) + "\n") != std::string::npos,
                c.kept[level])
          << c.level << " " << level;
  }
  EXPECT_FALSE(log_->set_level_by_name("verbose"));
}

TEST_F(LogTest, WorkerLinesWaitForTheOwnersFlushInOrder) {
  std::thread worker([] {
    for (int i = 0; i < 50; ++i) log_info("worker %02d\n", i);
  });
  worker.join();
  // The worker has ended and its lines are still not in the file; ending a thread does not flush
  // them.
  EXPECT_EQ(file_text(), "");
  EXPECT_EQ(log_->flush(), 50);
  std::string text = file_text();
  std::size_t last = 0;
  for (int i = 0; i < 50; ++i) {
    char want[16];
    // Two digits keep the numbers apart: with plain numbers a search for "worker 1" would also
    // find "worker 10".
    std::snprintf(want, sizeof want, "worker %02d", i);
    std::size_t at = text.find(want);
    ASSERT_NE(at, std::string::npos) << want;
    EXPECT_GE(at, last);
    last = at;
  }
}

TEST_F(LogTest, FullBacklogIsFlushedByTheWriterNotLost) {
  std::thread worker([] {
    // The count runs from 0 through the limit + 20, which is 21 lines more than the backlog holds,
    // so it has to be emptied while the worker is still writing.
    for (std::size_t i = 0; i <= kLogBacklogLimit + 20; ++i) log_info("line %zu\n", i);
  });
  worker.join();
  EXPECT_EQ(log_lost_lines(), 0);
  // Writes what is still waiting after the worker's own flush, so that the last line can be found
  // too.
  log_->flush();
  std::string text = file_text();
  EXPECT_NE(text.find("line 0\n"), std::string::npos);
  EXPECT_NE(text.find("line " + std::to_string(kLogBacklogLimit + 20) + "\n"), std::string::npos);
}

TEST_F(LogTest, RotationShiftsNumberedFilesAndDropsTheOldest) {
  log_->set_limits(1000, 3);
  std::string message(200, 'x');
  // Forty lines of more than 200 bytes make over 8000, while four files of at most about 1300 hold
  // 5200, so the oldest lines must have been dropped.
  for (int round = 0; round < 40; ++round) log_info("%d %s\n", round, message.c_str());
  for (const char* name : {"kestrune.log", "kestrune1.log", "kestrune2.log", "kestrune3.log"})
    EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kestrune4.log"));
  // Newest lines in the current file, older ones in higher numbers.
  EXPECT_NE(file_text().find("39 x"), std::string::npos);
  EXPECT_NE(read_all(dir_ / "kestrune1.log").find("x"), std::string::npos);
  // The extra 300 leaves room for one whole line, 200 characters plus its prefix, since a file may
  // pass the limit by the line that fills it.
  for (const char* name : {"kestrune1.log", "kestrune2.log", "kestrune3.log"})
    EXPECT_LE(std::filesystem::file_size(dir_ / name), 1000u + 300u) << name;
  // An explicit rotation starts a new file (every start does this).
  EXPECT_TRUE(log_->rotate());
  log_info("fresh\n");
  // Round 39 was in the current file a moment ago; after the rotation the same name holds a new
  // file without it.
  EXPECT_EQ(file_text().find("39 x"), std::string::npos);
}

TEST_F(LogTest, FirstRotationWithoutAFileKeepsRotationOn) {
  std::filesystem::path other = dir_ / "sub";
  std::filesystem::create_directories(other);
  // A separate log that is never made current, so the fixture's log and its files play no part.
  LogFile log(current_thread_identity());
  log.set_limits(100, 2);
  ASSERT_TRUE(log.open(other.string(), "k.log", true));
  // Takes the file away from under the open log, leaving the rotation nothing to rename; that must
  // not count as a failure.
  std::filesystem::remove(other / "k.log");
  EXPECT_TRUE(log.rotate());
}

TEST_F(LogTest, UnwritablePathSwitchesTheLogOff) {
  LogFile log(current_thread_identity());
  EXPECT_FALSE(log.open((dir_ / "no" / "such").string(), "k.log", true));
  // -1 lies below the 0 of errors, so not even errors pass the level check.
  EXPECT_EQ(log.file_level(), -1);
}

TEST_F(LogTest, NamedLogFormatAndRestart) {
  NamedLog bin;
  ASSERT_TRUE(bin.open("BIN", dir_.string(), "database.log", 100, 0));
  bin.write("stored %d", 7);
  bin.write_rule();
  // A written line gets the tag in front and "\r\n" behind, while the rule is 50 dashes without a
  // tag.
  EXPECT_EQ(read_all(dir_ / "database.log"), "BIN:stored 7\r\n" + std::string(50, '-') + "\r\n");
  bin.write("%s", std::string(120, 'y').c_str());  // passes the maximum: starts empty
  // The line that passes the maximum of 100 is not in the new file either: the file is emptied
  // after the write, not before it.
  EXPECT_EQ(read_all(dir_ / "database.log"), "");
  // Closed first, because the test now replaces the file's content itself and opens the log again.
  bin.close();
  // Every open of a log with 0 files starts empty.
  std::ofstream(dir_ / "database.log") << "old\n";
  ASSERT_TRUE(bin.open("BIN", dir_.string(), "database.log", 100, 0));
  EXPECT_EQ(read_all(dir_ / "database.log"), "");
  bin.write_debug("detail");
  EXPECT_EQ(read_all(dir_ / "database.log"), "BIN:Debug:detail\r\n");
  NamedLog never;
  // With a maximum of 0 the open succeeds, but writing leaves no file at all.
  ASSERT_TRUE(never.open("Mirror", dir_.string(), "mirror.log", 0, 0));
  never.write("nothing");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mirror.log"));
}

TEST_F(LogTest, NamedLogRotatesWithSeveralFiles) {
  NamedLog bin;
  ASSERT_TRUE(bin.open("BIN", dir_.string(), "database.log", 50, 3));
  // Each line is 4 + 2 + 40 + 2 = 48 bytes, so two of them pass the maximum of 50 and six lines
  // are enough to fill the three numbered files.
  for (int i = 0; i < 6; ++i) bin.write("%d %s", i, std::string(40, 'z').c_str());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "database1.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "database3.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "database4.log"));
}

// A batch holds the lines its thread writes to its log (and only those)
// until the outermost batch ends, then they reach the file in order.
TEST_F(LogTest, NamedLogBatchWritesItsThreadsLinesTogetherAtItsEnd) {
  NamedLog bin;
  NamedLog mirror;
  // The maximum is far above what the test writes, so no restart can empty the files between the
  // checks.
  ASSERT_TRUE(bin.open("BIN", dir_.string(), "database.log", 100000, 0));
  ASSERT_TRUE(mirror.open("Mirror", dir_.string(), "mirror.log", 100000, 0));
  {
    // The batch lasts as long as this object, so the braces around it decide when the lines are
    // written.
    NamedLog::Batch change(bin);
    bin.write("one");
    {
      NamedLog::Batch inner(bin);
      bin.write_rule();
    }
    EXPECT_EQ(read_all(dir_ / "database.log"), "") << "an inner batch's end does not write";
    mirror.write("other log");
    EXPECT_EQ(read_all(dir_ / "mirror.log"), "Mirror:other log\r\n");
    // The batch belongs to the test's thread, so this line goes straight to the file and lands
    // ahead of "one", although it was written later.
    std::thread([&] { bin.write("another thread"); }).join();
    EXPECT_EQ(read_all(dir_ / "database.log"), "BIN:another thread\r\n");
    bin.write("two");
  }
  EXPECT_EQ(read_all(dir_ / "database.log"),
            "BIN:another thread\r\nBIN:one\r\n" + std::string(50, '-') + "\r\nBIN:two\r\n");
  // With the outer batch gone, a line reaches the file at once again.
  bin.write("after");
  EXPECT_EQ(read_all(dir_ / "database.log"),
            "BIN:another thread\r\nBIN:one\r\n" + std::string(50, '-') + "\r\nBIN:two\r\nBIN:after\r\n");
}

}  // namespace
}  // namespace kestrune::foundation
