// The change journal: files per matching partner, visible only after the
// store committed, in change order whatever the clock does, with the
// sequence kept across restarts.
#include "replication/journal.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/file_utils.h"
#include "replication/change_file.h"
#include "tests/replication/test_catalog.h"
#include "tests/support/test_folder.h"

namespace kestrune::replication {
namespace {

namespace fs = std::filesystem;

// Exercises the change journal from outside, by reading back the files it leaves on disk. The
// fixture gives each test a fresh folder, two partners told apart by DN pattern, and a clock that
// moves only when a test assigns it. A change goes through offer, which prepares files under
// another extension, and then finish, which publishes or drops them; the tests then list a
// partner's files in receiver order and check counts, stamps and contents. A second journal opened
// over the same folder stands for a restart.
struct JournalFixture : ::testing::Test {
  fs::path folder = testing_support::fresh_test_folder("kestrune_journal_");
  JournalMillis now = 1700000000000LL;

  // The patterns overlap on purpose: cn=a,o=x fits both, while cn=c,o=y fits only that of p2, so
  // comparing the two partners' counts shows which pattern let a change through.
  MirrorSettings settings() {
    MirrorSettings s;
    s.tag = "here";
    s.base_directory = (folder / "rep").string();
    s.partners = {{"p1", "*,o=x", "127.0.0.1", 6630}, {"p2", "*o=*", "127.0.0.1", 6631}};
    return s;
  }
  // The clock is a lambda reading `now` through the fixture, so assigning `now` also moves the
  // time of a journal that is already open. A failed open is reported but does not end the test.
  std::unique_ptr<Journal> open_journal() {
    auto journal = std::make_unique<Journal>(settings(), (folder / "bins").string(), [this] { return now; });
    std::string error;
    EXPECT_TRUE(journal->open(error)) << error;
    return journal;
  }
  // Every file below a partner directory, by extension, in receiver order.
  std::vector<ChangeFileName> files(const std::string& tag, const std::string& extension = ".dat") {
    std::vector<ChangeFileName> out;
    fs::path dir = folder / "rep" / tag;
    // A partner without a directory counts as having no files, because the recursive iterator
    // would throw on a missing path.
    if (!fs::exists(dir)) return out;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
      if (!item.is_regular_file() || item.path().extension() != extension) continue;
      auto parsed = parse_change_file_name(item.path().stem().string());
      EXPECT_TRUE(parsed) << item.path();
      if (!parsed) continue;
      // The hour is taken from the name of the parent directory, and tests use it later to rebuild
      // the path. A directory name that does not start with a number would make stoll throw.
      parsed->hour = std::stoll(item.path().parent_path().filename().string());
      out.push_back(*parsed);
    }
    // Directory iteration has no defined order, so the receiver's own comparison decides which
    // file counts as earlier.
    std::sort(out.begin(), out.end(), change_file_before);
    return out;
  }
  static store::ChangeEvent add_event(const std::string& dn, const std::string& cn) {
    store::ChangeEvent event;
    event.kind = store::ChangeKind::Add;
    event.dn = dn;
    event.records.push_back({store::RecordChangeKind::Add, dn, testing::record_of(dn, cn)});
    return event;
  }
};

// With a last writer at now + 60000, the clock's own `now` would sort before the change it
// follows, so the journal has to pick 60000 + 1 past the clock. The stamp was recorded as "CN=B,
// O=X" and is found as "cn=b,o=x": stamp keys ignore case and the space after the comma.
TEST_F(JournalFixture, OneStampPerChangeLaterThanItsDnsLastWriterAndRecordedOnCommit) {
  auto journal = open_journal();
  WriteStamps stamps((folder / "stamps.log").string());
  std::string error;
  ASSERT_TRUE(stamps.load(error)) << error;
  journal->set_write_stamps(&stamps);
  // A partner's change of cn=b, stamped well after this server's clock.
  ASSERT_TRUE(stamps.record("CN=B, O=X", {now + 60000, "p1"}));
  store::ChangeEvent change = add_event("cn=b,o=x", "b");
  ASSERT_TRUE(journal->offer(change).ok());
  journal->finish(change, true);
  auto p1 = files("p1"), p2 = files("p2");
  ASSERT_EQ(p1.size(), 1u);
  ASSERT_EQ(p2.size(), 1u);
  // Both partners see the same stamp, so both order it alike.
  EXPECT_EQ(p1[0].millis(), p2[0].millis());
  EXPECT_EQ(p1[0].sequence, p2[0].sequence);
  EXPECT_EQ(p1[0].millis(), now + 60001);  // later than the DN's last writer
  ASSERT_TRUE(stamps.stamp_of("cn=b,o=x"));
  EXPECT_EQ(stamps.stamp_of("cn=b,o=x")->tag, "here");
  EXPECT_EQ(stamps.stamp_of("cn=b,o=x")->when, now + 60001);
  // An aborted change leaves the last writer alone.
  store::ChangeEvent aborted = add_event("cn=b,o=x", "b2");
  // The offer succeeds, so only finish with false keeps the stamp from moving on to the aborted
  // change.
  ASSERT_TRUE(journal->offer(aborted).ok());
  journal->finish(aborted, false);
  EXPECT_EQ(stamps.stamp_of("cn=b,o=x")->when, now + 60001);
}

TEST_F(JournalFixture, FilesAppearOnlyAfterCommitAndNeverAfterAbort) {
  auto journal = open_journal();
  store::ChangeEvent failing = add_event("cn=a,o=x", "a");
  ASSERT_TRUE(journal->offer(failing).ok());
  EXPECT_TRUE(files("p1").empty());  // offered, not yet visible to the sender
  EXPECT_EQ(files("p1", ".pending").size(), 1u);
  journal->finish(failing, false);
  EXPECT_TRUE(files("p1").empty());
  EXPECT_TRUE(files("p1", ".pending").empty());

  store::ChangeEvent good = add_event("cn=b,o=x", "b");
  ASSERT_TRUE(journal->offer(good).ok());
  journal->finish(good, true);
  EXPECT_EQ(files("p1").size(), 1u);
  EXPECT_EQ(files("p2").size(), 1u);
  // Taking the count also resets it: the first call reports the one committed file, the second
  // nothing. The aborted change is not counted.
  EXPECT_EQ(journal->take_written("p1"), 1);
  EXPECT_EQ(journal->take_written("p1"), 0);

  store::ChangeEvent replayed = add_event("cn=c,o=x", "c");
  replayed.no_journal = true;  // from a partner: passed on by the receiver, not here
  ASSERT_TRUE(journal->offer(replayed).ok());
  journal->finish(replayed, true);
  EXPECT_EQ(files("p1").size(), 1u);
}

TEST_F(JournalFixture, PartnersChosenByGlobOnTheNormalForm) {
  auto journal = open_journal();
  // Spaces are dropped before the glob runs but case is kept: "cn=a, o=x" becomes "cn=a,o=x" and
  // fits "*,o=x", while "cn=d,o=X" does not. This is stricter than the write stamps, which ignore
  // case as well.
  for (const char* dn : {"cn=a, o=x", "cn=b,  o=x", "cn=c,o=y", "cn=d,o=X"}) {
    store::ChangeEvent event = add_event(dn, "v");
    ASSERT_TRUE(journal->offer(event).ok());
    journal->finish(event, true);
  }
  EXPECT_EQ(files("p1").size(), 2u);  // both spellings of ",o=x"; "o=X" is another DN to a case-sensitive glob
  EXPECT_EQ(files("p2").size(), 4u);
}

// One event with two records gives two files, so their order matters: a receiver that handled the
// add first would then remove the entry it had just stored.
TEST_F(JournalFixture, ModifyWritesRemoveThenAddInOrder) {
  auto journal = open_journal();
  store::ChangeEvent modify;
  modify.kind = store::ChangeKind::Modify;
  modify.dn = "cn=a,o=x";
  std::string old_record = testing::record_of("cn=a,o=x", "old");
  modify.records.push_back({store::RecordChangeKind::Remove, "cn=a,o=x", old_record});
  modify.records.push_back({store::RecordChangeKind::Add, "cn=a,o=x", testing::record_of("cn=a,o=x", "new")});
  ASSERT_TRUE(journal->offer(modify).ok());
  journal->finish(modify, true);
  auto written = files("p1");
  ASSERT_EQ(written.size(), 2u);
  std::vector<std::string> commands;
  for (const auto& name : written) {
    std::string bytes, error;
    // The path is rebuilt from the parsed name: hour directory, base name from tag, time and
    // sequence, then the "-0.dat" ending.
    fs::path path = folder / "rep" / "p1" / std::to_string(name.hour) /
                    (change_file_base_name("here", name.millis(), name.sequence) + "-0.dat");
    ASSERT_TRUE(foundation::read_file(path.string(), bytes)) << path;
    auto file = read_change_file(bytes, error);
    ASSERT_TRUE(file) << error;
    commands.push_back(file->command);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"remove", "add"}));
}

