// Delivered files: the accept check's verdicts, storing and passing on, and
// the apply pass's order, marks and retries.
#include "replication/incoming.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "foundation/file_utils.h"
#include "replication/journal.h"
#include "tests/support/test_folder.h"

namespace kestrune::replication {
namespace {

namespace fs = std::filesystem;

// Stands in for the store: runs the gate, the change and its recording as
// one step (as under the DN's write lock), records the admitted changes and
// answers with the codes queued for it. `around` runs where a local write of
// the DN could still come: just before the step and just after it.
struct FakeTarget : ApplyTarget {
  std::vector<std::string> seen;
  std::vector<int> answers;  // consumed front first; 0 when empty
  std::map<std::string, std::string> writer;  // DN -> who wrote what it holds
  std::function<void(const std::string& dn, bool before)> around;
  int next() {
    if (answers.empty()) return 0;
    int code = answers.front();
    answers.erase(answers.begin());
    return code;
  }
  int step(const std::string& origin, const std::string& what, const std::string& dn, const WriterGate& gate) {
    if (around) around(dn, true);
    int code = kSuperseded;
    if (!gate.admit || gate.admit()) {
      seen.push_back(what + " " + dn);
      code = next();
      if (code == 0) {
        writer[dn] = origin;
        if (gate.applied) gate.applied();
      }
    }
    if (around) around(dn, false);
    return code;
  }
  int add(const std::string& origin, const ChangeFile& file, const WriterGate& gate) override {
    return step(origin, "add", file.dn, gate);
  }
  int remove(const std::string& origin, const std::string& dn, const WriterGate& gate) override {
    return step(origin, "remove", dn, gate);
  }
};

struct IncomingFixture : ::testing::Test {
  fs::path folder = testing_support::fresh_test_folder("kestrune_incoming_");
  MirrorSettings settings;
  // Incoming works on this same object, as a raise made here changes its later verdicts. Declared
  // before incoming, so it is destroyed after it.
  std::unique_ptr<TagMarks> marks;
  std::unique_ptr<Incoming> incoming;
  JournalMillis when = 1700000000000LL;
  std::uint64_t sequence = 0;

