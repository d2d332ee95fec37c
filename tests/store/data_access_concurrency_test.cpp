// Changes and searches at once on one bank, under every store mode: writers
// add, rename (a leaf and a small subtree) and remove entries below units of
// their own while readers run subtree and equality searches over the whole
// tree and read entries that nobody changes. Bounded in count; a deadline
// catches an operation that waits forever. Entries that exist all along
// never answer 32 and never drop out of a search, every change answers 0 or
// 51 (busy), and at the end the equality index agrees with a walk of the
// bins and with the writers' own account of what exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bank_test_support.h"
#include "store/dn.h"

namespace kestrune::store {
namespace {

using testing::BankFixture;
using testing::InEveryStoreMode;

constexpr const char* kBase = "dc=example,dc=com";
constexpr int kStable = 20;
constexpr int kWriters = 3;
constexpr int kReaders = 2;
constexpr int kRounds = 60;
constexpr auto kDeadline = std::chrono::seconds(120);

std::string stable_dn(int i) { return "cn=keep" + std::to_string(i) + ",ou=stable," + std::string(kBase); }
std::string unit_dn(int w) { return "ou=w" + std::to_string(w) + "," + std::string(kBase); }

class ConcurrencyFixture : public BankFixture {
 protected:
  void SetUp() override {
    BankFixture::SetUp();
    settings_.bin_ksize = 2;  // small bins: changes keep creating and filling them
    open();
    ASSERT_TRUE(add_unit("ou=stable," + std::string(kBase), "stable").ok());
    for (int i = 0; i < kStable; ++i) ASSERT_TRUE(add_person(stable_dn(i), "keep" + std::to_string(i), "Keep").ok());
    for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(add_unit(unit_dn(w), "w" + std::to_string(w)).ok());
    // Index sn and cn now, so the changes below keep the index up to date.
    search(kBase, kScopeSubtree, filter_test(kFilterEquality, "sn", "Keep"));
    search(kBase, kScopeSubtree, filter_test(kFilterEquality, "cn", "keep0"));
  }

  std::set<std::string> equal_sn(const std::string& value, bool walk) {
    std::unique_ptr<FilterNode> filter = filter_test(kFilterEquality, "sn", value);
    // A NOT over a NOT matches the same entries, and the index cannot
    // narrow a NOT: the bins are walked.
    if (walk) filter = filter_not(filter_not(std::move(filter)));
    SearchResult result;
    std::vector<std::string> dns = search(kBase, kScopeSubtree, std::move(filter), &result);
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    std::set<std::string> out;
    for (const std::string& dn : dns) out.insert(dn_key(dn));
    return out;
  }

  // One writer's bounded run; returns the keys of the entries it left.
  std::set<std::string> write(int w, std::vector<std::string>& faults) {
    const std::string unit = unit_dn(w);
    std::set<std::string> live;
    auto check = [&](const StoreResult& result, const std::string& what) {
      if (result.code != kResultSuccess && result.code != kResultBusy) {
        faults.push_back(what + ": " + std::to_string(result.code) + " " + result.message);
      }
      return result.ok();
    };
    const std::string tree = "ou=tree," + unit;
    if (check(add_unit(tree, "tree"), "add " + tree)) live.insert(dn_key(tree));
    for (int c = 0; c < 2; ++c) {
      std::string child = "cn=leaf" + std::to_string(c) + "," + tree;
      if (check(add_person(child, "leaf" + std::to_string(c), "Temp"), "add " + child)) live.insert(dn_key(child));
    }
    std::string tree_at = tree;
    for (int i = 0; i < kRounds; ++i) {
      const std::string cn = "t" + std::to_string(i);
      const std::string dn = "cn=" + cn + "," + unit;
      if (check(add_person(dn, cn, "Temp"), "add " + dn)) live.insert(dn_key(dn));
      if (i % 3 == 1) {
        const std::string old_dn = "cn=t" + std::to_string(i - 1) + "," + unit;
        const std::string new_rdn = "cn=r" + std::to_string(i - 1);
        if (live.count(dn_key(old_dn)) &&
            check(bank_->rename(nullptr, old_dn, new_rdn, true, std::nullopt), "rename " + old_dn)) {
          live.erase(dn_key(old_dn));
          live.insert(dn_key(new_rdn + "," + unit));
        }
      }
      if (i % 2 == 0 && i >= 2) {
        const std::string gone = "cn=t" + std::to_string(i - 2) + "," + unit;
        if (live.count(dn_key(gone)) && check(bank_->remove(nullptr, gone), "remove " + gone)) live.erase(dn_key(gone));
      }
      if (i % 10 == 5) {
        // The small subtree moves as a whole, its children with it.
        const std::string next_rdn = (i / 10) % 2 == 0 ? "ou=moved" : "ou=tree";
        if (check(bank_->rename(nullptr, tree_at, next_rdn, true, std::nullopt), "rename " + tree_at)) {
          const std::string moved = next_rdn + "," + unit;
          for (const std::string& key : std::set<std::string>(live)) {
            auto suffix = dn_replace_suffix(key, dn_key(tree_at), dn_key(moved));
            if (suffix && key != dn_key(unit)) {
              live.erase(key);
              live.insert(*suffix);
            }
          }
          tree_at = moved;
        }
      }
    }
    return live;
  }