TEST_F(JournalFixture, OrderSurvivesOneMillisecondClockStepsAndRestarts) {
  std::vector<std::uint64_t> written;
  {
    // The inner block destroys this journal before the next one opens, so whatever the second
    // knows about earlier files must come from disk.
    auto journal = open_journal();
    for (int i = 0; i < 50; ++i) {  // fifty changes within one millisecond
      store::ChangeEvent event = add_event("cn=n" + std::to_string(i) + ",o=x", "v");
      ASSERT_TRUE(journal->offer(event).ok());
      journal->finish(event, true);
    }
    // From here the clock is behind the stamps already given out. The new file must still sort
    // last, so its time has to follow the last one used and not the clock.
    now -= 3600 * 1000;  // the clock steps back an hour
    ASSERT_TRUE(journal->write_blank(settings().partners[0]));
  }
  now -= 1000;
  auto restarted = open_journal();  // the sequence and time are persisted
  ASSERT_TRUE(restarted->write_blank(settings().partners[0]));

  auto names = files("p1");
  // Fifty adds, one blank before the restart and one after it make 52. Times must rise strictly
  // although `now` stood still, so the fiftieth add is stamped at least 49 ms after the first.
  ASSERT_EQ(names.size(), 52u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // One sequence numbers the files of every partner: p2 takes every
    // other number here.
    if (i > 0) {
      EXPECT_GT(names[i].sequence, names[i - 1].sequence) << i;
      EXPECT_GT(names[i].millis(), names[i - 1].millis()) << i;
    }
  }
}

