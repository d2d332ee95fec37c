// A store reopened from its work area holds exactly what was written: a few
// hundred adds, modifies, renames and deletes, then a fresh bank on the same
// folders must find the same directory, and a crash between storing a
// modified record and clearing the old one leaves the newer record in charge.
#include <gtest/gtest.h>

#include <map>

#include "bank_test_support.h"
#include "store/bin_files.h"
#include "store/bin_format.h"

namespace kestrune::store {
namespace {

using testing::BankFixture;
using testing::InEveryStoreMode;

class RestartFixture : public BankFixture {
 protected:
  // The whole directory as DN -> "sn" values.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const std::string& dn : search("dc=example,dc=com", kScopeSubtree)) out[dn] = values_of(dn, "sn");
    return out;
  }
};

// Every restart test, once per store mode; the mode that never writes to
// disk must come back as the disk held it before.
class RestartTest : public InEveryStoreMode<RestartFixture> {};
INSTANTIATE_TEST_SUITE_P(EveryStoreMode, RestartTest, testing::kEveryStoreMode, testing::store_mode_name);

TEST_P(RestartTest, ReopenedBankFindsExactlyTheExpectedDirectory) {
  settings_.bin_ksize = 4;  // small bins: many of them, reused free space
  open();
  const std::map<std::string, std::string> at_start = snapshot();
  std::map<std::string, std::string> expected;
  ASSERT_TRUE(add_unit("ou=a,dc=example,dc=com", "a").ok());
  ASSERT_TRUE(add_unit("ou=b,dc=example,dc=com", "b").ok());
  expected["ou=a,dc=example,dc=com"] = "";
  expected["ou=b,dc=example,dc=com"] = "";
  for (int i = 0; i < 300; ++i) {
    std::string cn = "user" + std::to_string(i);
    std::string dn = "cn=" + cn + ",ou=a,dc=example,dc=com";
    ASSERT_TRUE(add_person(dn, cn, "s" + std::to_string(i)).ok()) << dn;
    expected[dn] = "s" + std::to_string(i);
  }
  for (int i = 0; i < 300; i += 3) {
    std::string dn = "cn=user" + std::to_string(i) + ",ou=a,dc=example,dc=com";
    Entry change;
    db_entry_add_text(change, kTagReplace, "sn", "changed" + std::to_string(i));
    ASSERT_TRUE(bank_->modify(nullptr, dn, std::move(change), std::nullopt, "").ok()) << dn;
    expected[dn] = "changed" + std::to_string(i);
  }
  for (int i = 1; i < 300; i += 5) {
    std::string dn = "cn=user" + std::to_string(i) + ",ou=a,dc=example,dc=com";
    ASSERT_TRUE(bank_->remove(nullptr, dn).ok()) << dn;
    expected.erase(dn);
  }
  for (int i = 2; i < 300; i += 7) {
    std::string dn = "cn=user" + std::to_string(i) + ",ou=a,dc=example,dc=com";
    if (!expected.count(dn)) continue;
    std::string moved = "cn=moved" + std::to_string(i) + ",ou=b,dc=example,dc=com";
    ASSERT_TRUE(bank_->rename(nullptr, dn, "cn=moved" + std::to_string(i), true,
                              std::string_view("ou=b,dc=example,dc=com"))
                    .ok())
        << dn;
    expected[moved] = expected[dn];
    expected.erase(dn);
  }
  ASSERT_EQ(snapshot(), expected);
  const std::size_t records = bank_->access().entry_count();

  open();
  if (!persists()) {
    // Nothing reached the disk: the store comes back as it started.
    EXPECT_EQ(snapshot(), at_start);
    return;
  }
  EXPECT_EQ(snapshot(), expected);
  EXPECT_EQ(bank_->access().entry_count(), records);
  // Record ids go on after the restart: a new entry is stored and found.
  ASSERT_TRUE(add_person("cn=after,ou=b,dc=example,dc=com", "after", "late").ok());
  open();
  EXPECT_EQ(values_of("cn=after,ou=b,dc=example,dc=com", "sn"), "late");
}

// "next.id" may run ahead of the ids handed out (under a write batch), but a
// crash at any moment must find it ahead of every id already given, and a
// clean stop leaves the counter itself, so nothing is skipped across an
// ordinary restart.
TEST_P(RestartTest, RecordCounterOnDiskStaysAheadOfEveryIdGiven) {
  if (GetParam() == StoreMode::NoDisk) GTEST_SKIP() << "the counter is only written by a stop";
  open();
  DataAccess& access = bank_->access();
  schema::ItemId last;
  for (int i = 0; i < 200; ++i) {
    last = access.next_record_id();
    schema::ItemId on_disk;
    ASSERT_EQ(read_next_id(access.bins_directory(), on_disk), NextIdState::Read);
    ASSERT_GT(schema::item_id_counter_compare(on_disk, last, 0), 0) << "id " << i << " is not behind next.id";
  }
  open();  // a clean stop, then a fresh start
  schema::ItemId expected = last;
  schema::item_id_increment_record(expected);
  EXPECT_EQ(bank_->access().next_record_id(), expected);
}

TEST_P(RestartTest, ReopenedStoreFillsTheBinsItFound) {
  if (!persists()) GTEST_SKIP() << "no bin reaches the disk to be found again";
  auto bin_files = [&]() {
    int count = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(work_ + "/bins")) {
      if (file.path().extension() == ".bin") ++count;
    }
    return count;
  };
  open();
  ASSERT_TRUE(add_unit("ou=a,dc=example,dc=com", "a").ok());
  ASSERT_TRUE(add_person("cn=x1,ou=a,dc=example,dc=com", "x1").ok());
  const int before = bin_files();
  for (int start = 2; start <= 4; ++start) {
    open();
    std::string cn = "x" + std::to_string(start);
    ASSERT_TRUE(add_person("cn=" + cn + ",ou=a,dc=example,dc=com", cn).ok());
  }
  // The same bucket's bin takes them all: the loaded bins are offered first.
  EXPECT_EQ(bin_files(), before);
  EXPECT_EQ(search("ou=a,dc=example,dc=com", kScopeOneLevel).size(), 4u);
}

