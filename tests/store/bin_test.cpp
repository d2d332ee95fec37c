// Bins: free-space choice and reuse, removal and merging, the three store
// modes, write failures, damage checks, start-up recovery of temporaries,
// a crash test with SIGKILL and readers walking bins under writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "schema/item_id.h"
#include "store/bin.h"
#include "store/bin_files.h"
#include "store/bin_format.h"
#include "store/bin_record.h"
#include "store/database_log.h"
#include "tests/store/bin_test_support.h"

namespace kestrune::store {
namespace {

using testing::TableCatalog;
using testing::TempDir;

// Collects the DNs of live records in file order. Cleared records have no DN and are stepped over;
// a length that leads nowhere ends the walk with what was gathered so far. It takes no lock, so no
// other thread may change the bin meanwhile.
std::vector<std::string> dns_in(const Bin& bin) {
  std::vector<std::string> dns;
  std::size_t offset = 0;
  while (!is_terminator(bin.view(), bin.size, offset)) {
    auto dn = record_dn(bin.view(), bin.size, offset);
    if (dn) dns.emplace_back(*dn);
    auto next = next_record_offset(bin.view(), bin.size, offset);
    if (!next) break;
    offset = *next;
  }
  return dns;
}

// Gives the offset of the first live record whose DN matches exactly. Reaching the terminator and
// meeting a broken length both give nullopt.
std::optional<std::size_t> offset_of(const Bin& bin, std::string_view dn) {
  std::size_t offset = 0;
  while (!is_terminator(bin.view(), bin.size, offset)) {
    auto found = record_dn(bin.view(), bin.size, offset);
    if (found && *found == dn) return offset;
    auto next = next_record_offset(bin.view(), bin.size, offset);
    if (!next) return std::nullopt;
    offset = *next;
  }
  return std::nullopt;
}

// bin_remove works on an offset and is called with a read lock held, which is released here
// whatever it returns. The lookup comes before the lock, so this helper suits tests where one
// thread uses the bin. A result of 0 also covers a DN that is not there and a lock that was
// refused.
int remove_dn(Bin& bin, std::string_view dn, const BinOptions& options) {
  auto offset = offset_of(bin, dn);
  if (!offset) return 0;
  if (!bin_read_lock(bin, options.capacity_k)) return 0;
  int result = bin_remove(bin, *offset, options);
  bin_release_read(bin);
  return result;
}

// Loads the file into a new Bin, so the result shows what reached the disk and nothing of the bin
// in memory. A failed load is recorded as a test failure, but the bin is still returned.
std::unique_ptr<Bin> reload(const std::string& path, int capacity_k) {
  auto bin = std::make_unique<Bin>(path, 0);
  EXPECT_TRUE(bin_load(*bin, capacity_k));
  return bin;
}

// Gives each test its own folder with one empty bin in it. The folder is also the bins root, which
// value files are resolved against, so records built here and bins changed here must use the same
// path.
class BinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.bins_root = dir.path();
    bin = testing::empty_bin_file(dir.file("1.bin"), options.capacity_k);
  }
  // Text that reaches 2000 bytes with its zero goes to a value file in the folder; shorter values
  // stay inside the record.
  std::string record(const std::string& dn, char id, const std::string& value = "v") {
    return testing::record_for(catalog, dn, id, value, {dir.path(), 2000, dir.path()});
  }

  // Members are destroyed in reverse order, so the bin is gone before its folder is.
  TempDir dir;
  TableCatalog catalog;
  BinOptions options;
  std::unique_ptr<Bin> bin;
};

TEST_F(BinTest, AddRemoveAndReadBackFromDisk) {
  ASSERT_EQ(bin_add(*bin, record("cn=a", 1), options), 1);
  ASSERT_EQ(bin_add(*bin, record("cn=b", 2), options), 1);
  EXPECT_EQ(bin->lowest_dn, "cn=a");
  EXPECT_EQ(bin->highest_dn, "cn=b");
  EXPECT_EQ(dns_in(*reload(bin->path, 100)), (std::vector<std::string>{"cn=a", "cn=b"}));

  ASSERT_EQ(remove_dn(*bin, "cn=a", options), 1);
  auto from_disk = reload(bin->path, 100);
  EXPECT_EQ(dns_in(*from_disk), std::vector<std::string>{"cn=b"});
  // Only the first `size` bytes of the image in memory are the bin's content, so the comparison
  // cuts it there.
  EXPECT_EQ(from_disk->image, bin->image.substr(0, bin->size));
  // The cleared record is free space of the reloaded bin too.
  ASSERT_EQ(from_disk->clear_spaces.size(), 2u);
  // cn=a was the first record, so its hole starts at 0; the other space is the room at the end.
  EXPECT_EQ(from_disk->clear_spaces[0].position, 0u);
  EXPECT_FALSE(from_disk->clear_spaces[0].end);
}

