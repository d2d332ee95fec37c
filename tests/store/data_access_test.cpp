// The data access layer through the bank: scopes on a tree whose two parents
// hash alike, the result codes of add and remove, modify keeping the entry,
// change hooks told once per change, busy bins answering 51, subtree rename;
// every test under each store mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "bank_test_support.h"
#include "store/bin.h"
#include "store/bin_files.h"
#include "store/bin_lock.h"
#include "store/dn.h"

namespace kestrune::store {
namespace {

using testing::BankFixture;
using testing::InEveryStoreMode;

// Opens a bank on a five-entry tree and leaves dc=example,dc=com itself without an entry, so
// searches of the whole tree find exactly those five until a test adds more. The tests drive the
// bank through add, modify, rename, remove, compare and search, then check result codes, the
// entries that remain and what the hook or journal listeners heard. The expected counts and DN
// lists are worked out from this tree, so adding an entry to the setup changes them.
class DataAccessTest : public BankFixture {
 protected:
  void SetUp() override {
    BankFixture::SetUp();
    open();
    // ou=abcd and ou=cdab hash alike: their children share one bins folder.
    ASSERT_TRUE(add_unit("ou=abcd,dc=example,dc=com", "abcd").ok());
    ASSERT_TRUE(add_unit("ou=cdab,dc=example,dc=com", "cdab").ok());
    // ann and amy sit under different parents but in one folder, so code that took every record in
    // the folder as a child of the base would return both.
    ASSERT_TRUE(add_person("cn=ann,ou=abcd,dc=example,dc=com", "ann").ok());
    ASSERT_TRUE(add_person("cn=amy,ou=cdab,dc=example,dc=com", "amy").ok());
    // A unit below a unit gives ou=abcd a grandchild, cn=al, which separates a one-level search
    // from a subtree search.
    ASSERT_TRUE(add_unit("ou=sub,ou=abcd,dc=example,dc=com", "sub").ok());
    ASSERT_TRUE(add_person("cn=al,ou=sub,ou=abcd,dc=example,dc=com", "al").ok());
  }
  // Used on both sides of a comparison where the order of siblings does not matter. It takes its
  // argument by value, so the caller's list keeps its order.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Every test of the data access layer, once per store mode.
class DataAccessModes : public InEveryStoreMode<DataAccessTest> {};
INSTANTIATE_TEST_SUITE_P(EveryStoreMode, DataAccessModes, testing::kEveryStoreMode, testing::store_mode_name);

TEST_F(DataAccessTest, UnderAWriteBatchTheIdFileStaysAheadOfEveryIdHandedOut) {
  DataAccess& access = bank_->access();
  auto on_disk = [&] {
    schema::ItemId counter;
    EXPECT_EQ(read_next_id(access.bins_directory(), counter), NextIdState::Read);
    return counter;
  };
  schema::ItemId last;
  {
    BinWriteBatch batch;
    // More than one block of reserved ids: the file moves ahead again.
    for (int i = 0; i < 2500; ++i) {
      last = access.next_record_id();
      ASSERT_GT(schema::item_id_counter_compare(on_disk(), last, 0), 0) << i;
    }
    ASSERT_TRUE(access.save_record_counter());
  }
  schema::ItemId exact = last;
  schema::item_id_increment_record(exact);
  EXPECT_EQ(on_disk(), exact);
  // Without a batch every id is written as it is handed out.
  schema::ItemId next = access.next_record_id();
  schema::item_id_increment_record(next);
  EXPECT_EQ(on_disk(), next);
}

TEST_P(DataAccessModes, ScopesNeverCrossIntoTheCollidingParent) {
  // Guards the premise: if the folder hash changed and the two parents no longer collided, the
  // checks below would still pass but prove nothing.
  ASSERT_EQ(dn_to_directory("/b", "ou=abcd,dc=example,dc=com", true),
            dn_to_directory("/b", "ou=cdab,dc=example,dc=com", true));
  EXPECT_EQ(search("ou=abcd,dc=example,dc=com", kScopeBase), std::vector<std::string>{"ou=abcd,dc=example,dc=com"});
  // One level leaves out both the base entry and cn=al, which lies two levels down. The subtree
  // search below adds those two, giving four.
  EXPECT_EQ(sorted(search("ou=abcd,dc=example,dc=com", kScopeOneLevel)),
            sorted({"cn=ann,ou=abcd,dc=example,dc=com", "ou=sub,ou=abcd,dc=example,dc=com"}));
  EXPECT_EQ(sorted(search("ou=abcd,dc=example,dc=com", kScopeSubtree)),
            sorted({"ou=abcd,dc=example,dc=com", "cn=ann,ou=abcd,dc=example,dc=com", "ou=sub,ou=abcd,dc=example,dc=com",
                    "cn=al,ou=sub,ou=abcd,dc=example,dc=com"}));
  EXPECT_EQ(search("ou=cdab,dc=example,dc=com", kScopeOneLevel),
            std::vector<std::string>{"cn=amy,ou=cdab,dc=example,dc=com"});
  // The children test is real ancestry too: cdab's only child is a leaf.
  EXPECT_TRUE(bank_->remove(nullptr, "cn=amy,ou=cdab,dc=example,dc=com").ok());
  // By now ou=cdab has no children, though the shared folder still holds the records of cn=ann and
  // ou=sub. Removal must therefore judge by the parent DN and not by whether the folder is empty.
  EXPECT_TRUE(bank_->remove(nullptr, "ou=cdab,dc=example,dc=com").ok());
  EXPECT_EQ(bank_->remove(nullptr, "ou=abcd,dc=example,dc=com").code, kResultNotAllowedOnNonLeaf);
}

TEST_P(DataAccessModes, FiltersSizeLimitAndParentsFirst) {
  // The stored value is "ann", so this also shows that equality on cn ignores letter case.
  auto hits = search("dc=example,dc=com", kScopeSubtree, filter_test(kFilterEquality, "cn", "ANN"));
  EXPECT_EQ(hits, std::vector<std::string>{"cn=ann,ou=abcd,dc=example,dc=com"});
  // The prefix matches ann, amy and al. The next filter starts from the same three persons and
  // takes al away, which leaves two.
  hits = search("dc=example,dc=com", kScopeSubtree, filter_test(kFilterSubstring, "cn", "a*"));
  EXPECT_EQ(hits.size(), 3u);
  auto both = filter_join(kFilterAnd, filter_test(kFilterEquality, "objectClass", "person"),
                          filter_not(filter_test(kFilterEquality, "cn", "al")));
  EXPECT_EQ(search("dc=example,dc=com", kScopeSubtree, std::move(both)).size(), 2u);
  auto all = search("dc=example,dc=com", kScopeSubtree);
  // An entry whose parent is also in the result must come after it. The parents of ou=abcd and
  // ou=cdab are not found, since the base DN has no entry here, and such entries are passed over.
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string parent(dn_parent(all[i]));
    auto at = std::find(all.begin(), all.end(), parent);
    if (at != all.end()) {
      EXPECT_LT(at - all.begin(), static_cast<long>(i)) << all[i];
    }
  }
  SearchOptions options;
  // Several entries match, so the search has to stop after one and say that it was cut short.
  options.size_limit = 1;
  auto filter = filter_test(kFilterPresent, "objectClass");
  SearchResult limited = bank_->search(nullptr, "dc=example,dc=com", options, *filter);
  EXPECT_EQ(limited.dns.size(), 1u);
  EXPECT_TRUE(limited.size_limit_reached);
  SearchResult missing;
  search("ou=none,dc=example,dc=com", kScopeSubtree, nullptr, &missing);
  EXPECT_EQ(missing.code, kResultNoSuchObject);
}

TEST_P(DataAccessModes, AddAndRemoveResultCodes) {
  EXPECT_EQ(add_person("cn=ann,ou=abcd,dc=example,dc=com", "ann").code, kResultAlreadyExists);
  EXPECT_EQ(add_person("CN=Ann, OU=abcd,dc=example,dc=com", "ann").code, kResultAlreadyExists);
  StoreResult orphan = add_person("cn=x,ou=none,dc=example,dc=com", "x");
  EXPECT_EQ(orphan.code, kResultNoSuchObject);
  EXPECT_EQ(orphan.message, "Parent 'ou=none,dc=example,dc=com' does not exists");
  // A child of a base DN needs no base entry.
  EXPECT_TRUE(add_unit("ou=early,dc=example,dc=com", "early").ok());
  // Nothing is added below an alias: its parent names no real entry.
  ASSERT_TRUE(bank_->add(nullptr, "cn=link,dc=example,dc=com",
                         entry_of({{"objectClass", "alias"}, {"objectClass", "extensibleObject"}, {"cn", "link"},
                                   {"aliasedObjectName", "ou=abcd,dc=example,dc=com"}}),
                         std::nullopt, "")
                  .ok());
  StoreResult below_alias = add_person("cn=y,cn=link,dc=example,dc=com", "y");
  EXPECT_EQ(below_alias.code, kResultAliasProblem);
  EXPECT_EQ(below_alias.message, "Failed to locate parent 'cn=link,dc=example,dc=com'");
  EXPECT_EQ(bank_->remove(nullptr, "cn=nobody,dc=example,dc=com").code, kResultNoSuchObject);
  EXPECT_TRUE(bank_->remove(nullptr, "cn=al,ou=sub,ou=abcd,dc=example,dc=com").ok());
  EXPECT_FALSE(bank_->read_entry(nullptr, "cn=al,ou=sub,ou=abcd,dc=example,dc=com").has_value());
  EXPECT_EQ(bank_->add(nullptr, "nodn", Entry(), std::nullopt, "").code, kResultInvalidDnSyntax);
}

TEST_P(DataAccessModes, BaseEntryWithChildrenIsNotRemoved) {
  // The base entry is added after its children already exist, which works because a base DN's
  // children do not depend on it. From then on those children block its removal.
  ASSERT_TRUE(bank_->add(nullptr, "dc=example,dc=com", build_base_entry(bank_->schema(), "dc=example,dc=com"),
                         std::nullopt, "")
                  .ok());
  EXPECT_EQ(bank_->remove(nullptr, "dc=example,dc=com").code, kResultNotAllowedOnNonLeaf);
  EXPECT_EQ(values_of("dc=example,dc=com", "dc"), "example");
  EXPECT_EQ(values_of("dc=example,dc=com", "objectClass"), "top|organization|dcObject");
  // A base DN is a whole DN, not a part of one.
  EXPECT_TRUE(bank_->access().is_base("DC=Example,dc=com"));
  EXPECT_FALSE(bank_->access().is_base("dc=com"));
}

TEST_P(DataAccessModes, BaseEntriesCarryTheirRdnValue) {
  struct Case {
    const char* dn;
    const char* classes;
    const char* attribute;
    const char* value;
  };
  // The first RDN decides the classes. A dc name becomes an organization with dcObject and also
  // fills o, so "dc=example,dc=com" gives o "example". An ou name gives organizationalUnit, an o
  // name gives organization. For "c=de" the entry is an organization whose o holds the text
  // "c=de", not just "de".
  const Case cases[] = {
      {"dc=example,dc=com", "top|organization|dcObject", "o", "example"},
      {"ou=People,o=x", "top|organizationalUnit", "ou", "People"},
      {"o=Acme", "top|organization", "o", "Acme"},
      {"c=de", "top|organization", "o", "c=de"},
  };
  for (const Case& c : cases) {
    Entry entry = build_base_entry(bank_->schema(), c.dn);
    std::string classes;
    std::string value;
    for (const auto& attribute : entry.attributes) {
      for (const auto& v : attribute.values) {
        if (foundation::equals_ignore_case(attribute.name, "objectClass")) {
          // Joins the classes in stored order with a bar between them, so "top" and then
          // "organization" become "top|organization". A different order fails the comparison as
          // well.
          classes += (classes.empty() ? "" : "|") + std::string(v.text());
        }
        if (attribute.name == c.attribute) value = std::string(v.text());
      }
    }
    EXPECT_EQ(classes, c.classes) << c.dn;
    EXPECT_EQ(value, c.value) << c.dn;
  }
}

TEST_P(DataAccessModes, ModifyReplacesTheRecordAndTellsTheHooksOnce) {
  std::vector<ChangeEvent> events;
  bank_->access().hooks().add_listener([&](const ChangeEvent& e) { events.push_back(e); });
  Entry change;
  // Only sn is named in the change. The checks that follow show that sn takes the new value and cn
  // stays as it was.
  db_entry_add_text(change, kTagReplace, "sn", "Smith");
  ASSERT_TRUE(bank_->modify(nullptr, "cn=ann,ou=abcd,dc=example,dc=com", std::move(change), std::nullopt, "").ok());
  EXPECT_EQ(values_of("cn=ann,ou=abcd,dc=example,dc=com", "sn"), "Smith");
  EXPECT_EQ(values_of("cn=ann,ou=abcd,dc=example,dc=com", "cn"), "ann");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ChangeKind::Modify);
  // The event carries the record as it stands after the change, so the new value can be found in
  // its bytes.
  EXPECT_NE(events[0].record.find("Smith"), std::string::npos);
  StoreResult missing = bank_->modify(nullptr, "cn=zed,dc=example,dc=com", Entry(), std::nullopt, "");
  EXPECT_EQ(missing.code, kResultNoSuchObject);
  EXPECT_EQ(missing.message, "Use Add command as DN does not exist");
  EXPECT_EQ(add_person("cn=ann,ou=abcd,dc=example,dc=com", "ann").code, kResultAlreadyExists);
  EXPECT_EQ(events.size(), 1u);  // failures are never announced
  // A successful remove brings the count to two, which shows that the listener was still attached
  // while the failures above stayed silent.
  ASSERT_TRUE(bank_->remove(nullptr, "cn=ann,ou=abcd,dc=example,dc=com").ok());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, ChangeKind::Remove);
}

