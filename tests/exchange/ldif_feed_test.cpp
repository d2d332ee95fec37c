// The feed's rules against an in-memory directory: replace rewrites in one
// modify, ignore skips, exists goes on, remove undoes everything in reverse
// (a replaced entry comes back as it was), and the report texts.
#include "exchange/ldif_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ldap/protocol/result_codes.h"
#include "store/dn.h"

namespace kestrune::exchange {
namespace {

// A directory of DN -> attributes that refuses what a store would.
class MemoryTarget : public ImportTarget {
 public:
  // Every request is recorded before it is judged, so `applied` also holds the refused ones.
  // Entries are looked up under store::dn_key, while `applied` keeps the DN as the feed sent it.
  ImportResult apply(const LdifChangeRecord& change) override {
    applied.push_back(change);
    std::string dn = store::dn_key(change.dn);
    switch (change.type) {
      case LdifChangeType::kAdd:
        if (entries.count(dn)) return {ldap::kLdapEntryAlreadyExists, "Entry already exists"};
        // An attribute named "bad" stands for a value the server refuses. It is looked for before
        // anything is stored, so a refused add leaves no entry behind.
        for (const LdifAttribute& attribute : change.attributes)
          if (attribute.name == "bad") return {ldap::kLdapInvalidAttributeSyntax, "bad value"};
        entries[dn] = change.attributes;
        return {};
      case LdifChangeType::kDelete:
        // Whether the entry still has children is not checked, so deleting a parent first would
        // succeed here. Tests that care about the order have to look at `applied`.
        return entries.erase(dn) ? ImportResult{} : ImportResult{ldap::kLdapNoSuchObject, "No such entry"};
      case LdifChangeType::kModify: {
        auto found = entries.find(dn);
        if (found == entries.end()) return {ldap::kLdapNoSuchObject, "No such entry"};
        // The changes are made on a copy and stored only after the last one, so a modify refused
        // halfway leaves the entry as it was.
        std::vector<LdifAttribute> next = found->second;
        for (const LdifModification& modification : change.modifications) {
          if (modification.name == "bad") return {ldap::kLdapInvalidAttributeSyntax, "bad value"};
          // Delete and replace both drop the whole attribute, whatever values a delete names; an
          // add keeps what is there. Names are compared exactly, case included.
          std::erase_if(next, [&](const LdifAttribute& a) {
            return modification.op != LdifModifyOp::kAdd && a.name == modification.name;
          });
          // New values go to the end as a separate element. Replacing cn with "A" in {cn: a, mail:
          // m} gives {mail: m, cn: A}, and a replace without values only removes.
          if (modification.op != LdifModifyOp::kDelete && !modification.values.empty())
            next.push_back(LdifAttribute{modification.name, modification.values});
        }
        found->second = next;
        return {};
      }
      case LdifChangeType::kModRdn: {
        auto found = entries.find(dn);
        if (found == entries.end()) return {ldap::kLdapNoSuchObject, "No such entry"};
        // Without a new superior the entry stays under its old parent: cn=b,dc=x with the new RDN
        // cn=c becomes cn=c,dc=x.
        std::string parent = change.new_superior ? *change.new_superior : std::string(store::dn_parent(change.dn));
        // Inserting into a std::map leaves `found` valid, so the entry can be copied to its new
        // key first and erased from the old one afterwards. The attributes move unchanged,
        // whatever deleteoldrdn says.
        entries[store::dn_key(change.new_rdn + "," + parent)] = found->second;
        entries.erase(found);
        return {};
      }
    }
    return {};
  }
  // Returns a copy, so what a caller read before a change still shows the old entry after apply()
  // has altered the map.
  std::optional<std::vector<LdifAttribute>> read(std::string_view dn) override {
    auto found = entries.find(store::dn_key(dn));
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::string, std::vector<LdifAttribute>> entries;
  // Requests in the order they arrived, over all runs against this target. Tests read the feed's
  // choice of operation and its order from here.
  std::vector<LdifChangeRecord> applied;
};

// What is left of one run once its feed is gone: the result of run_ldif, a copy of the report and
// the lines sent to the log file callback.
struct FeedRun {
  bool ok;
  FeedReport report;
  std::vector<std::string> log;
};

// Each call builds a new feed, so the target is the only thing that carries state from one run to
// the next. Tests use this to fill the directory with a first run and examine a second one.
FeedRun run(MemoryTarget& target, const std::string& ldif, FeedOptions options) {
  FeedRun out;
  FeedOutput output;
  output.log_file = [&out](const std::string& line) { out.log.push_back(line); };
  LdifFeed feed(target, options, output);
  std::istringstream input(ldif);
  out.ok = feed.run_ldif(input, "test.ldif", ldif.size());
  out.report = feed.report();
  return out;
}

// Matches the text anywhere in a line, so a test need not know what else the line carries.
bool logged(const FeedRun& run, const std::string& text) {
  for (const std::string& line : run.log)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The text ends after the last value without a blank line. Whatever is appended must therefore
// begin with "\n", or its dn: line would run on inside the record of cn=b.
const char* kTwo = "dn: cn=a,dc=x\ncn: a\n\ndn: cn=b,dc=x\ncn: b\n";

TEST(LdifFeedTest, AddsChangesAndReports) {
  MemoryTarget target;
  FeedRun first = run(target, std::string(kTwo) +
                              "\ndn: cn=a,dc=x\nchangetype: modify\nreplace: cn\ncn: A\n-\n"
                              "\ndn: cn=b,dc=x\nchangetype: modrdn\nnewrdn: cn=c\ndeleteoldrdn: 1\n"
                              "\ndn: cn=a,dc=x\nchangetype: delete\n",
                  {});
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.report.added, 2);
  // A rename counts as a modification: one modify of cn=a and one modrdn of cn=b make two.
  EXPECT_EQ(first.report.modified, 2);
  EXPECT_EQ(first.report.deleted, 1);
  // Two adds less one delete leave one entry, and it must be found under its renamed DN.
  EXPECT_EQ(target.entries.size(), 1u);
  EXPECT_TRUE(target.entries.count("cn=c,dc=x"));
  EXPECT_TRUE(logged(first, "LDIF Feed Setup: {test.ldif}"));
  EXPECT_TRUE(logged(first, "2 Records added"));
  EXPECT_TRUE(logged(first, "LDIF Feed Finished: {test.ldif}"));
}

TEST(LdifFeedTest, FailuresStopUnlessExistsAndIgnoreSkips) {
  MemoryTarget target;
  // Fills the directory, so that both records of kTwo are duplicates in the three runs that
  // follow.
  run(target, kTwo, {});
  FeedRun stopped = run(target, std::string(kTwo) + "\ndn: cn=d,dc=x\ncn: d\n", {});
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.report.failed, 1);  // the first failure stopped the run
  // The new record comes after the duplicates, so its absence shows that the run ended before
  // reaching it.
  EXPECT_FALSE(target.entries.count("cn=d,dc=x"));
  EXPECT_TRUE(logged(stopped, "Failed to Add record 'cn=a,dc=x' : Entry already exists (error=68)"));