TEST_F(BinTest, WriteBatchHoldsThisThreadsWritesUntilItsFlush) {
  ASSERT_EQ(bin_add(*bin, record("cn=a", 1), options), 1);
  const std::string before = testing::read_all(bin->path);
  {
    BinWriteBatch batch;
    EXPECT_TRUE(bin_writes_deferred());
    ASSERT_EQ(bin_add(*bin, record("cn=b", 2), options), 1);
    ASSERT_EQ(bin_add(*bin, record("cn=c", 3), options), 1);
    ASSERT_EQ(remove_dn(*bin, "cn=a", options), 1);
    // In memory at once, on disk only at the flush; the bin is remembered once.
    EXPECT_EQ(dns_in(*bin), (std::vector<std::string>{"cn=b", "cn=c"}));
    EXPECT_EQ(testing::read_all(bin->path), before);
    EXPECT_EQ(batch.pending(), 1u);
    // Another thread's change is written at once, with the held-back records in it.
    std::thread other([&] {
      EXPECT_FALSE(bin_writes_deferred());
      EXPECT_EQ(bin_add(*bin, record("cn=d", 4), options), 1);
    });
    other.join();
    EXPECT_EQ(dns_in(*reload(bin->path, 100)), (std::vector<std::string>{"cn=d", "cn=b", "cn=c"}));
    ASSERT_EQ(bin_add(*bin, record("cn=e", 5), options), 1);
    EXPECT_TRUE(batch.flush());
    EXPECT_EQ(batch.pending(), 0u);
    EXPECT_EQ(reload(bin->path, 100)->image, bin->image.substr(0, bin->size));
    ASSERT_EQ(bin_add(*bin, record("cn=f", 6), options), 1);
  }
  // The batch's end flushes what came after the last flush, and ends deferring.
  EXPECT_FALSE(bin_writes_deferred());
  EXPECT_EQ(reload(bin->path, 100)->image, bin->image.substr(0, bin->size));
  ASSERT_EQ(bin_add(*bin, record("cn=g", 7), options), 1);
  EXPECT_EQ(reload(bin->path, 100)->image, bin->image.substr(0, bin->size));

  // A removal takes the record's value files with it at once, so the bin
  // that no longer names them is written at once too, batch or not.
  ASSERT_EQ(bin_add(*bin, record("cn=big", 8, std::string(3000, 'x')), options), 1);
  auto value_files = [&] {
    std::size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(dir.path()))
      files += item.path().extension() != ".bin" && item.is_regular_file();
    return files;
  };
  ASSERT_EQ(value_files(), 1u);
  BinWriteBatch batch;
  ASSERT_EQ(remove_dn(*bin, "cn=big", options), 1);
  EXPECT_EQ(value_files(), 0u);
  EXPECT_EQ(reload(bin->path, 100)->image, bin->image.substr(0, bin->size));
}

TEST_F(BinTest, UnderAWriteBatchABinThatFailsItsCheckIsNeverWritten) {
  ASSERT_EQ(bin_add(*bin, record("cn=a", 1), options), 1);
  const std::string before = testing::read_all(bin->path);
  int checks = 0;
  bool shutdown = false;
  options.checker = [&checks](const Bin&) { return ++checks > 1 ? false : true; };
  options.request_shutdown = [&shutdown] { shutdown = true; };
  BinWriteBatch batch;
  ASSERT_EQ(bin_add(*bin, record("cn=b", 2), options), 1);
  ASSERT_EQ(bin_add(*bin, record("cn=c", 3), options), 1);
  EXPECT_EQ(checks, 0);  // checked once, at the write
  EXPECT_TRUE(batch.flush());
  EXPECT_EQ(checks, 1);
  const std::string passed = testing::read_all(bin->path);
  EXPECT_NE(passed, before);
  ASSERT_EQ(bin_add(*bin, record("cn=d", 4), options), 1);
  EXPECT_FALSE(batch.flush());
  EXPECT_TRUE(shutdown);
  EXPECT_EQ(testing::read_all(bin->path), passed);
}

