// The backup manager without a server: change records into day files (what
// is skipped, grouped fsync, base64 DNs), whole backups into dated folders
// with a manifest, the list, deletion and selection checks, and the staged
// restore - including the damaged backups that must leave the old data.
#include "exchange/backup/backup_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "exchange/archive.h"
#include "exchange/backup/backup_format.h"
#include "exchange/backup/manifest.h"
#include "foundation/file_utils.h"
#include "foundation/ini_store.h"

namespace kestrune::exchange::backup {
namespace {
namespace fs = std::filesystem;

// 2026-03-02 14:05:09 UTC, a Monday.
constexpr std::int64_t kMonday = 1772460309;

// Runs the manager on a small work area with the outside world replaced: the clock is now_ms_, the
// zone is UTC, and the grace wait and the restart request just count. A test calls start, which
// writes the settings and sets up a manager, then feeds changes through offer; pass or flush
// appends them to the day file. Backups take the work area and the day files together. A restore
// goes in three steps, select_restore, clear and restore, and the tests compare whole trees before
// and after.
class BackupManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("kestrune_backup_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(root_);
    // The explicit length of 9 keeps the zero byte and the byte after it, so the data also covers
    // binary content.
    write("work/bins/dc=x/bin_1.bin", std::string("bin one\0\x01", 9));
    write("work/bins/bin.mem", "mem");
    write("work/schema/schema.dat", "schema text");
    fs::create_directories(root_ + "/backup");
  }
  void TearDown() override {
    // The manager goes first, so it is gone before its files are deleted.
    manager_.reset();
    fs::remove_all(root_);
  }

  void write(const std::string& name, const std::string& contents) {
    fs::create_directories(fs::path(root_ + "/" + name).parent_path());
    ASSERT_TRUE(foundation::safe_write_file(root_ + "/" + name, contents));
  }
  // Takes a full path, unlike write, because the damage cases work on paths that backup_now
  // returned.
  static void write_raw(const std::string& path, const std::string& contents) {
    ASSERT_TRUE(foundation::safe_write_file(path, contents));
  }
  std::string read(const std::string& name) {
    std::string contents;
    // The result is not checked, so a test has to notice a missing file through what it expects of
    // the contents.
    foundation::read_file(root_ + "/" + name, contents);
    return contents;
  }
  // Every file below `folder`, by relative path.
  std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/" + folder)) {
      // Directories are skipped, so two trees count as equal even if one has an extra empty
      // folder.
      if (!entry.is_regular_file()) continue;
      std::string contents;
      foundation::read_file(entry.path().string(), contents);
      // Keys relative to the folder let an unpacked tree compare equal to its source in another
      // place.
      files[fs::relative(entry.path(), root_ + "/" + folder).string()] = contents;
    }
    return files;
  }

  // Extra settings are appended as they are, so each line passed in needs its own line end.
  void start(const std::string& extra = "") {
    write("kestrune.ini", "workarea " + root_ + "/work/\nbackup_ldif_file " + root_ + "/backup\n" + extra);
    settings_ = std::make_unique<foundation::IniStore>();
    ASSERT_TRUE(settings_->load_table(true));
    ASSERT_TRUE(settings_->load_file(root_, "kestrune.ini"));
    BackupEnvironment environment;
    // The callbacks read and change the fixture's fields, so a test moves time by changing now_ms_
    // after the manager is running.
    environment.now_ms = [this] { return now_ms_; };
    environment.zone_offset = [] { return 0; };
    // Adds up the seconds instead of waiting, which keeps the tests fast and lets them check the
    // total.
    environment.grace = [this](int seconds) { grace_ += seconds; };
    environment.request_restart = [this] { ++restarts_; };
    manager_ = std::make_unique<BackupManager>(environment);
    ASSERT_TRUE(manager_->set_up(*settings_, nullptr, false));
  }

  // The kind stays at its default, which the day file test shows to be an add; other kinds are set
  // by the caller.
  StoredChange add(const std::string& dn) {
    StoredChange change;
    change.dn = dn;
    change.attributes = {{"objectClass", {"person"}}, {"cn", {"x"}}};
    return change;
  }

  std::string root_;
  std::int64_t now_ms_ = kMonday * 1000;
  int grace_ = 0;
  int restarts_ = 0;
  // Declared before the manager, so it is destroyed after it: the manager was set up from a
  // reference to these settings.
  std::unique_ptr<foundation::IniStore> settings_;
  std::unique_ptr<BackupManager> manager_;
};

