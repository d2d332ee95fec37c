// The data manager: compaction and ordering of bins checked byte for byte on
// disk, bins left untouched when nothing would move, the start-up pass on a
// real store (base entry, RootDSE, prompt stop), a damaged store ending the
// start, and the check of stored data against a schema that changed.
#include "store/data_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bank_test_support.h"
#include "bin_test_support.h"
#include "store/bin_format.h"
#include "store/data_bank.h"

namespace kestrune::store {
namespace {

using testing::TableCatalog;
using testing::TempDir;

// Builds a record as it looks after clearing: a four-byte length, then that many bytes, of which
// the first is zero. cleared_record(9, 'x') is 13 bytes long: the length 9, one zero and eight
// times 'x'. The filler lets a test see whether a hole was written anew.
std::string cleared_record(std::uint32_t length, char filler) {
  std::string out(4 + length, filler);
  bin_format::write_u32(out.data(), length);
  out[4] = '\0';
  return out;
}

// A length of zero ends the records of a bin. The count form of the constructor is needed, since a
// C string of zeros would come out empty.
const std::string kTerminator(4, '\0');

// Lets a test tell whether a file was replaced: the same number before and after means it is still
// the same file. A path that cannot be read gives 0.
ino_t inode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The file has to be written before the Bin is loaded from it. A failed load is reported but the
// Bin is still returned.
std::unique_ptr<Bin> bin_file(const std::string& path, const std::string& bytes) {
  testing::write_all(path, bytes);
  auto bin = std::make_unique<Bin>(path, bytes.size());
  EXPECT_TRUE(bin_load(*bin, 100));
  return bin;
}

TEST(DataManagerCompaction, HolesMoveToTheEndAndAWholeBinIsLeftAlone) {
  TableCatalog catalog;
  const std::string a = testing::record_for(catalog, "cn=a", 1, "a");
  const std::string b = testing::record_for(catalog, "cn=bb", 2, "bb");
  const std::string c = testing::record_for(catalog, "cn=ccc", 3, "ccc");
  const std::string hole1 = cleared_record(9, 'x');
  const std::string hole2 = cleared_record(3, 'y');
  // The two holes take 13 and 7 bytes, 20 in all. Merged, they need only one four-byte length, so
  // the other one joins the body: 9 + 3 + 4 = 16, plus 4, is 20 again.
  const std::string merged = cleared_record(9 + 3 + 4, '\xFF');
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // Every image keeps its total size. A hole that moved comes out filled with 0xFF, while the hole
  // that was already last keeps its 'x' bytes, which shows that it was not touched.
  const Case cases[] = {
      {"used, cleared, used", a + hole1 + b + kTerminator, a + b + cleared_record(9, '\xFF') + kTerminator},
      {"two holes merge while moving", a + hole1 + hole2 + b + c + kTerminator, a + b + c + merged + kTerminator},
      // The first hole travels down and swallows the second on its way.
      {"holes between every record", hole1 + a + hole2 + b + kTerminator, a + b + merged + kTerminator},
      {"hole already last", a + b + hole1 + kTerminator, a + b + hole1 + kTerminator},
      {"no hole", a + b + kTerminator, a + b + kTerminator},
  };
  // Inside the loop c is the case and hides the record of that name. The cases already hold copies
  // of the record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dm_compacted_image(c.before, c.before.size()), c.after);
  }