// Which space a record of a given size takes: an exact fit is reused without
// a header, one to five bytes of room left over is not used, more is split.
TEST_F(BinTest, DatabaseLogTracesEveryChange) {
  TempDir logs;
  ASSERT_TRUE(open_database_log(logs.path()));
  ASSERT_EQ(bin_add(*bin, record("cn=a", 1), options), 1);
  ASSERT_EQ(remove_dn(*bin, "cn=a", options), 1);
  // The log is opened and closed without a handle, so it is shared by the whole process. Closing
  // it completes the file before it is read and keeps later tests from writing to it.
  close_database_log();
  std::string dashes(50, '-');
  // The {4} is the size of the still empty bin. The two later sizes can both be taken from the bin
  // as it is now, because a removal clears the record in place and leaves the size alone.
  EXPECT_EQ(testing::read_all(logs.file("database.log")),
            dashes + "\r\nBIN:Adding Record: cn=a\r\n"
                     "BIN:Verifing new Record for Bin: " + bin->path + " {4}\r\nBIN:Record Passed Check\r\n"
                     "BIN:Verifing Bin: " + bin->path + " {" + std::to_string(bin->size) +
                "}\r\nBIN:Record Passed Check\r\n" + dashes +
                "\r\nBIN:Removing Record: cn=a\r\nBIN:Verifing Bin: " + bin->path + " {" +
                std::to_string(bin->size) + "}\r\nBIN:Record Passed Check\r\n");
}

TEST_F(BinTest, FreeSpaceChoiceAndReuse) {
  std::string first = record("cn=aaaa", 1, "0123456789");
  ASSERT_EQ(bin_add(*bin, first, options), 1);
  ASSERT_EQ(bin_add(*bin, record("cn=z", 2), options), 1);
  ASSERT_EQ(remove_dn(*bin, "cn=aaaa", options), 1);
  // The hole covers the whole removed record, its four length bytes included.
  const std::int64_t hole = static_cast<std::int64_t>(first.size());
  struct Case {
    int shorter_by;  // bytes the new record is shorter than the hole
    bool reuses_hole;
  };
  // A leftover must be able to hold a cleared record of its own. With 6 bytes over, the new record
  // takes the hole and the rest becomes a cleared record; with 1 or 5 the record goes elsewhere
  // and the hole stays as it was.
  const Case cases[] = {{0, true}, {1, false}, {5, false}, {6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shorter_by);
    TempDir local;
    BinOptions opts = options;
    opts.bins_root = local.path();
    // Each case starts from the same bin with the hole in front, copied to a folder of its own, so
    // no case sees the space another has used.
    testing::write_all(local.file("1.bin"), bin->image.substr(0, bin->size));
    auto copy = reload(local.file("1.bin"), 100);
    // One character less makes the record one byte shorter: a case of 6 gives a value of 4
    // characters and a record 6 bytes smaller than the hole.
    std::string value(10 - static_cast<std::size_t>(c.shorter_by), 'x');
    std::string image = testing::record_for(catalog, "cn=aaaa", 3, value);
    ASSERT_EQ(static_cast<std::int64_t>(image.size()), hole - c.shorter_by);
    ASSERT_EQ(bin_add(*copy, image, opts), 1);
    EXPECT_EQ(offset_of(*copy, "cn=aaaa") == std::optional<std::size_t>(0), c.reuses_hole);
    if (c.reuses_hole && c.shorter_by == 0) {
      // No header left: only the end space remains.
      EXPECT_EQ(copy->clear_spaces.size(), 1u);
    }
    if (c.reuses_hole && c.shorter_by > 0) {
      // The new record sits at offset 0, so the remainder starts right behind it. For 6 spare
      // bytes its length field reads 2: four bytes of length and two of body.
      auto rest = parse_record(copy->view(), copy->size, image.size());
      ASSERT_TRUE(rest);
      EXPECT_TRUE(rest->cleared);
      EXPECT_EQ(rest->length + 4u, static_cast<std::size_t>(c.shorter_by));
    }
    EXPECT_TRUE(scan_image(copy->view(), copy->size, true).sound);
    EXPECT_EQ(dns_in(*reload(local.file("1.bin"), 100)), dns_in(*copy));
  }
}