  // With `exists` the duplicates still count as failures, two of them here, but the run goes on to
  // the new record.
  FeedOptions exists;
  exists.exists = true;
  FeedRun going = run(target, std::string(kTwo) + "\ndn: cn=d,dc=x\ncn: d\n", exists);
  EXPECT_EQ(going.report.failed, 2);
  EXPECT_TRUE(target.entries.count("cn=d,dc=x"));

  // With `ignore` the duplicates are skipped instead of failed, so the run as a whole succeeds.
  // The new record is cn=e because the run before has already added cn=d.
  FeedOptions ignore;
  ignore.ignore = true;
  FeedRun skipped = run(target, std::string(kTwo) + "\ndn: cn=e,dc=x\ncn: e\n", ignore);
  EXPECT_TRUE(skipped.ok);
  EXPECT_EQ(skipped.report.skipped_dns.size(), 2u);
  EXPECT_TRUE(logged(skipped, "DN already exists 'cn=a,dc=x' - Skip"));
  EXPECT_TRUE(target.entries.count("cn=e,dc=x"));
}

TEST(LdifFeedTest, ProgressReachesTheWatcherAndTheBarLines) {
  MemoryTarget target;
  // Puts cn=a in place, so the three records below meet three outcomes: cn=a exists, cn=b is added
  // and cn=d is refused for its "bad" attribute.
  run(target, "dn: cn=a,dc=x\ncn: a\n", {});
  const std::string ldif = std::string(kTwo) + "\ndn: cn=d,dc=x\ncn: d\nbad: x\n";
  FeedOutput output;
  // The progress object is held by a shared pointer, so the test can still read through `output`
  // what the feed wrote into it.
  output.watch = std::make_shared<ImportProgress>();
  std::vector<std::string> bars;
  output.progress_lines = [&bars](const std::string& bar) { bars.push_back(bar); };
  FeedOptions ignore;
  // `ignore` covers refused values as well as duplicates, which is why two records are skipped and
  // none fails.
  ignore.ignore = true;
  LdifFeed feed(target, ignore, output);
  std::istringstream input(ldif);
  feed.run_ldif(input, "test.ldif", ldif.size());
  // The watcher holds the run's counts: one added, one existing skipped,
  // one refused skipped, every record handled and the whole file read.
  ImportSnapshot seen = output.watch->snapshot();
  EXPECT_TRUE(seen.finished);
  EXPECT_EQ(seen.records, 3);
  EXPECT_EQ(seen.added, 1);
  EXPECT_EQ(seen.skipped, 2);
  EXPECT_EQ(seen.failed, 0);
  EXPECT_EQ(seen.percent(), 100);
  // The first line goes out at once and the last one at the end, finished.
  ASSERT_GE(bars.size(), 2u);
  // rfind with position 0 can match only at the start, so this compares the beginning of the line:
  // a full bar and 100%.
  EXPECT_EQ(bars.back().rfind("[" + std::string(kProgressBarWidth, '*') + "] 100%", 0), 0u) << bars.back();
  EXPECT_NE(bars.back().find("entries/s     0s left"), std::string::npos) << bars.back();
}

TEST(LdifFeedTest, ReplaceRewritesInOneModifyAndKeepsTheOldEntryWhenRefused) {
  MemoryTarget target;
  run(target, "dn: cn=a,dc=x\ncn: a\nmail: old@x\n", {});
  FeedOptions replace;
  replace.replace = true;
  FeedRun replaced = run(target, "dn: cn=a,dc=x\ncn: a\nsn: new\n", replace);
  EXPECT_TRUE(replaced.ok);
  EXPECT_EQ(target.applied.back().type, LdifChangeType::kModify);  // never a delete first
  auto entry = *target.read("cn=a,dc=x");
  // The entry holds what the new record says and nothing more: mail was not in it and is gone.
  ASSERT_EQ(entry.size(), 2u);
  EXPECT_EQ(entry[0].name, "cn");
  EXPECT_EQ(entry[1].name, "sn");
  // The log speaks of a removal although the target received a single modify.
  EXPECT_TRUE(logged(replaced, "Removed 'cn=a,dc=x' (To be replaced)"));

  // The target refuses the "bad" attribute, and since the rewrite is one modify, the sn from the
  // previous replacement is still there.
  FeedRun refused = run(target, "dn: cn=a,dc=x\ncn: a\nbad: value\n", replace);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ((*target.read("cn=a,dc=x"))[1].name, "sn");
}

TEST(LdifFeedTest, RemoveUndoesTheWholeRunInReverse) {
  MemoryTarget target;
  // One entry for the run to replace and one for it to delete, so that the undo has more to
  // restore than its own adds.
  run(target, "dn: cn=keep,dc=x\ncn: keep\nmail: k@x\n\ndn: cn=gone,dc=x\ncn: gone\n", {});
  FeedOptions remove;
  remove.remove = true;
  remove.replace = true;
  remove.exists = true;
  FeedRun undone = run(target,
                   "dn: ou=new,dc=x\nou: new\n\ndn: cn=child,ou=new,dc=x\ncn: child\n"
                   "\ndn: cn=keep,dc=x\ncn: keep\nsn: replaced\n"
                   "\ndn: cn=gone,dc=x\nchangetype: delete\n"
                   "\ndn: cn=broken,dc=x\nbad: value\n",
                   remove);
  EXPECT_FALSE(undone.ok);
  // Only the two new entries, ou=new and its child, are counted; the replaced and the deleted
  // entry are restored without being part of this number.
  EXPECT_TRUE(logged(undone, "Error detected removing 2 successfully added entries"));
  // As before the run: the added ones gone (child first), the replaced one
  // and the deleted one back as they were.
  EXPECT_EQ(target.entries.size(), 2u);
  auto keep = *target.read("cn=keep,dc=x");
  ASSERT_EQ(keep.size(), 2u);
  // The entry is back to cn and mail in the old order, with the sn of the replacement gone.
  EXPECT_EQ(keep[1].name, "mail");
  EXPECT_TRUE(target.read("cn=gone,dc=x").has_value());
  std::vector<std::string> removed;
  // The delete of cn=gone came from the input itself. Leaving it out keeps just the deletes sent
  // by the undo, which must take the child before its parent.
  for (const LdifChangeRecord& change : target.applied)
    if (change.type == LdifChangeType::kDelete && change.dn != "cn=gone,dc=x") removed.push_back(change.dn);
  EXPECT_EQ(removed, (std::vector<std::string>{"cn=child,ou=new,dc=x", "ou=new,dc=x"}));
}

TEST(LdifFeedTest, AMalformedRecordIsAFailureWithItsLine) {
  MemoryTarget target;
  FeedOptions exists;
  exists.exists = true;
  FeedRun read = run(target, "dn: cn=a,dc=x\nphoto:< file:///etc/passwd\n\ndn: cn=b,dc=x\ncn: b\n", exists);
  EXPECT_EQ(read.report.failed, 1);
  ASSERT_EQ(read.report.errors.size(), 1u);
  // The line given is that of the value that could not be read, not the dn: line that begins the
  // record.
  EXPECT_EQ(read.report.errors[0].rfind("line 2:", 0), 0u);
  EXPECT_TRUE(target.entries.count("cn=b,dc=x"));
}

// One shared directory behind several worker targets: an add needs its
// parent (below "dc=x"), and every request dawdles outside the lock so that
// records the feed wrongly lets run together do overtake each other.
struct SharedDirectory {
  // MemoryTarget has no locking of its own, so workers must hold this for every call into the
  // directory.
  std::mutex guard;
  MemoryTarget directory;
};

class WorkerTarget : public ImportTarget {
 public:
  // Keeps a reference, so the shared directory must outlive every target built on it.
  explicit WorkerTarget(SharedDirectory& shared) : shared_(shared) {}
  ImportResult apply(const LdifChangeRecord& change) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> hold(shared_.guard);
    std::string parent = store::dn_key(store::dn_parent(change.dn));
    // The root dc=x is never stored and is therefore exempt. An add of cn=p0,ou=u0,dc=x that
    // arrives before ou=u0,dc=x is refused, which would turn a wrong order into a different
    // failure count.
    if (change.type == LdifChangeType::kAdd && parent != "dc=x" && !shared_.directory.entries.count(parent))
      return {ldap::kLdapNoSuchObject, "No parent"};
    return shared_.directory.apply(change);
  }
  std::optional<std::vector<LdifAttribute>> read(std::string_view dn) override {
    // The copy is made while the lock is held, so no other worker can change the entry halfway
    // through.
    std::lock_guard<std::mutex> hold(shared_.guard);
    return shared_.directory.read(dn);
  }