// The journal seam: each change is offered whole before any bin changes -
// every record it removes (old image) and adds (new image), each entry of a
// moved subtree - and then finished; a refusal fails it and changes nothing.
class RecordingListener : public ChangeListener {
 public:
  std::vector<std::string> heard;
  // While set, each offer is answered with this result. The offer is still written to heard first,
  // so refused changes can be counted.
  std::optional<StoreResult> refuse;

  // Builds one line per change, listing its records in the order offered, such as "offer R:dn
  // A:dn". The record kind is cast to a character, so its enumerators must keep the letters A and
  // R as their values.
  StoreResult offer(const ChangeEvent& change) override {
    std::string line = "offer";
    for (const RecordChange& record : change.records) {
      line += std::string(" ") + static_cast<char>(record.kind) + ":" + record.dn;
      // Each image is the record itself, naming its own DN.
      if (record.record.find(record.dn) == std::string::npos) line += "(bad image)";
    }
    heard.push_back(line);
    // With no refusal set, a default StoreResult accepts the change.
    return refuse ? *refuse : StoreResult{};
  }
  void finish(const ChangeEvent& change, bool committed) override {
    heard.push_back(std::string(committed ? "commit " : "abort ") + change.dn);
  }
};

TEST_P(DataAccessModes, JournalIsOfferedEveryRecordBeforeTheChange) {
  // The test keeps its own shared pointer, so it can read what was heard and switch on refusals
  // after registering the listener. The setup's adds came before that and are not in the list.
  auto listener = std::make_shared<RecordingListener>();
  bank_->access().journal().add_listener(listener);
  const std::string bob = "cn=bob,ou=abcd,dc=example,dc=com";
  ASSERT_TRUE(add_person(bob, "bob").ok());
  Entry change;
  db_entry_add_text(change, kTagReplace, "sn", "Smith");
  ASSERT_TRUE(bank_->modify(nullptr, bob, std::move(change), std::nullopt, "").ok());
  ASSERT_TRUE(bank_->rename(nullptr, bob, "cn=rob", true, std::nullopt).ok());
  ASSERT_TRUE(bank_->rename(nullptr, "ou=sub,ou=abcd,dc=example,dc=com", "ou=down", true, std::nullopt).ok());
  ASSERT_TRUE(bank_->remove(nullptr, "cn=rob,ou=abcd,dc=example,dc=com").ok());
  // A modify offers the old image and then the new one under the same DN. A rename offers the new
  // records before the removals, so for bob the line is A:cn=rob and then R:cn=bob. Moving ou=sub
  // puts all four records of its two entries into a single offer, followed by one commit.
  const std::vector<std::string> expected = {
      "offer A:" + bob,
      "commit " + bob,
      "offer R:" + bob + " A:" + bob,
      "commit " + bob,
      "offer A:cn=rob,ou=abcd,dc=example,dc=com R:" + bob,
      "commit cn=rob,ou=abcd,dc=example,dc=com",
      // Parents first in, children first out.
      "offer A:ou=down,ou=abcd,dc=example,dc=com A:cn=al,ou=down,ou=abcd,dc=example,dc=com"
      " R:cn=al,ou=sub,ou=abcd,dc=example,dc=com R:ou=sub,ou=abcd,dc=example,dc=com",
      "commit ou=down,ou=abcd,dc=example,dc=com",
      "offer R:cn=rob,ou=abcd,dc=example,dc=com",
      "commit cn=rob,ou=abcd,dc=example,dc=com",
  };
  EXPECT_EQ(listener->heard, expected);

  struct Refusal {
    int answer;
    int code;
  };
  // A busy answer from the listener reaches the caller unchanged, while an operations error comes
  // back as code 80. Each round tries an add, a remove and a subtree rename, since each has to
  // stop at the offer.
  for (const Refusal refusal : {Refusal{kResultBusy, kResultBusy}, Refusal{kResultOperationsError, 80}}) {
    listener->heard.clear();
    listener->refuse = StoreResult{refusal.answer, "journal full"};
    // Taken afresh in each round, so an entry added or lost by any of the three refused changes
    // shows up as a difference.
    const std::size_t before = bank_->access().entry_count();
    EXPECT_EQ(add_person("cn=eve,ou=abcd,dc=example,dc=com", "eve").code, refusal.code);
    EXPECT_EQ(bank_->remove(nullptr, "cn=ann,ou=abcd,dc=example,dc=com").code, refusal.code);
    EXPECT_EQ(bank_->rename(nullptr, "ou=down,ou=abcd,dc=example,dc=com", "ou=up", true, std::nullopt).code,
              refusal.code);
    EXPECT_EQ(bank_->access().entry_count(), before);
    EXPECT_EQ(values_of("cn=ann,ou=abcd,dc=example,dc=com", "cn"), "ann");
    // The refused rename leaves ou=down and its child cn=al under their old names, hence two.
    EXPECT_EQ(search("ou=down,ou=abcd,dc=example,dc=com", kScopeSubtree).size(), 2u);
    EXPECT_EQ(listener->heard.size(), 3u);  // three offers, nothing finished
  }
}