// The free-space hint writers use to skip full bins: it may never refuse a
// record that bin_add would take (or the bucket would grow new bins beside
// free room), and it does refuse once the bin is full, after adds, removals,
// a failed write and a reload alike.
TEST_F(BinTest, FreeSpaceHintNeverRefusesRoomBinAddWouldTake) {
  options.capacity_k = 1;
  bin = testing::empty_bin_file(dir.file("1.bin"), 1);
  EXPECT_TRUE(bin_may_take(*bin, 5000)) << "an empty bin takes any record";
  auto offer = [&](Bin& target, const std::string& image, const BinOptions& opts) {
    const bool hinted = bin_may_take(target, image.size());
    const int took = bin_add(target, image, opts);
    EXPECT_TRUE(took != 1 || hinted) << "hint refused a record the bin took";
    return took;
  };
  // Names of one width, so every record has the same size.
  auto name = [](int n) { return "cn=r" + std::to_string(100 + n); };
  int added = 0;
  while (offer(*bin, record(name(added), static_cast<char>(added + 1), "0123456789"), options) == 1) ++added;
  ASSERT_GT(added, 3);
  const std::string next = record(name(added), 100, "0123456789");
  EXPECT_FALSE(bin_may_take(*bin, next.size())) << "a full bin is skipped";
  // A removal frees room of its size; a record of that size fits again.
  ASSERT_EQ(remove_dn(*bin, name(1), options), 1);
  EXPECT_TRUE(bin_may_take(*bin, next.size()));
  // A write that fails gives the room back as it was.
  std::string moved = dir.path() + "-gone";
  std::filesystem::rename(dir.path(), moved);
  EXPECT_EQ(bin_add(*bin, next, options), 0);
  std::filesystem::rename(moved, dir.path());
  EXPECT_TRUE(bin_may_take(*bin, next.size()));
  auto reloaded = reload(bin->path, 1);
  EXPECT_TRUE(bin_may_take(*reloaded, next.size()));
  EXPECT_EQ(offer(*reloaded, next, options), 1);
  EXPECT_FALSE(bin_may_take(*reloaded, next.size()));
}

TEST_F(BinTest, AdjacentRemovalsMergeAndLastRecordLeavesClearedRecord) {
  // The counter serves twice, as the record's one id byte and, promoted to int by to_string, as
  // the digit in the DN.
  for (char i = 1; i <= 4; ++i) ASSERT_EQ(bin_add(*bin, record("cn=r" + std::to_string(i), i), options), 1);
  std::size_t size_before = bin->size;
  // This hole lies between two live records, so there is nothing for it to merge with yet.
  ASSERT_EQ(remove_dn(*bin, "cn=r2", options), 1);
  ASSERT_EQ(remove_dn(*bin, "cn=r1", options), 1);  // left of the first hole: merges
  ASSERT_EQ(remove_dn(*bin, "cn=r4", options), 1);  // before the terminator
  auto from_disk = reload(bin->path, 100);
  ASSERT_EQ(from_disk->clear_spaces.size(), 3u);  // r1+r2, r4, end
  EXPECT_EQ(from_disk->clear_spaces[0].position, 0u);
  auto merged = parse_record(from_disk->view(), from_disk->size, 0);
  ASSERT_TRUE(merged && merged->cleared);
  // The merged record covers r1 and r2 completely: its length plus the four length bytes leads
  // straight to r3.
  EXPECT_EQ(offset_of(*from_disk, "cn=r3"), merged->length + 4u);
  EXPECT_EQ(from_disk->size, size_before);  // the end room does not grow
  // The spaces kept in memory must agree with those a fresh load finds; a merge made only in the
  // image would leave four here.
  EXPECT_EQ(bin->clear_spaces.size(), 3u);
}