  void SetUp() override {
    settings.tag = "here";
    settings.base_directory = (folder / "rep").string();
    settings.partners = {{"other", "*,o=x", "h", 1}, {"origin", "*", "h", 2}};
    settings.replicate_in = {"*,o=x"};
    fs::create_directories(folder / "rep" / "in");
    marks = std::make_unique<TagMarks>(settings.base_directory);
    incoming = std::make_unique<Incoming>(settings, *marks);
  }
  // The SEND name of the next file from `tag`.
  std::string next_name(const std::string& tag = "origin") {
    when += 5;
    return change_file_hour(when) + "/" + change_file_base_name(tag, when, ++sequence) + "-0";
  }
  foundation::Result send(const std::string& name, const std::string& bytes, const std::string& peer = "") {
    Acceptance accepted = incoming->accept(name, peer);
    if (accepted.verdict != Verdict::kAccepted) return {99, refusal_text(accepted)};
    return incoming->deliver(accepted, bytes);
  }
  int count(const fs::path& dir) {
    int n = 0;
    if (!fs::exists(dir)) return 0;
    for (const auto& item : fs::recursive_directory_iterator(dir)) n += item.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST_F(IncomingFixture, AcceptVerdicts) {
  std::string first = next_name();
  EXPECT_EQ(send(first, compose_remove("cn=a,o=x", 10)).message, "Added Data to server");
  EXPECT_EQ(incoming->accept(first).verdict, Verdict::kWaiting);   // delivered twice
  // The server's tag is "here", so its own tag is recognised without regard to case.
  EXPECT_EQ(incoming->accept(next_name("HERE")).verdict, Verdict::kOwnTag);
  // The mark goes 100 ms ahead and the next name only 5, so that file lies 95 ms below the mark
  // and counts as already handled.
  ASSERT_TRUE(marks->raise("origin", when + 100));
  EXPECT_EQ(incoming->accept(next_name()).verdict, Verdict::kTooOld);
  for (const char* bad : {"../../etc/passwd", "1/../x", "abc/1.1_o_mirror_000001", "1/1.1_in_mirror_000001",
                          "1/1.1_../o_mirror_000001", "1/1.1_o_mirror_000001/x", ""}) {
    Acceptance refused = incoming->accept(bad);
    EXPECT_EQ(refused.verdict, Verdict::kBadName) << bad;
  }
  // Every refusal is its own "-ERR" line, none the "*DATA" of a delivery.
  std::set<std::string> texts;
  for (Verdict verdict : {Verdict::kBadName, Verdict::kOwnTag, Verdict::kWaiting, Verdict::kTooOld}) {
    Acceptance a;
    a.verdict = verdict;
    std::string text = refusal_text(a);
    EXPECT_EQ(text.rfind("-ERR ", 0), 0u) << text;
    // The set keeps the first 20 characters of each text, so four members mean the refusals differ
    // early in the line and not just in a trailing detail.
    texts.insert(text.substr(0, 20));
  }
  EXPECT_EQ(texts.size(), 4u);
}

TEST_F(IncomingFixture, DeliveriesArePassedOnAndKeptOnlyWhenApplied) {
  // o=y matches neither replicate_in nor the glob of "other", and "origin" is the sender, so this
  // delivery succeeds without leaving a file anywhere.
  EXPECT_EQ(send(next_name(), compose_remove("cn=a,o=y", 10)).message, "Passed Data On");  // not in replicate_in
  EXPECT_EQ(send(next_name(), compose_blank()).message, "Added Blank to server");
  EXPECT_FALSE(send(next_name(), "no line end").ok());
  // "other" takes ,o=x and blanks; "origin" never gets its own files back.
  EXPECT_EQ(count(folder / "rep" / "other"), 1);
  EXPECT_EQ(count(folder / "rep" / "origin"), 0);
  // Of the three deliveries only the blank is here: the first was not for this server and the
  // malformed one was refused.
  EXPECT_EQ(count(folder / "rep" / "in" / "origin"), 1);
}

TEST_F(IncomingFixture, ApplyInOrderWaitingForASuccessor) {
  FakeTarget target;
  send(next_name(), compose_remove("cn=a,o=x", 10));
  // A file without a later one from the same origin is held back, so this pass must leave the
  // target uncalled.
  incoming->apply_pending(target);
  EXPECT_TRUE(target.seen.empty());  // the only file waits for a later one
  send(next_name(), compose_add("cn=a,o=x", "rec", {}));
  send(next_name(), compose_blank());
  ApplyReport report = incoming->apply_pending(target);
  EXPECT_EQ(target.seen, (std::vector<std::string>{"remove cn=a,o=x", "add cn=a,o=x"}));
  EXPECT_EQ(report.applied, 2);
  EXPECT_EQ(count(folder / "rep" / "in" / "origin"), 1);  // the blank waits
  // The mark stops one millisecond below the waiting blank. With files 5, 10 and 15 ms after the
  // start, it stands at 14: the two applied changes are covered, the blank is not.
  EXPECT_EQ(marks->mark("origin").value(), when - 1);
}

TEST_F(IncomingFixture, RetryableFailureKeepsTheChangeAndItsSuccessors) {
  FakeTarget target;
  send(next_name(), compose_remove("cn=a,o=x", 10));
  JournalMillis first = when;
  send(next_name(), compose_remove("cn=b,o=x", 10));
  JournalMillis second = when;
  send(next_name(), compose_remove("cn=c,o=x", 10));
  send(next_name(), compose_blank());
  bool first_pass = true;
  for (int code : {51, 32, 52}) {
    target.seen.clear();
    // In the first pass a succeeds and b gets the code. Afterwards a is gone and b is the first
    // change tried, so the code moves to the front.
    target.answers = first_pass ? std::vector<int>{0, code} : std::vector<int>{code};
    first_pass = false;
    ApplyReport report = incoming->apply_pending(target);
    EXPECT_EQ(report.retry, 1) << code;
    // b being the last call shows that c was not tried: a later change must not overtake one that
    // is to be retried.
    EXPECT_EQ(target.seen.back(), "remove cn=b,o=x") << code;
    // The failed change holds the mark below its own time, or a resend of it would be refused as
    // too old. With a at 5 ms and b at 10, the mark is 9, which still covers a.
    EXPECT_EQ(marks->mark("origin").value(), second - 1) << code;
    EXPECT_GE(marks->mark("origin").value(), first);
    EXPECT_EQ(count(folder / "rep" / "in" / "origin"), 3) << code;  // b, c and the blank stay
  }
  target.seen.clear();
  // The single answer goes to b. The queue is then empty, so c gets 0 and is applied, with the
  // blank as its successor.
  target.answers = {68};  // not retryable: counted and dropped
  ApplyReport report = incoming->apply_pending(target);
  EXPECT_EQ(report.failed, 1);
  EXPECT_EQ(target.seen, (std::vector<std::string>{"remove cn=b,o=x", "remove cn=c,o=x"}));
}

TEST_F(IncomingFixture, UnreadableFileIsRetriedNotDeleted) {
  FakeTarget target;
  std::string name = next_name();
  send(name, compose_remove("cn=a,o=x", 10));
  send(next_name(), compose_blank());
  send(next_name(), compose_blank());
  // The three files lie 15 ms apart at most, so the hour of the last is the hour of the first. The
  // name loses its hour part and gains the extension of the stored file.
  fs::path file = folder / "rep" / "in" / "origin" / change_file_hour(when) /
                  (name.substr(name.find('/') + 1) + ".dat");
  ASSERT_TRUE(fs::exists(file));
  // A link to nowhere in its place: listed like the file, unreadable.
  fs::path kept = folder / "kept";
  fs::rename(file, kept);
  fs::create_symlink(folder / "nowhere", file);
  ApplyReport report = incoming->apply_pending(target);
  // The two blanks behind it rule out waiting for a successor as the reason it was not applied.
  EXPECT_EQ(report.retry, 1);
  EXPECT_TRUE(fs::is_symlink(file));
  fs::remove(file);
  fs::rename(kept, file);
  report = incoming->apply_pending(target);
  // One call in all: the failed read never reached the target, and the restored file was applied
  // by the next pass.
  EXPECT_EQ(target.seen, (std::vector<std::string>{"remove cn=a,o=x"}));
}

TEST_F(IncomingFixture, PassedOnCopiesWaitInTheirOwnStreamAndAreNotPassedOnAgain) {
  // A file of "origin" that "other" passed on: its own stream and mark,
  // and no copy for anyone (copies never circle).
  const std::string relayed = next_name();
  EXPECT_EQ(send(relayed, compose_remove("cn=a,o=x", 10), "other").message, "Added Data to server");
  EXPECT_EQ(count(folder / "rep" / "in" / "origin.other"), 1);
  EXPECT_EQ(count(folder / "rep" / "other"), 0);
  // The same change straight from its origin is no duplicate of that
  // stream: it is accepted and passed on to "other".
  const std::string direct = relayed;
  EXPECT_EQ(incoming->accept(direct, "origin").verdict, Verdict::kAccepted);
  EXPECT_EQ(send(direct, compose_remove("cn=a,o=x", 10), "origin").message, "Added Data to server");
  EXPECT_EQ(count(folder / "rep" / "other"), 1);
  // A stream's mark does not refuse a change that took the other way.
  ASSERT_TRUE(marks->raise("origin", when + 1000));
  EXPECT_EQ(incoming->accept(next_name(), "other").verdict, Verdict::kAccepted);
  EXPECT_EQ(incoming->accept(next_name(), "origin").verdict, Verdict::kTooOld);
  EXPECT_EQ(stream_origin("origin.other").value(), "origin");
  for (const char* bad : {"", ".x", "a.", "a.b.c", "in.x", "a/b"}) EXPECT_FALSE(stream_origin(bad)) << bad;
}

TEST_F(IncomingFixture, FailedRelayCopyFailsTheDelivery) {
  // The other partner's folder cannot take the copy: the sender must keep
  // its file and send it again, so nothing is kept here either.
  fs::create_directories(folder / "rep");
  { std::FILE* blocker = std::fopen((folder / "rep" / "other").c_str(), "w"); std::fclose(blocker); }
  const std::string name = next_name();
  foundation::Result result = send(name, compose_remove("cn=a,o=x", 10), "origin");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.message.rfind("Failed to copy File", 0), 0u) << result.message;
  EXPECT_EQ(count(folder / "rep" / "in" / "origin"), 0);
  fs::remove(folder / "rep" / "other");
  EXPECT_EQ(incoming->accept(name, "origin").verdict, Verdict::kAccepted);  // the retry is welcome
  EXPECT_TRUE(send(name, compose_remove("cn=a,o=x", 10), "origin").ok());
}

TEST_F(IncomingFixture, LastWriterWinsAndOnlyChangesKeepTheDatabaseUnsettled) {
  WriteStamps stamps((folder / "stamps.log").string());
  std::string error;
  ASSERT_TRUE(stamps.load(error)) << error;
  Incoming ordered(settings, *marks, &stamps);
  auto deliver = [&](const std::string& name, const std::string& bytes) {
    Acceptance accepted = ordered.accept(name);
    ASSERT_EQ(accepted.verdict, Verdict::kAccepted);
    ASSERT_TRUE(ordered.deliver(accepted, bytes).ok());
  };
  FakeTarget target;
  const std::string first = next_name();
  const JournalMillis first_when = when;
  // A later change of cn=a was made here already.
  ASSERT_TRUE(stamps.record("CN=A, O=X", {first_when + 2, "here"}));
  deliver(first, compose_remove("cn=a,o=x", 10));
  deliver(next_name(), compose_remove("cn=b,o=x", 10));
  EXPECT_EQ(ordered.waiting_count(), 2);
  deliver(next_name(), compose_blank());
  ApplyReport report = ordered.apply_pending(target);
  EXPECT_EQ(target.seen, (std::vector<std::string>{"remove cn=b,o=x"}));
  EXPECT_EQ(report.superseded, 1);
  EXPECT_EQ(ordered.waiting_count(), 0);  // only a blank waits
  EXPECT_EQ(stamps.stamp_of("cn=b,o=x")->tag, "origin");
  EXPECT_EQ(stamps.stamp_of("cn=a,o=x")->tag, "here");
}

TEST_F(IncomingFixture, LocalWriteRightBeforeOrAfterTheApplyAgreesWithTheStamps) {
  // A local write of the DN takes its stamp (later than the DN's last
  // writer) and records it the way the journal listener does, at the last
  // moment before the received change's step or the first one after it.
  // Either way the local write is the DN's last writer, and what the DN holds
  // must be what its recorded stamp says, or the servers diverge.
  struct Case {
    const char* name;
    bool before;
    JournalMillis local_clock;  // relative to the received change's time
  };
  constexpr Case kCases[] = {
      {"a later local write just before the step", true, 1000},
      {"a local write just after the step, its clock behind", false, -1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder / "rep");
    fs::create_directories(folder / "rep" / "in");
    fs::remove(folder / "stamps.log");
    TagMarks fresh_marks(settings.base_directory);
    WriteStamps stamps((folder / "stamps.log").string());
    std::string error;
    ASSERT_TRUE(stamps.load(error)) << error;
    Incoming ordered(settings, fresh_marks, &stamps);
    const std::string name = next_name();
    const JournalMillis remote_when = when;
    for (const std::string& file : {name, next_name()}) {
      Acceptance accepted = ordered.accept(file);
      ASSERT_EQ(accepted.verdict, Verdict::kAccepted);
      ASSERT_TRUE(ordered.deliver(accepted, file == name ? compose_add("cn=a,o=x", "rec", {}) : compose_blank()).ok());
    }
    JournalClock clock((folder / ("clock_" + std::to_string(c.before))).string(),
                       [&] { return remote_when + c.local_clock; });
    clock.load();
    FakeTarget target;
    bool wrote = false;
    target.around = [&](const std::string& dn, bool before) {
      if (before != c.before || wrote) return;
      wrote = true;
      JournalMillis floor = stamps.stamp_of(dn) ? stamps.stamp_of(dn)->when : 0;
      auto stamp = clock.next(floor);
      ASSERT_TRUE(stamp);
      target.writer[dn] = "here";
      ASSERT_TRUE(stamps.record(dn, {stamp->when, "here"}));
    };
    ordered.apply_pending(target);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(target.writer["cn=a,o=x"], "here");
    ASSERT_TRUE(stamps.stamp_of("cn=a,o=x"));
    EXPECT_EQ(stamps.stamp_of("cn=a,o=x")->tag, "here");
  }
}

TEST_F(IncomingFixture, MarksPersistAndOnlyGrow) {
  ASSERT_TRUE(marks->raise("Origin", 5123));
  // Raising to a lower time succeeds and changes nothing, so a caller need not compare first.
  ASSERT_TRUE(marks->raise("origin", 10));
  // A second object on the same directory shows that the mark was written to disk and not merely
  // remembered.
  TagMarks reread(settings.base_directory);
  reread.load();
  EXPECT_EQ(reread.mark("ORIGIN").value(), 5123);
  std::string text;
  ASSERT_TRUE(foundation::read_file((folder / "rep" / "Origin.dat").string(), text));
  // The file keeps the spelling of the first raise although lookups ignore case. 5123 ms is stored
  // as seconds and milliseconds.
  EXPECT_EQ(text, "5.123");
}

}  // namespace
}  // namespace kestrune::replication