// Parks the offer of a rename of `park_dn` (which holds the tree lock
// exclusively) until released, and notes when an add committed.
class ParkingListener : public ChangeListener {
 public:
  std::string park_dn;
  std::promise<void> parked;
  std::shared_future<void> release;
  std::atomic<int>* clock = nullptr;
  std::atomic<int> add_committed_at{0};

  StoreResult offer(const ChangeEvent& change) override {
    if (change.kind == ChangeKind::Rename && change.old_dn == park_dn) {
      parked.set_value();
      release.wait();
    }
    return {};
  }
  void finish(const ChangeEvent& change, bool committed) override {
    if (committed && change.kind == ChangeKind::Add) add_committed_at = ++*clock;
  }
};

// A change already on its way when the store is made read-only either ends
// before set_read_only returns or is refused with 51: a backup copying the
// files after the call never races a change. The add below is queued for
// the tree lock behind a parked rename when the flag is set.
TEST_P(DataAccessModes, ReadOnlyLeavesNoChangeRunningOnceSet) {
  using namespace std::chrono_literals;
  const std::string amy = "cn=amy,ou=cdab,dc=example,dc=com";
  std::atomic<int> clock{0};
  std::promise<void> go;
  auto listener = std::make_shared<ParkingListener>();
  listener->park_dn = amy;
  listener->release = go.get_future().share();
  listener->clock = &clock;
  bank_->access().journal().add_listener(listener);

  auto rename =
      std::async(std::launch::async, [&] { return bank_->rename(nullptr, amy, "cn=amelia", true, std::nullopt); });
  listener->parked.get_future().wait();
  auto add = std::async(std::launch::async, [&] { return add_person("cn=bea,ou=cdab,dc=example,dc=com", "bea"); });
  // The pauses only let the add and then the freeze reach the store before
  // the rename goes on; the verdict below holds for any order.
  std::this_thread::sleep_for(50ms);
  auto freeze = std::async(std::launch::async, [&] {
    bool set = bank_->set_read_only("Preforming DataBase Backup");
    return std::pair<bool, int>{set, ++clock};
  });
  std::this_thread::sleep_for(50ms);
  go.set_value();

  EXPECT_TRUE(rename.get().ok());
  const auto [set, frozen_at] = freeze.get();
  EXPECT_TRUE(set);
  const StoreResult added = add.get();
  if (added.ok()) {
    EXPECT_LT(listener->add_committed_at.load(), frozen_at) << "an add landed after the store was made read-only";
  } else {
    EXPECT_EQ(added.code, kResultBusy) << added.message;
  }
  EXPECT_EQ(add_person("cn=cy,ou=cdab,dc=example,dc=com", "cy").code, kResultBusy);
  EXPECT_FALSE(bank_->set_read_only("another")) << "a read-only store is not taken twice";
  EXPECT_NE(add_person("cn=cy,ou=cdab,dc=example,dc=com", "cy").message.find("Preforming DataBase Backup"),
            std::string::npos);
  bank_->clear_read_only();
  EXPECT_TRUE(add_person("cn=cy,ou=cdab,dc=example,dc=com", "cy").ok());
}