TEST_F(BackupManagerTest, ChangesGoToTodaysDayFileExceptSkippedOnes) {
  // Of the five changes offered below, three are left out: the replicated one, the one matching
  // this pattern, and the one for dc=rootdse.
  start("backup_skip_dn *,ou=temp,o=x\n");
  manager_->offer(add("cn=a,o=x"));
  StoredChange replicated = add("cn=b,o=x");
  replicated.from_replication = true;
  manager_->offer(replicated);
  manager_->offer(add("cn=c,ou=temp,o=x"));
  manager_->offer(add("dc=rootdse"));
  StoredChange accented = add("cn=J\xC3\xBCrgen,o=x");
  accented.kind = StoredChange::Kind::kRemove;
  manager_->offer(accented);
  manager_->pass();
  const std::string day = read("backup/backup_02-03-2026.ldif");
  // The comparison is exact and also pins the order. The removal carries the attributes that add()
  // gave it, yet just its DN is written. That DN has a non-ASCII letter, so it appears in base64
  // after a double colon.
  EXPECT_EQ(day,
            "\r\n# Time: 14:05:09pm\n# Instant: 1772460309.000\ndn: cn=a,o=x\nchangetype: add\nobjectClass: "
            "person\ncn: x\n"
            "\r\n# Time: 14:05:09pm\n# Instant: 1772460309.000\ndn:: Y249SsO8cmdlbixvPXg=\nchangetype: delete\n");
  // The next day's changes start the next day file.
  now_ms_ += 86400 * 1000;
  manager_->offer(add("cn=d,o=x"));
  manager_->pass();
  EXPECT_NE(read("backup/backup_03-03-2026.ldif").find("cn=d,o=x"), std::string::npos);
  // The clock moved by 86400 seconds, from 2 to 3 March, and the first day's file must not have
  // been touched by that.
  EXPECT_EQ(read("backup/backup_02-03-2026.ldif"), day);
}

TEST_F(BackupManagerTest, WholeBackupPacksEverythingAndStartsTheDayFilesAgain) {
  start("backup_grace_seconds 3\n");
  manager_->offer(add("cn=a,o=x"));
  manager_->pass();
  manager_->offer(add("cn=queued,o=x"));  // not yet appended: the backup takes it along
  std::string error;
  auto folder = manager_->backup_now(error);
  ASSERT_TRUE(folder) << error;
  EXPECT_EQ(grace_, 3);
  // The folder name uses the twelve-hour clock and a two-digit year, so 14:05:09 becomes
  // 02.05.09pm.
  EXPECT_EQ(fs::path(*folder).filename().string(), "02-Mar-26 (02.05.09pm)");
  // The day files now live in the backup, so the next change starts a new one.
  EXPECT_TRUE(foundation::list_files(root_ + "/backup", "*.ldif").empty());
  EXPECT_TRUE(verify_folder(*folder, {kBinsArchive, kSchemaArchive, kLdifArchive}, error)) << error;

  std::string message;
  // One day file was packed, holding both the appended and the queued change.
  ASSERT_EQ(unpack(*folder + "/" + kLdifArchive, root_ + "/ldif_out", message), 1) << message;
  const std::string day = read("ldif_out/backup_02-03-2026.ldif");
  EXPECT_NE(day.find("cn=a,o=x"), std::string::npos);
  EXPECT_NE(day.find("cn=queued,o=x"), std::string::npos);
  ASSERT_EQ(unpack(*folder + "/" + kBinsArchive, root_ + "/bins_out", message), 2) << message;
  EXPECT_EQ(tree("bins_out"), tree("work/bins"));

  // A backup on a day without changes is still whole and restorable, and a
  // second one in the same second gets its own folder.
  auto second = manager_->backup_now(error);
  ASSERT_TRUE(second) << error;
  // The clock has not moved, so both backups would get the same name; the second must not
  // overwrite the first.
  EXPECT_NE(*second, *folder);
  const auto folders = manager_->list();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_TRUE(folders[0].restorable && folders[1].restorable);
  // The instant is in seconds, while the manager's clock gives milliseconds.
  EXPECT_EQ(folders[0].instant, kMonday);
  EXPECT_TRUE(manager_->select_restore(*second, false, error)) << error;
}

