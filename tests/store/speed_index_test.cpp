// DATA_SPEED caches: replacement by sequence, and cached record positions
// that must not be trusted after the bin changed underneath them.
#include <gtest/gtest.h>

#include <thread>

#include "foundation/named_locks.h"
#include "store/bin.h"
#include "store/bin_record.h"
#include "store/speed_index.h"
#include "tests/store/bin_test_support.h"

namespace kestrune::store {
namespace {

using testing::TableCatalog;
using testing::TempDir;

// The speed list is guarded by LDAP_SPEED_LIST, as in a serving process.
const bool locks_defined = foundation::mutex_define_all();

class SpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(locks_defined);
    options.bins_root = dir.path();
    bin = testing::empty_bin_file(dir.file("1.bin"), 100);
    sp_register(own);
    sp_register(other);
  }
  void TearDown() override {
    sp_unregister(own);
    sp_unregister(other);
  }
  void add(const std::string& dn, char id) {
    ASSERT_EQ(bin_add(*bin, testing::record_for(catalog, dn, id, "v"), options), 1);
  }

  TempDir dir;
  TableCatalog catalog;
  BinOptions options;
  std::unique_ptr<Bin> bin;
  DATA_SPEED own{foundation::current_thread_identity()};
  DATA_SPEED other{foundation::current_thread_identity()};
};

TEST_F(SpeedTest, SixthStoreReplacesSmallestSequence) {
  for (int i = 0; i < 5; ++i) sp_cache_store(own, "cn=" + std::to_string(i), nullptr, std::nullopt);
  ASSERT_EQ(own.cache.size(), 5u);
  // As if lookups had raised the first entry and never touched the third.
  own.cache[0].sequence = 10;
  own.cache[2].sequence = 0;
  sp_cache_store(own, "cn=new", nullptr, std::nullopt);
  ASSERT_EQ(own.cache.size(), 5u);
  EXPECT_EQ(own.cache[2].dn, "cn=new");
  EXPECT_EQ(own.cache[2].sequence, 6);
}

TEST_F(SpeedTest, HitHandsBackReadLockedBinAndTrustedPosition) {
  add("cn=a", 1);
  ASSERT_TRUE(bin_read_lock(*bin, 100));
  sp_cache_store(own, "cn=a", bin.get(), 0);
  bin_release_read(*bin);
  auto hit = sp_cache_lookup(own, "cn=a", 100);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->bin, bin.get());
  EXPECT_EQ(hit->record, std::optional<std::size_t>(0));
  EXPECT_EQ(bin->lock.readers, 1);
  bin_release_read(*bin);
  EXPECT_FALSE(sp_cache_lookup(own, "CN=A", 100));  // exact, with case
}

// Another connection removes the record and a new one takes its place: the
// old position now holds a different record and must not be offered.
TEST_F(SpeedTest, PositionGoesStaleAfterRemovalOrRewrite) {
  std::string first = testing::record_for(catalog, "cn=aaaa", 1, "v");
  ASSERT_EQ(bin_add(*bin, first, options), 1);
  add("cn=z", 2);
  sp_cache_store(other, "cn=aaaa", bin.get(), 0);

  ASSERT_TRUE(bin_read_lock(*bin, 100));
  ASSERT_EQ(bin_remove(*bin, 0, options), 1);
  bin_release_read(*bin);
  ASSERT_EQ(bin_add(*bin, testing::record_for(catalog, "cn=bbbb", 3, "v"), options), 1);
  ASSERT_EQ(record_dn(bin->view(), bin->size, 0), std::optional<std::string_view>("cn=bbbb"));

  auto hit = sp_cache_lookup(other, "cn=aaaa", 100);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->record);  // the bin is still worth searching, the position is not
  bin_release_read(*bin);

  // A rebuilt index (after a rewrite by the data manager) invalidates as well.
  ASSERT_TRUE(bin_read_lock(*bin, 100));
  sp_cache_store(other, "cn=z", bin.get(), first.size());
  ASSERT_TRUE(rebuild_clear_index(*bin, 100));
  bin_release_read(*bin);
  hit = sp_cache_lookup(other, "cn=z", 100);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->record);
  bin_release_read(*bin);
}

TEST_F(SpeedTest, PositionOutsideTheImageIsNotTrusted) {
  add("cn=a", 1);
  ASSERT_TRUE(bin_read_lock(*bin, 100));
  sp_cache_store(own, "cn=a", bin.get(), bin->size + 100);
  bin_release_read(*bin);
  auto hit = sp_cache_lookup(own, "cn=a", 100);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->record);
  bin_release_read(*bin);
}

TEST_F(SpeedTest, GrowingABinClearsItFromEveryCache) {
  add("cn=a", 1);
  sp_cache_store(own, "cn=a", bin.get(), 0);
  sp_cache_store(other, "cn=a", bin.get(), 0);
  sp_cache_store(other, "cn=elsewhere", nullptr, std::nullopt);
  add("cn=b", 2);  // appended at the end: the image may move
  EXPECT_TRUE(own.cache.empty());
  ASSERT_EQ(other.cache.size(), 1u);
  EXPECT_EQ(other.cache[0].dn, "cn=elsewhere");
}

TEST_F(SpeedTest, LookupDropsEntryWhenBinCannotBeReadLocked) {
  add("cn=a", 1);
  sp_cache_store(own, "cn=a", bin.get(), 0);
  ASSERT_TRUE(bin_lock(*bin));  // the data manager owns the bin
  std::thread owner_holds([&] {
    EXPECT_FALSE(sp_cache_lookup(own, "cn=a", 100));
  });
  owner_holds.join();
  bin_unlock(*bin);
  EXPECT_TRUE(own.cache.empty());
  EXPECT_EQ(bin->lock.readers, 0);
}

TEST_F(SpeedTest, ForgetRecordAndClear) {
  add("cn=a", 1);
  sp_cache_store(own, "cn=a", bin.get(), 0);
  own.referrals.push_back({"ldap://x/"});
  sp_forget_record(own, bin.get(), 0);
  ASSERT_EQ(own.cache.size(), 1u);
  EXPECT_FALSE(own.cache[0].record);
  EXPECT_EQ(own.cache[0].bin, bin.get());
  sp_clear(own);
  EXPECT_TRUE(own.cache.empty());
  EXPECT_TRUE(own.referrals.empty());
}

}  // namespace
}  // namespace kestrune::store