// With bin_verify_changes on, the record a change writes is checked with the
// full record rules: a record naming a field the schema does not know passes
// a walk of the record boundaries (and bin_add's own check before it is
// written) but must fail the check after it.
TEST_P(DataAccessModes, VerifiedAddChecksTheWrittenRecordWithTheRecordRules) {
  if (GetParam() == StoreMode::NoDisk) GTEST_SKIP() << "changes kept in memory only are not re-checked";
  const std::string bea = "cn=bea,ou=abcd,dc=example,dc=com";
  ASSERT_TRUE(add_person(bea, "bea").ok());
  Bin* bin = nullptr;
  std::string record;
  {
    DATA_SPEED speed(foundation::current_thread_identity());
    auto found = bank_->access().find(speed, bea);
    ASSERT_TRUE(found.has_value());
    bin = found->bin;
    std::size_t end = next_record_offset(bin->view(), bin->size, found->offset).value_or(found->offset);
    record = bin->image.substr(found->offset, end - found->offset);
  }
  // A copy of bea's record whose "sn" block names no field.
  record = with_unknown_field(record, "sn");
  ASSERT_FALSE(record.empty());
  ASSERT_TRUE(parse_record(record, record.size(), 0).has_value()) << "the boundaries stay whole";

  EXPECT_EQ(bin_add(*bin, record, bank_->access().bin_options()), 0);
  foundation::log_flush();
  EXPECT_NE(testing::read_all_bytes(work_ + "/test.log").find("failed its check"), std::string::npos);
}