  // One reader's bounded run over entries that exist all along.
  void read(int r, std::vector<std::string>& faults) {
    DATA_SPEED speed(foundation::current_thread_identity());
    for (int i = 0; i < kRounds * 2; ++i) {
      SearchOptions options;
      options.scope = kScopeSubtree;
      std::unique_ptr<FilterNode> all = filter_test(kFilterPresent, "objectClass");
      SearchResult whole = bank_->search(&speed, kBase, options, *all);
      if (whole.code == kResultSuccess) {
        std::set<std::string> found;
        for (const std::string& dn : whole.dns) found.insert(dn_key(dn));
        for (int k = 0; k < kStable; ++k) {
          if (!found.count(dn_key(stable_dn(k)))) faults.push_back("subtree search lost " + stable_dn(k));
        }
      } else if (whole.code != kResultBusy) {
        faults.push_back("subtree search: " + std::to_string(whole.code) + " " + whole.message);
      }
      std::unique_ptr<FilterNode> keep = filter_test(kFilterEquality, "sn", "Keep");
      SearchResult equal = bank_->search(&speed, kBase, options, *keep);
      if (equal.code == kResultSuccess && equal.dns.size() != static_cast<std::size_t>(kStable)) {
        faults.push_back("equality search found " + std::to_string(equal.dns.size()));
      } else if (equal.code != kResultSuccess && equal.code != kResultBusy) {
        faults.push_back("equality search: " + std::to_string(equal.code));
      }
      const std::string dn = stable_dn((i + r) % kStable);
      StoreResult why;
      if (!bank_->read_entry(&speed, dn, &why) && why.code != kResultBusy) {
        faults.push_back("read " + dn + ": " + std::to_string(why.code));
      }
      options.scope = kScopeBase;
      SearchResult base = bank_->search(&speed, dn, options, *all);
      if (base.code == kResultNoSuchObject) faults.push_back("base search of " + dn + " answered 32");
    }
  }
};

class DataAccessConcurrency : public InEveryStoreMode<ConcurrencyFixture> {};
INSTANTIATE_TEST_SUITE_P(EveryStoreMode, DataAccessConcurrency, testing::kEveryStoreMode, testing::store_mode_name);

TEST_P(DataAccessConcurrency, ChangesBesideSearchesKeepTheTreeAndTheIndex) {
  std::vector<std::vector<std::string>> faults(kWriters + kReaders);
  std::vector<std::future<std::set<std::string>>> writers;
  std::vector<std::future<void>> readers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [this, w, &faults] { return write(w, faults[w]); }));
  }
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::async(std::launch::async, [this, r, &faults] { read(r, faults[kWriters + r]); }));
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto finished = [&](auto& future) { return future.wait_until(deadline) == std::future_status::ready; };
  bool all_done = std::all_of(writers.begin(), writers.end(), finished) &&
                  std::all_of(readers.begin(), readers.end(), finished);
  if (!all_done) {
    // The threads still use the bank: nothing can be cleaned up safely.
    ADD_FAILURE() << "an operation was still waiting after " << kDeadline.count() << " s";
    std::abort();
  }
  std::set<std::string> expected;
  for (auto& writer : writers) {
    std::set<std::string> live = writer.get();
    expected.insert(live.begin(), live.end());
  }
  for (const auto& list : faults) {
    for (const std::string& fault : list) ADD_FAILURE() << fault;
  }

  std::string why;
  EXPECT_TRUE(bank_->access().check_equality_index(&why)) << why;
  EXPECT_EQ(equal_sn("Temp", false), equal_sn("Temp", true));
  EXPECT_EQ(equal_sn("Keep", false).size(), static_cast<std::size_t>(kStable));
  std::set<std::string> below;
  for (int w = 0; w < kWriters; ++w) {
    for (const std::string& dn : search(unit_dn(w), kScopeSubtree)) {
      if (!dn_equal(dn, unit_dn(w))) below.insert(dn_key(dn));
    }
  }
  EXPECT_EQ(below, expected);
}

}  // namespace
}  // namespace kestrune::store