 private:
  SharedDirectory& shared_;
};

// The feed gets one target of its own and a factory for the workers' targets, all on the same
// directory. With one worker this gives the reference run that the parallel one is compared with.
FeedRun run_with_workers(SharedDirectory& shared, const std::string& ldif, FeedOptions options, int workers) {
  FeedRun out;
  FeedOutput output;
  output.log_file = [&out](const std::string& line) { out.log.push_back(line); };
  WorkerTarget main_target(shared);
  LdifFeed feed(main_target, options, output);
  feed.set_workers(workers, [&shared] { return std::make_unique<WorkerTarget>(shared); });
  std::istringstream input(ldif);
  out.ok = feed.run_ldif(input, "test.ldif", ldif.size());
  out.report = feed.report();
  return out;
}

TEST(LdifFeedTest, WorkersGiveTheRunOfOneRecordAtATime) {
  // Units with their people (children right after their parent), a person
  // changed and renamed right after being added, a unit emptied and
  // deleted, a duplicate, a failing record and an unreadable one.
  std::string ldif;
  for (int unit = 0; unit < 6; ++unit) {
    ldif += "dn: ou=u" + std::to_string(unit) + ",dc=x\nou: u" + std::to_string(unit) + "\n\n";
    for (int person = 0; person < 15; ++person) {
      std::string dn = "cn=p" + std::to_string(person) + ",ou=u" + std::to_string(unit) + ",dc=x";
      ldif += "dn: " + dn + "\ncn: p" + std::to_string(person) + "\n\n";
      // This modify directly follows the add of the same DN, so the two must not be handed out to
      // run side by side.
      if (person == 3) ldif += "dn: " + dn + "\nchangetype: modify\nreplace: cn\ncn: changed\n-\n\n";
    }
  }
  ldif += "dn: cn=p1,ou=u0,dc=x\nchangetype: modrdn\nnewrdn: cn=renamed\ndeleteoldrdn: 1\n\n";
  // The parent exists only once the rename before it is done, though its new DN appears nowhere in
  // the input as an added record.
  ldif += "dn: cn=under,cn=renamed,ou=u0,dc=x\ncn: under\n\n";
  for (int person = 0; person < 15; ++person)
    ldif += "dn: cn=p" + std::to_string(person) + ",ou=u5,dc=x\nchangetype: delete\n\n";
  ldif += "dn: ou=u5,dc=x\nchangetype: delete\n\n";
  ldif += "dn: ou=u1,dc=x\nou: again\n\ndn: cn=bad,ou=u2,dc=x\nbad: value\n\n";
  ldif += "dn: cn=url,ou=u2,dc=x\nphoto:< file:///etc/passwd\n\ndn: cn=last,ou=u2,dc=x\ncn: last\n";

  for (bool replace : {false, true}) {
    FeedOptions options;
    // The input contains records that fail, and without `exists` the first of them would end the
    // run.
    options.exists = true;
    options.replace = replace;
    SharedDirectory alone;
    FeedRun one = run_with_workers(alone, ldif, options, 1);
    SharedDirectory together;
    FeedRun four = run_with_workers(together, ldif, options, 4);
    // Three records can fail: the second ou=u1, the "bad" value and the value given by URL. In
    // replace mode the first of these succeeds as a rewrite, leaving two.
    EXPECT_EQ(one.report.failed, replace ? 2 : 3) << replace;  // the duplicate is rewritten in replace mode
    EXPECT_EQ(four.report.added, one.report.added) << replace;
    EXPECT_EQ(four.report.modified, one.report.modified) << replace;
    EXPECT_EQ(four.report.deleted, one.report.deleted) << replace;
    EXPECT_EQ(four.report.failed, one.report.failed) << replace;
    EXPECT_EQ(four.report.failed_dns, one.report.failed_dns) << replace;
    EXPECT_EQ(four.report.errors, one.report.errors) << replace;
    // Compared line by line, so the log must follow the order of the input and not the order in
    // which workers finish.
    EXPECT_EQ(four.log, one.log) << replace;
    // Equal sizes together with the lookups below prove both directories hold the same DNs, with
    // none extra on either side.
    EXPECT_EQ(together.directory.entries.size(), alone.directory.entries.size()) << replace;
    for (const auto& [dn, attributes] : alone.directory.entries) {
      auto found = together.directory.entries.find(dn);
      ASSERT_NE(found, together.directory.entries.end()) << dn;
      ASSERT_EQ(found->second.size(), attributes.size()) << dn;
      for (std::size_t i = 0; i < attributes.size(); ++i) {
        EXPECT_EQ(found->second[i].name, attributes[i].name) << dn;
        EXPECT_EQ(found->second[i].values, attributes[i].values) << dn;
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::exchange