TEST_F(BinTest, StoreModesDecideWhatReachesDisk) {
  struct Case {
    StoreMode mode;
    bool on_disk;
  };
  for (Case c : {Case{StoreMode::NoDisk, false}, Case{StoreMode::PatchInPlace, true}, Case{StoreMode::SafeWrite, true}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TempDir local;
    BinOptions opts;
    opts.mode = c.mode;
    opts.bins_root = local.path();
    auto b = testing::empty_bin_file(local.file("1.bin"), 100);
    ASSERT_EQ(bin_add(*b, record("cn=a", 1), opts), 1);
    ASSERT_EQ(bin_add(*b, record("cn=b", 2), opts), 1);
    // The cn=c record added next is exactly as long as cn=a, so it fills this hole without a
    // remainder.
    ASSERT_EQ(remove_dn(*b, "cn=a", opts), 1);
    ASSERT_EQ(bin_add(*b, record("cn=c", 3), opts), 1);  // reuses the hole
    EXPECT_EQ(b->lowest_dn, "cn=a");  // the range only grows between rebuilds, in every mode
    auto disk = reload(local.file("1.bin"), 100);
    if (c.on_disk) {
      EXPECT_EQ(disk->image, b->image.substr(0, b->size));
    } else {
      // The file still holds just the four zero bytes of the empty bin, although the bin in memory
      // has two records.
      EXPECT_EQ(disk->size, 4u);
    }
    EXPECT_FALSE(std::filesystem::exists(local.file("1.bin.tmp")));
  }
}

// A write that cannot reach disk leaves the file and puts memory back.
TEST_F(BinTest, FailedWriteRestoresImageAndReportsFailure) {
  ASSERT_EQ(bin_add(*bin, record("cn=a", 1), options), 1);
  std::string image = bin->image;
  auto spaces = bin->clear_spaces;
  // The bin's folder disappears: neither its temporary nor a patch can be written.
  std::string moved = dir.path() + "-gone";
  // The bin keeps its old path, which now leads nowhere, so every write to it fails until the
  // folder is moved back.
  std::filesystem::rename(dir.path(), moved);
  for (StoreMode mode : {StoreMode::SafeWrite, StoreMode::PatchInPlace}) {
    options.mode = mode;
    EXPECT_EQ(bin_add(*bin, record("cn=b", 2), options), 0);
    // The image is compared in full, so a failed add must undo its bytes as well as its free space
    // and its widening of the DN range. The next mode starts from this same state.
    EXPECT_EQ(bin->image, image);
    EXPECT_EQ(bin->clear_spaces.size(), spaces.size());
    EXPECT_EQ(bin->highest_dn, "cn=a");
    EXPECT_EQ(remove_dn(*bin, "cn=a", options), 0);
    EXPECT_EQ(bin->image, image);
  }
  std::filesystem::rename(moved, dir.path());
  EXPECT_EQ(dns_in(*reload(bin->path, 100)), std::vector<std::string>{"cn=a"});
  // The failed calls must have let go of their locks too; a reader or writer left counted would
  // block later changes.
  EXPECT_EQ(bin->lock.readers, 0);
  EXPECT_EQ(bin->lock.state, BinLockState::Free);
}

TEST_F(BinTest, OversizedEntryTakesAnEmptyBinOnly) {
  options.capacity_k = 1;
  bin = testing::empty_bin_file(dir.file("1.bin"), 1);
  // The capacity counts thousands of bytes, so this record is larger than the whole bin. With its
  // zero the value is 1501 bytes, below the 2000 that would move it to a value file, so the record
  // really is that big.
  std::string big = record("cn=big", 1, std::string(1500, 'b'));
  ASSERT_GT(big.size(), 1000u);
  EXPECT_EQ(bin_add(*bin, big, options), 1);
  EXPECT_EQ(bin_add(*bin, record("cn=small", 2), options), 0);  // no room left
  EXPECT_EQ(dns_in(*reload(bin->path, 1)), std::vector<std::string>{"cn=big"});
}

TEST_F(BinTest, ValueFilesGoWithTheirRecord) {
  Entry entry;
  entry.dn = "cn=v";
  db_entry_add_list(entry, kTagAdd, "photo", std::string(3000, 'p').data(), 3000);
  // The record holds only the name of the value file, relative to the folder. bin_remove must find
  // the file from the record's bytes, with options.bins_root as the starting point.
  auto image = build_record_image(catalog, "\x09", "1-9", entry, {dir.path(), 2000, dir.path()});
  ASSERT_TRUE(image);
  ASSERT_EQ(image->value_files.size(), 1u);
  ASSERT_EQ(bin_add(*bin, image->bytes, options), 1);
  EXPECT_TRUE(std::filesystem::exists(image->value_files[0]));
  ASSERT_EQ(remove_dn(*bin, "cn=v", options), 1);
  EXPECT_FALSE(std::filesystem::exists(image->value_files[0]));
}

// Damage found while loading: bytes after the terminator are cut with a
// message; a record running past the end is fatal with the damage lines.
std::atomic<int> corrupt_calls{0};
// Replaces the default reaction to damage, which ends the process. With it installed, bin_load
// comes back with false and the test can look at the log.
void count_corruption(const Bin&) { ++corrupt_calls; }

TEST_F(BinTest, DamageChecksOnLoad) {
  testing::LogCapture capture(dir);
  std::string good = record("cn=a", 1);
  // The junk is 13 bytes long; with the 4 of the terminator that makes the 17 extra bytes in the
  // message, of which 4 remain after the cut.
  testing::write_all(dir.file("2.bin"), good + std::string(4, '\0') + "trailing junk");
  auto trailing = std::make_unique<Bin>(dir.file("2.bin"), 0);
  ASSERT_TRUE(bin_load(*trailing, 100));
  EXPECT_EQ(trailing->size, good.size() + 4);
  EXPECT_NE(capture.text().find("BIN_INDEX: Bin Size being updated from " + std::to_string(good.size() + 17) +
                                " to " + std::to_string(good.size() + 4)),
            std::string::npos);

  set_bin_corruption_handler(count_corruption);
  set_bin_support_contact("ops@example.test");
  struct Case {
    const char* what;
    std::string bytes;
    const char* line;
  };
  std::string overrun = good;
  // The lowest length byte is raised, so the record claims 40 bytes more than the file has.
  overrun[3] = static_cast<char>(overrun[3] + 40);
  std::string negative = good;
  // Lengths are stored with the highest byte first, so 0x80 in byte 0 sets the sign bit and the
  // length reads as negative.
  negative[0] = static_cast<char>(0x80);
  const Case cases[] = {
      {"record past the end", overrun, "BIN_BASE: *** Data Over Run ***"},
      {"negative length", negative, "BIN_BASE: *** Data Size unexpected ***"},
      {"cut inside a record", good.substr(0, good.size() - 3), "BIN_BASE: *** Data Over Run ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted afresh per case, since each load must report its damage exactly once.
    corrupt_calls = 0;
    testing::write_all(dir.file("3.bin"), c.bytes);
    Bin damaged(dir.file("3.bin"), 0);
    EXPECT_FALSE(bin_load(damaged, 100));
    EXPECT_FALSE(damaged.loaded);
    EXPECT_EQ(corrupt_calls, 1);
    std::string text = capture.text();
    EXPECT_NE(text.find(c.line), std::string::npos);
    EXPECT_NE(text.find("BIN_BASE: Data Stability Failed: lot=0 {" + dir.file("3.bin") + "}"), std::string::npos);
    EXPECT_NE(text.find("BIN_BASE: Can not continue exiting... contact 'ops@example.test'"), std::string::npos);
  }
  // The handler belongs to the process, not to this bin. It is taken off so that BinDeath meets
  // the default again.
  set_bin_corruption_handler(nullptr);
}

TEST(BinDeath, CorruptBinEndsTheProcess) {
  TempDir dir;
  // The length reads 0x00000100, or 256, but only two bytes follow. The size is passed to the
  // string because the bytes contain zeros.
  testing::write_all(dir.file("1.bin"), std::string("\x00\x00\x01\x00xx", 6));
  // The block runs in a child process, so the exit with status 1 ends that child and not the test
  // run.
  EXPECT_EXIT(
      {
        Bin bin(dir.file("1.bin"), 0);
        bin_load(bin, 100);
      },
      ::testing::ExitedWithCode(1), "");
}

// Start-up recovery of temporaries left by a crash.
TEST(BinFiles, TemporariesAreSettledAtStartUp) {
  TableCatalog catalog;
  // An empty bin differs from every temporary paired with it below, so the content shows which of
  // the two survived.
  std::string old_bin = std::string(4, '\0');
  std::string whole = testing::record_for(catalog, "cn=a", 1, "a") + std::string(4, '\0');
  std::string truncated = whole.substr(0, whole.size() - 6);
  // The record itself is complete here. Without the terminator the temporary still counts as cut
  // short, since more records might have followed.
  std::string no_terminator = whole.substr(0, whole.size() - 4);
  struct Case {
    const char* what;
    bool bin_exists;
    std::string temporary;
    bool accepted;
    bool damaged;  // kept and reported: the bin it stands for is lost
  };
  // While the bin exists, its temporary is dropped even if complete. Only when the bin is missing
  // does the temporary count: a complete one takes its place, an empty one is removed as it holds
  // nothing, and any other is kept and listed as damaged.
  const Case cases[] = {
      {"bin present, complete temporary", true, whole, false, false},
      {"bin present, truncated temporary", true, truncated, false, false},
      {"bin missing, complete temporary", false, whole, true, false},
      {"bin missing, truncated temporary", false, truncated, false, true},
      {"bin missing, terminator cut off", false, no_terminator, false, true},
      {"bin missing, empty temporary (a bin creation cut short)", false, "", false, false},
      {"bin missing, empty bin's temporary", false, old_bin, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The bin lies two folders below the root that is passed in, so recovery has to search the
    // subfolders.
    std::filesystem::create_directories(dir.path() + "/x/a");
    std::string bin = dir.path() + "/x/a/1.bin";
    if (c.bin_exists) testing::write_all(bin, old_bin);
    testing::write_all(bin + ".tmp", c.temporary);
    TemporaryRecovery result = bin_recover_temporaries(dir.path());
    // A damaged temporary is reported in its own list and does not count as an error.
    EXPECT_EQ(result.errors, 0);
    EXPECT_EQ(std::filesystem::exists(bin + ".tmp"), c.damaged);
    EXPECT_EQ(result.damaged.size(), c.damaged ? 1u : 0u);
    EXPECT_EQ(result.accepted.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(testing::read_all(bin), c.temporary);
    } else if (c.bin_exists) {
      EXPECT_EQ(testing::read_all(bin), old_bin);
    } else {
      EXPECT_FALSE(std::filesystem::exists(bin));
    }
  }
}

TEST(BinFiles, NewBinsTakeTheFirstFreeNumber) {
  TempDir dir;
  // Neither folder exists yet; creating the bin must create them as well.
  std::string folder = dir.path() + "/h/j";
  auto first = bin_create_in(folder, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, folder + "/1.bin");
  EXPECT_EQ(testing::read_all(first->path), std::string(4, '\0'));
  // A new bin can take records at once: its end space is set up without a separate bin_load.
  EXPECT_EQ(first->clear_spaces.size(), 1u);
  testing::write_all(folder + "/2.bin.tmp", "");  // a temporary still claims its name
  auto second = bin_create_in(folder, 100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, folder + "/3.bin");
  EXPECT_NE(first->number, second->number);
}

TEST(BinFiles, NextIdRoundTripAndDamage) {
  TempDir dir;
  schema::ItemId counter;
  EXPECT_EQ(read_next_id(dir.path(), counter), NextIdState::Missing);
  schema::ItemId id = schema::item_id_record_initial();
  // Moves the id well away from its initial value, so a read that merely returned the initial one
  // would not pass.
  for (int i = 0; i < 200; ++i) schema::item_id_increment_record(id);
  ASSERT_TRUE(write_next_id(dir.path(), id));
  EXPECT_FALSE(std::filesystem::exists(dir.file("next.id.tmp")));
  ASSERT_EQ(read_next_id(dir.path(), counter), NextIdState::Read);
  EXPECT_EQ(counter, id);
  // In the form ids have inside records, a length byte and then the id, this promises three bytes
  // and holds one. Damaged must be told apart from Missing.
  testing::write_all(dir.file("next.id"), std::string("\x03\x01", 2));
  EXPECT_EQ(read_next_id(dir.path(), counter), NextIdState::Damaged);
}

// A child adds records in a loop and reports each one stored; it is killed
// at a random moment. The store must load, pass its checks, and hold every
// reported record.
TEST(BinCrash, KilledWriterLosesNoReportedRecord) {
  // The fixed seed repeats the same delays in every run, though where the child stands when the
  // signal arrives still varies.
  std::mt19937 random(20240601);
  for (StoreMode mode : {StoreMode::SafeWrite, StoreMode::PatchInPlace}) {
    TempDir dir;
    std::string path = dir.file("1.bin");
    testing::write_all(path, std::string(4, '\0'));
    // Numbers of the records that must be in the bin, carried from round to round.
    std::set<int> reported;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(static_cast<int>(mode) * 10 + round);
      int pipe_fds[2];
      ASSERT_EQ(pipe(pipe_fds), 0);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      // The child leaves only through _exit or the kill. A normal return would run the destructor
      // of TempDir and delete the folder the parent is about to check.
      if (child == 0) {
        close(pipe_fds[0]);
        bin_recover_temporaries(dir.path());
        TableCatalog catalog;
        BinOptions options;
        options.mode = mode;
        options.bins_root = dir.path();
        Bin bin(path, 0);
        if (!bin_load(bin, 1000)) _exit(2);
        // Each round starts at its own multiple of 100000, so its DNs cannot collide with those
        // that survived earlier rounds.
        for (int i = round * 100000;; ++i) {
          std::string image = testing::record_for(catalog, "cn=r" + std::to_string(i), 1, "value");
          if (bin_add(bin, image, options) != 1) _exit(3);
          // Sent only after bin_add has returned 1, so a number in the pipe means a stored record.
          // A write this small to a pipe is not split, so the parent never reads half a number.
          if (write(pipe_fds[1], &i, sizeof i) != sizeof i) _exit(4);
          if (i % 3 == 0) {
            auto offset = offset_of(bin, "cn=r" + std::to_string(i));
            // A removal is announced (as a negative number) before it starts;
            // any later report shows that it finished.
            int going = -i - 1;
            if (!offset || write(pipe_fds[1], &going, sizeof going) != sizeof going) _exit(4);
            if (!bin_read_lock(bin, 1000)) _exit(5);
            int removed = bin_remove(bin, *offset, options);
            bin_release_read(bin);
            if (removed != 1) _exit(5);
          }
        }
      }
      // The parent must give up its own writing end, or the reading loop below would wait forever
      // instead of seeing the end of the pipe once the child is dead.
      close(pipe_fds[1]);
      int first = 0;
      // Waits until the first record is stored, so the kill cannot arrive before the child has
      // loaded the bin.
      ASSERT_EQ(read(pipe_fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
      reported.insert(first);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
      kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
      // A child that gave up by itself with one of its exit codes fails here, rather than passing
      // as killed.
      ASSERT_TRUE(WIFSIGNALED(status));
      int number = 0;
      std::optional<int> removing;
      // What the child wrote stays in the pipe after its death, so every report is still read
      // before the bin is checked.
      while (read(pipe_fds[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) {
        if (removing) reported.erase(*removing);
        removing.reset();
        if (number >= 0) {
          reported.insert(number);
        } else {
          // Reverses the child's -i - 1: -4 gives 3 and -1 gives 0. Plain negation could not
          // announce the removal of record 0.
          removing = -number - 1;
        }
      }
      close(pipe_fds[0]);
      // A removal cut short by the kill may or may not have happened.
      if (removing) reported.erase(*removing);

      // As at a real start, temporaries are settled before the bin is loaded, since a kill can
      // leave one behind.
      bin_recover_temporaries(dir.path());
      Bin loaded(path, 0);
      ASSERT_TRUE(bin_load(loaded, 1000));
      ASSERT_TRUE(scan_image(loaded.view(), loaded.size, true).sound);
      std::vector<std::string> present = dns_in(loaded);
      std::set<std::string> present_set(present.begin(), present.end());
      for (int i : reported) EXPECT_TRUE(present_set.count("cn=r" + std::to_string(i))) << i;
      // Beyond the reported records only the add and the removal in flight
      // when the child was killed may show.
      EXPECT_LE(present_set.size(), reported.size() + 2);
      // The next round starts from what survived.
      reported.clear();
      // Dropping the first four characters, "cn=r", leaves the number, so "cn=r100003" becomes
      // 100003.
      for (const auto& dn : present_set) reported.insert(std::stoi(dn.substr(4)));
    }
  }
}

// Readers walk a bin while writers add and remove records: every record a
// reader sees is whole, and no lock is left behind.
TEST(BinConcurrency, ReadersNeverSeeTornRecords) {
  TempDir dir;
  TableCatalog catalog;
  BinOptions options;
  // Nothing is written to disk in this mode, so the threads meet on the image and its lock rather
  // than waiting for files.
  options.mode = StoreMode::NoDisk;
  options.bins_root = dir.path();
  auto bin = testing::empty_bin_file(dir.file("1.bin"), 1000);
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::atomic<long> walks{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        if (!bin_read_lock(*bin, 1000)) continue;
        // The scan covers the whole image under the read lock, so a change made while readers hold
        // it would show up as an unsound record.
        ImageScan scan = scan_image(bin->view(), bin->size, true);
        if (!scan.sound) ++torn;
        bin_release_read(*bin);
        ++walks;
      }
    });
  }
  std::vector<std::string> records;
  // All records are built on the main thread before the writers start, so the catalog is never
  // used by two threads at once.
  for (int i = 0; i < 40; ++i) records.push_back(testing::record_for(catalog, "cn=w" + std::to_string(i), 1, "v"));
  std::atomic<int> added{0};
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 150; ++round) {
        // The first writer takes the even indexes and the second the odd ones, each coming round
        // again after 20 rounds, so they never add the same DN.
        const std::string& image = records[static_cast<std::size_t>((round * 2 + w) % 40)];
        int result = bin_add(*bin, image, options);
        // A result of -1 earns one more try, while 0 is accepted as it is.
        if (result == -1) result = bin_add(*bin, image, options);
        if (result == 1) ++added;
        if (!bin_read_lock(*bin, 1000)) continue;
        std::optional<std::size_t> victim;
        std::size_t offset = 0;
        while (!is_terminator(bin->view(), bin->size, offset)) {
          // Overwritten at each live record, so the walk ends with the last one in the bin,
          // whichever writer added it. The removal follows under the same read lock.
          if (record_dn(bin->view(), bin->size, offset)) victim = offset;
          auto next = next_record_offset(bin->view(), bin->size, offset);
          if (!next) break;
          offset = *next;
        }
        if (victim) bin_remove(*bin, *victim, options);
        bin_release_read(*bin);
      }
    });
  }
  // The writers are threads 3 and 4 and are joined first, so the readers keep walking through all
  // their changes. Joining the readers before stop is set would never return.
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 0; i < 3; ++i) threads[i].join();
  EXPECT_EQ(torn, 0);
  // Without these two checks the test would also pass if nothing had been added or no walk had
  // been made.
  EXPECT_GT(added, 0);
  EXPECT_GT(walks, 0);
  EXPECT_EQ(bin->lock.readers, 0);
  EXPECT_EQ(bin->lock.state, BinLockState::Free);
  EXPECT_TRUE(scan_image(bin->view(), bin->size, true).sound);
}

}  // namespace
}  // namespace kestrune::store