  TempDir dir;
  BinOptions options;
  auto moved = bin_file(dir.file("1.bin"), a + hole1 + b + kTerminator);
  auto whole = bin_file(dir.file("2.bin"), a + b + hole1 + kTerminator);
  const ino_t whole_inode = inode_of(whole->path);
  // The result counts the bins that were rearranged, here one of two. Disk and memory are both
  // compared below, since they must hold the same bytes afterwards.
  EXPECT_EQ(dm_compact_bins({moved.get(), whole.get()}, options), 1);
  EXPECT_EQ(testing::read_all(moved->path), a + b + cleared_record(9, '\xFF') + kTerminator);
  EXPECT_EQ(moved->view(), a + b + cleared_record(9, '\xFF') + kTerminator);
  EXPECT_EQ(inode_of(whole->path), whole_inode);
  // The free space list follows the new layout: the hole, then the end room.
  ASSERT_EQ(moved->clear_spaces.size(), 2u);
  // The hole now starts right behind the two records. A stale position would point into the middle
  // of b.
  EXPECT_EQ(moved->clear_spaces[0].position, a.size() + b.size());
  // A second pass finds nothing to move and writes nothing.
  const ino_t moved_inode = inode_of(moved->path);
  EXPECT_EQ(dm_compact_bins({moved.get(), whole.get()}, options), 0);
  EXPECT_EQ(inode_of(moved->path), moved_inode);
  EXPECT_EQ(inode_of(whole->path), whole_inode);
}

TEST(DataManagerSorting, RecordsOrderedByDnWithoutCaseAndSortedBinsLeftAlone) {
  TableCatalog catalog;
  // The mixed case is deliberate. By plain byte order "CN=Cherry" would come before "cn=Apple",
  // because 'C' is less than 'c'.
  const std::string a = testing::record_for(catalog, "cn=Apple", 1, "a");
  const std::string b = testing::record_for(catalog, "cn=banana", 2, "b");
  const std::string c = testing::record_for(catalog, "CN=Cherry", 3, "c");
  const std::string hole = cleared_record(6, 'z');
  // The hole goes behind the last record and keeps its 'z' filler, unlike a hole moved by
  // compaction. The 4 in the size is the terminator.
  EXPECT_EQ(dm_sorted_image(c + hole + a + b + kTerminator, c.size() + hole.size() + a.size() + b.size() + 4),
            a + b + c + hole + kTerminator);

  TempDir dir;
  BinOptions options;
  auto unsorted = bin_file(dir.file("1.bin"), c + hole + a + b + kTerminator);
  auto in_order = bin_file(dir.file("2.bin"), a + b + c + kTerminator);
  const ino_t in_order_inode = inode_of(in_order->path);
  const auto before = unsorted->change_count.load();
  EXPECT_EQ(dm_sort_bins({unsorted.get(), in_order.get()}, options), 1);
  EXPECT_EQ(testing::read_all(unsorted->path), a + b + c + hole + kTerminator);
  // A rearranged bin has to raise its change counter, because record positions read earlier no
  // longer hold.
  EXPECT_GT(unsorted->change_count.load(), before);
  EXPECT_TRUE(unsorted->sorted);
  // Already in order: marked sorted, never rewritten (the flag is not kept on
  // disk, so each start would otherwise rewrite every bin).
  EXPECT_TRUE(in_order->sorted);
  EXPECT_EQ(inode_of(in_order->path), in_order_inode);

  // Sorted bins are skipped until an add clears the flag.
  const ino_t sorted_inode = inode_of(unsorted->path);
  EXPECT_EQ(dm_sort_bins({unsorted.get(), in_order.get()}, options), 0);
  EXPECT_EQ(inode_of(unsorted->path), sorted_inode);
  // "Aardvark" orders before "Apple", so the next sort has to bring it to the very front, at
  // position 0.
  const std::string aa = testing::record_for(catalog, "cn=Aardvark", 4, "aa");
  ASSERT_EQ(bin_add(*unsorted, aa, options), 1);
  EXPECT_FALSE(unsorted->sorted);
  EXPECT_EQ(dm_sort_bins({unsorted.get()}, options), 1);
  auto first_dn = record_dn(unsorted->view(), unsorted->size, 0);
  ASSERT_TRUE(first_dn);
  EXPECT_EQ(*first_dn, "cn=Aardvark");
}

TEST(DataManagerSorting, NoDiskModeRearrangesMemoryOnly) {
  TableCatalog catalog;
  const std::string a = testing::record_for(catalog, "cn=a", 1, "a");
  const std::string b = testing::record_for(catalog, "cn=b", 2, "b");
  TempDir dir;
  BinOptions options;
  options.mode = StoreMode::NoDisk;
  // bin_file writes the file itself, without regard to the options, so there is a disk copy to
  // compare with. Only the sort runs in NoDisk mode.
  auto bin = bin_file(dir.file("1.bin"), b + a + kTerminator);
  EXPECT_EQ(dm_sort_bins({bin.get()}, options), 1);
  EXPECT_EQ(bin->view(), a + b + kTerminator);
  EXPECT_EQ(testing::read_all(bin->path), b + a + kTerminator);
}

class DataManagerStore : public testing::BankFixture {
 protected:
  // Opens the bank with the data manager's own verifier in place. The old bank is released before
  // the new one opens the same work area. The result is handed back because one test expects a
  // refusal.
  bool open_with_verify() {
    bank_.reset();
    bank_ = std::make_unique<DataBank>();
    DataBankOptions options;
    options.access_settings = settings_;
    options.verify_schema_changes = dm_verify_schema_changes;
    return bank_->open(work_, {"dc=example,dc=com"}, ini_, options);
  }
  // The tasks look up bank_ when they are called, so they follow a bank that was replaced, but
  // they must not outlive the fixture. fatal_exit only sets a flag, which lets the test go on and
  // look at it.
  DataManagerTasks tasks_of_bank() {
    DataManagerTasks tasks;
    tasks.create_missing_base_entries = [this] { return bank_->create_missing_base_entries(); };
    tasks.rootdse_setup = [this] { return bank_->rootdse_setup(); };
    tasks.fatal_exit = [this] { fatal_ = true; };
    return tasks;
  }
  // Flushes first, so that lines logged so far are in the file when it is read.
  std::string log_text() {
    foundation::log_flush();
    return testing::read_all(work_ + "/test.log");
  }
  DataManagerSettings settings_for_test() {
    DataManagerSettings settings;
    settings.report_directory = work_;
    return settings;
  }
  // Set by the fatal_exit task. The tests read it only after stop() or run() has returned.
  bool fatal_ = false;
};

TEST_F(DataManagerStore, StartCreatesTheBaseEntryAndRootDseAndStopsPromptly) {
  open();
  DataManager manager(bank_->access(), tasks_of_bank(), settings_for_test());
  ASSERT_TRUE(manager.start());
  // The start-up steps end with the dynamic-record count; wait for it.
  for (int i = 0; i < 500 && log_text().find("Dynamic Records (") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The stop word is 0 while the manager runs and -1 once stop() has returned.
  EXPECT_EQ(manager.stop_word(), 0);
  manager.stop();
  EXPECT_EQ(manager.stop_word(), -1);
  EXPECT_FALSE(fatal_);

  std::string log = log_text();
  EXPECT_NE(log.find("DATA_MANAGER: Database Check AOK"), std::string::npos) << log;
  EXPECT_NE(log.find("DATA_MANAGER: Added 1 Missing Base DN"), std::string::npos) << log;
  EXPECT_NE(log.find("DATA_MANAGER: 'RootDSE' has been setup"), std::string::npos) << log;
  // values_of gives "<missing>" for an entry or attribute that is not there, so any other text
  // shows that the base entry was created.
  EXPECT_NE(values_of("dc=example,dc=com", "dc"), "<missing>");
  EXPECT_EQ(values_of("dc=RootDSE", "namingContexts"), "dc=example,dc=com");
  EXPECT_NE(testing::read_all(work_ + "/schema.log").find("Located 0 Errors."), std::string::npos);
  EXPECT_EQ(values_of("dc=RootDSE", "objectClass"), "RootDSE");

  // A second start finds the base entry and creates nothing.
  DataManager again(bank_->access(), tasks_of_bank(), settings_for_test());
  foundation::StopRequest stop;
  // run() below keeps this thread busy, so the stop has to come from another one. It waits at most
  // 500 times 10 ms, about five seconds. It then asks for the stop in any case, so the test cannot
  // hang on a log line that never comes.
  std::thread stopper([&] {
    for (int i = 0; i < 500 && log_text().find("Added 0 Missing Base DN") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request();
  });
  again.run(stop);  // returns once stopped, in the middle of its passes
  stopper.join();
  EXPECT_NE(log_text().find("DATA_MANAGER: Added 0 Missing Base DN"), std::string::npos);
}

TEST_F(DataManagerStore, DamagedBinEndsTheStartNamingBinAndRecord) {
  open();
  ASSERT_TRUE(add_unit("ou=people,dc=example,dc=com", "people").ok());
  std::vector<Bin*> bins = bank_->access().bins();
  ASSERT_FALSE(bins.empty());
  Bin* damaged = nullptr;
  for (Bin* bin : bins) {
    // A bin of four bytes holds only its terminator. The larger size ensures that there is a
    // record to damage.
    if (bin->loaded && bin->size > 4) damaged = bin;
  }
  ASSERT_NE(damaged, nullptr);
  // Parsed while the bin is still sound, because the offset of the first attribute is needed to
  // overwrite its length.
  auto record = parse_record(damaged->view(), damaged->size, 0);
  ASSERT_TRUE(record && !record->attributes.empty());
  // The first attribute claims more bytes than its record holds.
  bin_format::write_u32(damaged->image.data() + record->attributes[0].offset, 100000);

  DataManager manager(bank_->access(), tasks_of_bank(), settings_for_test());
  foundation::StopRequest stop;
  manager.run(stop);
  EXPECT_TRUE(fatal_);
  std::string log = log_text();
  EXPECT_NE(log.find("DATA_MANAGER: Database Check FAILED - Run the following cmd and check schema.log file"),
            std::string::npos);
  EXPECT_NE(log.find("DATA_MANAGER:    kestrune.exe -schema"), std::string::npos);
  EXPECT_NE(log.find("DATA_MANAGER: Damaged Bin {" + damaged->path + "} at record 0"), std::string::npos) << log;
  // The start ends at the failed check: the step that adds base entries must not have begun.
  EXPECT_EQ(log.find("DATA_MANAGER: Adding Missing Base_DN's"), std::string::npos);
  std::string report = testing::read_all(work_ + "/schema.log");
  EXPECT_NE(report.find("Attrib Over Run - 0 Record - 0 Attrib"), std::string::npos) << report;
  EXPECT_NE(report.find("Located 1 Errors."), std::string::npos) << report;
}

TEST_F(DataManagerStore, FieldBecomingSingleValuedKeepsTheStoreFromOpening) {
  open();
  // Two values are added to "description", which the schema still allows. They are what the
  // changed schema will object to.
  Entry unit = entry_of({{"objectClass", "organizationalUnit"}, {"ou", "people"}});
  db_entry_add_text(unit, kTagAdd, "description", "first");
  db_entry_add_text(unit, kTagAdd, "description", "second");
  ASSERT_TRUE(bank_->add(nullptr, "ou=people,dc=example,dc=com", std::move(unit), std::nullopt, "").ok());
  bank_.reset();

  const std::string core = work_ + "/schema/core.dat";
  std::string text = testing::read_all(core);
  const std::string before = "[2.5.4.13]description = string\n";
  ASSERT_NE(text.find(before), std::string::npos);
  text.replace(text.find(before), before.size(), "[2.5.4.13]description = string SINGLE-VALUE\n");
  testing::write_all(core, text);

  // The verifier finds the entry with two values, so the open is refused, and the log names both
  // the field and the record.
  EXPECT_FALSE(open_with_verify());
  std::string log = log_text();
  EXPECT_NE(log.find("'description' Failed on record DN: 'ou=people,dc=example,dc=com'"), std::string::npos) << log;

  // With the second value gone the same change passes and is applied.
  text.replace(text.find("[2.5.4.13]description = string SINGLE-VALUE\n"),
               std::string("[2.5.4.13]description = string SINGLE-VALUE\n").size(), before);
  testing::write_all(core, text);
  // The old schema line is back in the file, so the store opens again and its data can be
  // corrected.
  open();
  Entry fix;
  // A replace drops both old values and leaves one, which fits a single-valued field.
  db_entry_add_text(fix, kTagReplace, "description", "only");
  ASSERT_TRUE(bank_->modify(nullptr, "ou=people,dc=example,dc=com", std::move(fix), std::nullopt, "").ok());
  bank_.reset();
  text.replace(text.find(before), before.size(), "[2.5.4.13]description = string SINGLE-VALUE\n");
  testing::write_all(core, text);
  ASSERT_TRUE(open_with_verify());
  EXPECT_NE(log_text().find("Updating Schema Changes...."), std::string::npos);
  EXPECT_TRUE(bank_->schema().field_by_name("description")->single_value());
}

}  // namespace
}  // namespace kestrune::store