TEST_F(JournalFixture, ValueFilesTravelWithTheAdd) {
  fs::create_directories(folder / "bins");
  std::string photo(300, 'p');
  // The 300-byte photo is over the builder's limit of 100, so it goes to a value file. The folder
  // must be the bins directory given to the journal, or offer could not find that file.
  std::string record = testing::record_of("cn=a,o=x", "a", photo, (folder / "bins").string());
  ASSERT_FALSE(record.empty());
  auto journal = open_journal();
  store::ChangeEvent event;
  event.dn = "cn=a,o=x";
  event.records.push_back({store::RecordChangeKind::Add, "cn=a,o=x", record});
  ASSERT_TRUE(journal->offer(event).ok());
  journal->finish(event, true);
  auto names = files("p1");
  ASSERT_EQ(names.size(), 1u);
  std::string bytes, error;
  fs::path path = folder / "rep" / "p1" / std::to_string(names[0].hour) /
                  (change_file_base_name("here", names[0].millis(), names[0].sequence) + "-0.dat");
  ASSERT_TRUE(foundation::read_file(path.string(), bytes));
  auto file = read_change_file(bytes, error);
  ASSERT_TRUE(file) << error;
  ASSERT_EQ(file->values.size(), 1u);
  // The bytes themselves travel inside the change file, so the receiver does not need access to
  // this server's bins directory.
  EXPECT_EQ(file->values[0].bytes, photo);

  // A value file gone missing refuses the change: no partial entry travels.
  for (const auto& item : fs::recursive_directory_iterator(folder / "bins")) {
    if (item.is_regular_file()) fs::remove(item.path());
  }
  store::ChangeEvent again = event;
  // No finish follows the refused offer, so offer itself must leave no pending file behind.
  EXPECT_FALSE(journal->offer(again).ok());
  EXPECT_EQ(files("p1", ".pending").size(), 0u);
}

}  // namespace
}  // namespace kestrune::replication