TEST_F(BackupManagerTest, ScheduledBackupFiresFromThePass) {
  start("backup_cron 6 14 * * mon\n");
  // Weekday names are stored as numbers, so "mon" reads back as 1.
  EXPECT_EQ(manager_->schedule().fields()[4], "1");
  manager_->pass();
  EXPECT_TRUE(manager_->list().empty());
  now_ms_ += 60 * 1000;  // 14:06
  manager_->pass();
  manager_->pass();
  // Two passes fell within 14:06, and the backup must run once for that minute, not once per pass.
  EXPECT_EQ(manager_->list().size(), 1u);
}

TEST_F(BackupManagerTest, AMalformedScheduleLeavesOnlyBackupsOnDemand) {
  // The lines fail for different reasons: a field is missing, a step is zero, and a weekday name
  // is unknown.
  for (const char* line : {"backup_cron 6 14 * *\n", "backup_cron */0 * * * *\n", "backup_cron * * * * xyz\n"}) {
    start(line);
    EXPECT_FALSE(manager_->schedule().enabled()) << line;
    manager_->pass();
    EXPECT_TRUE(manager_->list().empty()) << line;
    std::string error;
    EXPECT_TRUE(manager_->backup_now(error)) << error;
    // The rounds share one backup directory, so a folder left here would make the next round's
    // list non-empty.
    for (const auto& folder : manager_->list()) fs::remove_all(folder.path);
  }
}

TEST_F(BackupManagerTest, FoldersOutsideTheBackupDirectoryAreRefused) {
  start();
  std::string error;
  auto folder = manager_->backup_now(error);
  ASSERT_TRUE(folder) << error;
  fs::create_directories(root_ + "/backup2/x");
  fs::create_directories(root_ + "/backup/a/b");
  // Just a direct child of the backup directory qualifies. The list covers the directory itself
  // with and without a slash, a neighbour whose name begins with the same text, a path that leaves
  // through "..", a folder two levels down, and a child that does not exist.
  const std::vector<std::string> refused = {
      root_ + "/backup",        root_ + "/backup/",      root_ + "/backup2/x", root_ + "/backup/../work/bins",
      root_ + "/backup/a/b",    "",                       "/",                  root_ + "/backup/missing",
  };
  for (const std::string& path : refused) {
    std::string message;
    EXPECT_FALSE(manager_->remove_backup(path, message)) << path;
    EXPECT_EQ(message, "Not Allowed to Delete folder: " + path);
    EXPECT_FALSE(manager_->request_restore(path, message)) << path;
  }
  // A refused restore must not restart the server; the accepted one below asks for exactly one
  // restart.
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(fs::exists(root_ + "/backup2/x"));
  EXPECT_TRUE(fs::exists(root_ + "/work/bins"));

  ASSERT_TRUE(manager_->request_restore(*folder, error)) << error;
  EXPECT_EQ(restarts_, 1);
  std::string message;
  EXPECT_TRUE(manager_->remove_backup(*folder, message));
  EXPECT_EQ(message, "Back Folder has been removed: " + *folder);
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_TRUE(fs::exists(root_ + "/backup"));
}