TEST_P(RestartTest, NewerRecordWinsWhenACrashLeftBoth) {
  if (!persists()) GTEST_SKIP() << "no record reaches the disk for a crash to leave behind";
  open();
  ASSERT_TRUE(add_unit("ou=a,dc=example,dc=com", "a").ok());
  ASSERT_TRUE(add_person("cn=x,ou=a,dc=example,dc=com", "x", "old").ok());
  auto found = bank_->access().find(*std::make_unique<DATA_SPEED>(foundation::current_thread_identity()),
                                    "cn=x,ou=a,dc=example,dc=com");
  ASSERT_TRUE(found);
  std::string bin_path = found->bin->path;
  std::string old_record(found->bin->view().substr(
      found->offset, bin_format::kLengthSize + bin_format::read_u32(found->bin->view(), found->offset)));
  found.reset();
  Entry change;
  db_entry_add_text(change, kTagReplace, "sn", "new");
  ASSERT_TRUE(bank_->modify(nullptr, "cn=x,ou=a,dc=example,dc=com", std::move(change), std::nullopt, "").ok());
  bank_.reset();
  // Put the old record back beside the new one, as a crash before the
  // clear would have left it.
  std::string bytes = testing::read_all_bytes(bin_path);
  bytes.insert(bytes.size() - bin_format::kLengthSize, old_record);
  testing::write_all_bytes(bin_path, bytes);
  open();
  EXPECT_EQ(values_of("cn=x,ou=a,dc=example,dc=com", "sn"), "new");
  EXPECT_EQ(search("ou=a,dc=example,dc=com", kScopeOneLevel).size(), 1u);
  // The older record went from disk at that start: a delete now is final.
  ASSERT_TRUE(bank_->remove(nullptr, "cn=x,ou=a,dc=example,dc=com").ok());
  open();
  EXPECT_TRUE(search("ou=a,dc=example,dc=com", kScopeOneLevel).empty());
}

}  // namespace
}  // namespace kestrune::store