TEST_P(DataAccessModes, BusyBinAnswers51InsteadOfMissing) {
  auto found = bank_->access().find(*std::make_unique<DATA_SPEED>(foundation::current_thread_identity()),
                                    "cn=ann,ou=abcd,dc=example,dc=com");
  ASSERT_TRUE(found.has_value());
  Bin* bin = found->bin;
  // The lookup result is dropped before the lock is taken, so that the test's own lookup does not
  // stand in the way. The bin pointer was copied out first.
  found.reset();
  ASSERT_TRUE(bin_lock(*bin));  // the data manager holds it
  StoreResult dup = add_person("cn=ann,ou=abcd,dc=example,dc=com", "ann");
  EXPECT_EQ(dup.code, kResultAlreadyExists);  // the DN index knows without the bin
  // Unlike the duplicate add, a remove needs the bin itself. It has to answer busy, because "no
  // such object" would tell the client that an existing entry is gone.
  StoreResult removed = bank_->remove(nullptr, "cn=ann,ou=abcd,dc=example,dc=com");
  EXPECT_EQ(removed.code, kResultBusy);
  SearchResult result;
  search("ou=abcd,dc=example,dc=com", kScopeOneLevel, nullptr, &result);
  EXPECT_EQ(result.code, kResultBusy);
  // A search that meets a busy bin hands back no partial list, which a caller could mistake for
  // the full set of children.
  EXPECT_TRUE(result.dns.empty());
  bin_unlock(*bin);
  // Once the bin is free, cn=ann and ou=sub are both found, so the refused remove left nothing
  // half done.
  EXPECT_EQ(search("ou=abcd,dc=example,dc=com", kScopeOneLevel).size(), 2u);
}