TEST_F(BackupManagerTest, RestoreBringsBackTheBackupAndKeepsLaterDayFiles) {
  start();
  manager_->offer(add("cn=before,o=x"));
  std::string error;
  auto folder = manager_->backup_now(error);
  ASSERT_TRUE(folder) << error;
  // Taken before the changes that follow, so the restore has a known state to return to.
  const auto bins_then = tree("work/bins");
  const auto schema_then = tree("work/schema");
  // Changes after the backup.
  write("work/bins/dc=x/bin_2.bin", "new bin");
  write("work/schema/schema.dat", "changed schema");
  manager_->offer(add("cn=after,o=x"));
  // Written on the same day as the backed-up change, so both day files have the same name and the
  // restore has to keep them apart.
  manager_->flush();

  ASSERT_TRUE(manager_->select_restore(*folder, false, error)) << error;
  manager_->clear(true);  // the server stops with restart code 2
  ASSERT_TRUE(manager_->restore(error)) << error;
  EXPECT_EQ(tree("work/bins"), bins_then);
  EXPECT_EQ(tree("work/schema"), schema_then);
  EXPECT_NE(read("backup/backup_02-03-2026.ldif").find("cn=before,o=x"), std::string::npos);
  // The day file in its usual place is the one from the backup, without the later change.
  EXPECT_EQ(read("backup/backup_02-03-2026.ldif").find("cn=after,o=x"), std::string::npos);
  // The day file written since the backup is kept aside, not lost.
  bool kept = false;
  // Searched recursively, since the test does not fix where the later day file is put, just that
  // it is not directly in the backup directory.
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/backup")) {
    if (entry.path().filename() == "backup_02-03-2026.ldif" && entry.path().parent_path() != root_ + "/backup") {
      std::string contents;
      foundation::read_file(entry.path().string(), contents);
      kept = contents.find("cn=after,o=x") != std::string::npos;
    }
  }
  EXPECT_TRUE(kept);
  // Neither the replaced data nor the staging folder may remain after a successful restore.
  EXPECT_FALSE(fs::exists(root_ + "/work/bins.replaced"));
  EXPECT_FALSE(fs::exists(root_ + "/work/bins.restoring"));
  EXPECT_FALSE(manager_->restore(error)) << "a restore runs once";
}

TEST_F(BackupManagerTest, DamagedBackupsLeaveTheOldDataServing) {
  start();
  std::string error;
  auto folder = manager_->backup_now(error);
  ASSERT_TRUE(folder) << error;
  // Makes the live data differ from the backup, so a restore that went ahead by mistake would show
  // in the tree comparison.
  write("work/bins/dc=x/bin_2.bin", "current data");
  const auto bins_now = tree("work/bins");
  const std::string bins_archive = *folder + "/" + kBinsArchive;
  std::string good;
  ASSERT_TRUE(foundation::read_file(bins_archive, good));

  struct Case {
    const char* what;
    std::function<void()> damage;
    // Tells whether the damage is done before selection, which must then refuse, or between
    // selection and restore.
    bool refused_at_selection;
  };
  // The altered byte keeps the archive's size, so a check of sizes alone would miss it. The
  // lambdas hold references to the test's variables and run later, in the loop.
  const std::vector<Case> cases = {
      {"truncated archive", [&] { write_raw(bins_archive, good.substr(0, good.size() / 2)); }, true},
      {"altered byte", [&] { std::string bad = good; bad[bad.size() - 1] ^= 1; write_raw(bins_archive, bad); }, true},
      {"missing archive", [&] { fs::remove(*folder + "/" + kSchemaArchive); }, true},
      {"missing manifest", [&] { fs::remove(*folder + "/" + kManifestFile); }, true},
      // Damaged after it was selected: the restore itself verifies again.
      {"truncated after selection", [&] { write_raw(bins_archive, good.substr(0, good.size() - 1)); }, false},
  };
  for (const Case& c : cases) {
    // Each case damages the real folder, so an intact copy is kept beside it and renamed back at
    // the end of the round.
    auto copy = *folder + ".copy";
    fs::remove_all(copy);
    fs::copy(*folder, copy, fs::copy_options::recursive);
    if (c.refused_at_selection) {
      c.damage();
      EXPECT_FALSE(manager_->select_restore(*folder, false, error)) << c.what;
      // A refused selection leaves nothing to restore, so this fails as well.
      EXPECT_FALSE(manager_->restore(error)) << c.what;
    } else {
      ASSERT_TRUE(manager_->select_restore(*folder, false, error)) << c.what << ": " << error;
      c.damage();
      EXPECT_FALSE(manager_->restore(error)) << c.what;
      // The error has to name the damaged archive, so that an operator knows which one failed.
      EXPECT_NE(error.find(kBinsArchive), std::string::npos) << error;
    }
    EXPECT_EQ(tree("work/bins"), bins_now) << c.what;
    // A failed restore must also clear away whatever it had staged.
    EXPECT_FALSE(fs::exists(root_ + "/work/bins.restoring")) << c.what;
    fs::remove_all(*folder);
    fs::rename(copy, *folder);
  }
}

}  // namespace
}  // namespace kestrune::exchange::backup