TEST_P(DataAccessModes, RenameMovesTheSubtreeParentsFirst) {
  std::vector<ChangeEvent> events;
  bank_->access().hooks().add_listener([&](const ChangeEvent& e) { events.push_back(e); });
  ASSERT_TRUE(add_unit("ou=new,dc=example,dc=com", "new").ok());
  // Changes the RDN and the parent in one call. The four entries of the subtree must all be found
  // below ou=new, and nothing may remain under the old DN.
  StoreResult moved =
      bank_->rename(nullptr, "ou=abcd,dc=example,dc=com", "ou=moved", true, std::string_view("ou=new,dc=example,dc=com"));
  ASSERT_TRUE(moved.ok()) << moved.message;
  EXPECT_TRUE(search("ou=abcd,dc=example,dc=com", kScopeSubtree).empty());
  EXPECT_EQ(sorted(search("ou=moved,ou=new,dc=example,dc=com", kScopeSubtree)),
            sorted({"ou=moved,ou=new,dc=example,dc=com", "cn=ann,ou=moved,ou=new,dc=example,dc=com",
                    "ou=sub,ou=moved,ou=new,dc=example,dc=com", "cn=al,ou=sub,ou=moved,ou=new,dc=example,dc=com"}));
  // deleteoldrdn drops the old value; the new one is always added.
  EXPECT_EQ(values_of("ou=moved,ou=new,dc=example,dc=com", "ou"), "moved");
  EXPECT_EQ(events.size(), 2u);  // the unit added, then one rename
  EXPECT_EQ(events.back().kind, ChangeKind::Rename);
  EXPECT_EQ(events.back().old_dn, "ou=abcd,dc=example,dc=com");

  // Without deleteoldrdn the old value stays beside the new one.
  ASSERT_TRUE(bank_->rename(nullptr, "cn=amy,ou=cdab,dc=example,dc=com", "cn=amelia", false, std::nullopt).ok());
  // The old value comes first and the new one after it, which this comparison also fixes.
  EXPECT_EQ(values_of("cn=amelia,ou=cdab,dc=example,dc=com", "cn"), "amy|amelia");
  EXPECT_FALSE(bank_->read_entry(nullptr, "cn=amy,ou=cdab,dc=example,dc=com").has_value());

  // Only the letter case changes: the entry is replaced, not duplicated.
  ASSERT_TRUE(bank_->rename(nullptr, "cn=amelia,ou=cdab,dc=example,dc=com", "cn=Amelia", true, std::nullopt).ok());
  // The old and new DN are equal when case is ignored, so the rename must not be refused because
  // its target exists. Exactly one entry may remain, spelled the new way.
  EXPECT_EQ(search("ou=cdab,dc=example,dc=com", kScopeOneLevel),
            std::vector<std::string>{"cn=Amelia,ou=cdab,dc=example,dc=com"});

  struct Case {
    const char* dn;
    const char* rdn;
    std::optional<std::string_view> superior;
    int code;
  };
  // In order: the entry to rename is missing, the new name is taken by the existing ou=new, the
  // new parent lies inside the subtree being moved, and the new parent is missing. The third would
  // make ou=new its own ancestor and cut the subtree off from the tree.
  const Case refused[] = {
      {"cn=zed,dc=example,dc=com", "cn=z", std::nullopt, kResultNoSuchObject},
      {"ou=cdab,dc=example,dc=com", "ou=new", std::nullopt, kResultAlreadyExists},
      {"ou=new,dc=example,dc=com", "ou=x", std::string_view("ou=moved,ou=new,dc=example,dc=com"), kResultUnwilling},
      {"ou=cdab,dc=example,dc=com", "ou=x", std::string_view("ou=gone,dc=example,dc=com"), kResultNoSuchObject},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(bank_->rename(nullptr, c.dn, c.rdn, true, c.superior).code, c.code) << c.dn;
  }
  // After the refusals ou=cdab still holds itself and cn=Amelia.
  EXPECT_EQ(search("ou=cdab,dc=example,dc=com", kScopeSubtree).size(), 2u);
}

TEST_P(DataAccessModes, CompareAndNoOracleOnHiddenFields) {
  // The setup gives no surname for ann, so this relies on the one add_person fills in by default.
  EXPECT_EQ(bank_->compare(nullptr, "cn=ann,ou=abcd,dc=example,dc=com", "sn", "doe").code, kResultCompareTrue);
  EXPECT_EQ(bank_->compare(nullptr, "cn=ann,ou=abcd,dc=example,dc=com", "sn", "roe").code, kResultCompareFalse);
  // An unknown field gets the same answer as a wrong value, so a caller cannot tell from a compare
  // whether the field exists. Only a missing entry is answered differently.
  EXPECT_EQ(bank_->compare(nullptr, "cn=ann,ou=abcd,dc=example,dc=com", "nosuchfield", "x").code,
            kResultCompareFalse);
  EXPECT_EQ(bank_->compare(nullptr, "cn=none,dc=example,dc=com", "sn", "x").code, kResultNoSuchObject);
}

}  // namespace
}  // namespace kestrune::store
