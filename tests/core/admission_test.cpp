// Admission limits as scenarios: each is a rule set and a list of timed
// steps (admit, release, password check) with the outcome every step must
// have.
#include "core/admission.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/ini_store.h"

namespace kestrune::core {
namespace {

// Drives AdmissionTable through a clock the tests set by hand, so windows and blocks of minutes
// pass without waiting. The builders below make rules and step lists, and the table-driven test
// replays each scenario against a fresh table, so no counts leak from one to the next. The later
// tests cover what steps can't express: the counted flag, surplus releases, IPv6 addresses, the
// bucket arithmetic and rules read from a settings file.
enum class Op { kAdmit, kRelease, kPassFail, kPassOk };

// One action at an absolute time in seconds on the test clock, not a delay after the previous
// step.
struct Step {
  std::time_t at;
  Op op;
  std::string address;
  bool expected;  // admitted / allowed (ignored for release)
};

// The identifier is the one the steps use; it may differ from those in the rules, which is how the
// case without a matching rule is made. An empty `allow` means no allow list.
struct Scenario {
  std::string name;
  std::optional<std::string> allow;
  std::vector<AdmissionRule> rules;
  std::string identifier;
  std::vector<Step> steps;
};

// Sets the rate fields only and leaves the other limits at their defaults, so a scenario tests one
// kind of limit at a time. Window and block are in seconds.
AdmissionRule rate(std::string id, int count, int window, int block) {
  AdmissionRule rule;
  rule.identifier = std::move(id);
  rule.rate_count = count;
  rule.rate_window = window;
  rule.rate_block = block;
  return rule;
}

AdmissionRule max_conn(std::string id, int count) {
  AdmissionRule rule;
  rule.identifier = std::move(id);
  rule.max_connections = count;
  return rule;
}

AdmissionRule pass(std::string id, int count, int window, int block) {
  AdmissionRule rule;
  rule.identifier = std::move(id);
  rule.pass_count = count;
  rule.pass_window = window;
  rule.pass_block = block;
  return rule;
}

// The attempts are one second apart: admits(20, 3, a, true) gives steps at 20, 21 and 22.
std::vector<Step> admits(std::time_t from, int count, const std::string& address, bool expected) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) steps.push_back({from + i, Op::kAdmit, address, expected});
  return steps;
}

// Parts are appended as given and not sorted by time, so they must be listed in chronological
// order.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(AdmissionTable, Scenarios) {
  const std::string a = "10.1.2.3";
  const std::string b = "10.1.2.4";
  const std::vector<Scenario> scenarios = {
      {"rate 5 in 60, block 300: sixth refused, blocked five minutes, then admitted",
       std::nullopt,
       {rate("ldap1", 5, 60, 300)},
       "ldap1",
       join({admits(0, 5, a, true),
             {{10, Op::kAdmit, a, false}, {11, Op::kAdmit, a, false}, {200, Op::kAdmit, a, false}},
             {{309, Op::kAdmit, a, false}, {310, Op::kAdmit, a, true}},
             {{311, Op::kAdmit, b, true}}})},
      {"blocked address refused on every attempt, not only every tenth",
       std::nullopt,
       {rate("x", 1, 60, 100)},
       "x",
       join({admits(0, 1, a, true), admits(1, 25, a, false)})},
      {"rate only: any number of simultaneous connections over time",
       std::nullopt,
       {rate("x", 3, 10, 10)},
       "x",
       join({admits(0, 3, a, true), admits(20, 3, a, true), admits(40, 3, a, true)})},
      {"max connections 2: third refused until one closes",
       std::nullopt,
       {max_conn("x", 2)},
       "x",
       {{0, Op::kAdmit, a, true},
        {0, Op::kAdmit, a, true},
        {0, Op::kAdmit, a, false},
        {0, Op::kAdmit, b, true},
        {1, Op::kRelease, a, true},
        {2, Op::kAdmit, a, true},
        {2, Op::kAdmit, a, false}}},
      {"allow list exempts from every limit",
       std::string("10.1.*,!10.1.2.4"),
       {max_conn("x", 1), pass("x", 1, 60, 60)},
       "x",
       {{0, Op::kAdmit, a, true},
        {0, Op::kAdmit, a, true},
        {0, Op::kAdmit, a, true},
        {0, Op::kPassFail, a, true},
        {0, Op::kPassFail, a, true},
        {0, Op::kAdmit, b, true},
        {0, Op::kAdmit, b, false}}},
      {"no rule for the identifier admits",
       std::nullopt,
       {max_conn("other", 1)},
       "x",
       join({admits(0, 5, a, true)})},
      {"rules match identifiers without regard to case; empty identifier rule",
       std::nullopt,
       {max_conn("", 1)},
       "",
       {{0, Op::kAdmit, a, true}, {0, Op::kAdmit, a, false}}},
      {"password: successes never count, failures do, block then unblock",
       std::nullopt,
       {pass("x", 2, 60, 120)},
       "x",
       {{0, Op::kPassOk, a, true},
        {1, Op::kPassOk, a, true},
        {2, Op::kPassOk, a, true},
        {3, Op::kPassFail, a, true},
        {4, Op::kPassOk, a, true},
        {5, Op::kPassFail, a, true},
        {6, Op::kPassOk, a, false},
        {7, Op::kPassFail, a, false},
        {100, Op::kPassOk, a, false},
        {126, Op::kPassOk, a, true},
        {127, Op::kAdmit, a, true}}},
      {"password window passes: count starts again",
       std::nullopt,
       {pass("x", 2, 10, 10)},
       "x",
       {{0, Op::kPassFail, a, true},
        {1, Op::kPassFail, a, true},
        {20, Op::kPassFail, a, true},
        {21, Op::kPassFail, a, true},
        {22, Op::kPassFail, a, false}}},
  };
  for (const Scenario& scenario : scenarios) {
    std::time_t now = 0;
    // The clock captures `now` by reference, so setting it below moves the table's time.
    AdmissionTable table(scenario.allow, scenario.rules, [&now] { return now; });
    int index = 0;
    for (const Step& step : scenario.steps) {
      now = step.at;
      bool got = true;
      switch (step.op) {
        case Op::kAdmit:
          got = table.admit_connection(scenario.identifier, step.address).admitted;
          break;
        case Op::kRelease:
          table.release_connection(scenario.identifier, step.address);
          // A release has no outcome to compare, so the check after the switch is made to pass.
          got = step.expected;
          break;
        case Op::kPassFail:
          got = table.check_password(scenario.identifier, step.address, net::PasswordOutcome::kFailure);
          break;
        case Op::kPassOk:
          got = table.check_password(scenario.identifier, step.address, net::PasswordOutcome::kSuccess);
          break;
      }
      EXPECT_EQ(got, step.expected) << scenario.name << " step " << index << " at " << step.at;
      ++index;
    }
  }
}

TEST(AdmissionTable, UncountedConnectionsAreNeverUncounted) {
  std::time_t now = 0;
  AdmissionTable table(std::string("127.*"), {max_conn("x", 1)}, [&now] { return now; });
  auto exempt = table.admit_connection("x", "127.0.0.1");
  EXPECT_TRUE(exempt.admitted);
  // Exempt connections are admitted without being counted, so the caller can tell that there is
  // nothing to release.
  EXPECT_FALSE(exempt.counted);
  auto counted = table.admit_connection("x", "10.0.0.1");
  EXPECT_TRUE(counted.counted);
  auto refused = table.admit_connection("x", "10.0.0.1");
  EXPECT_FALSE(refused.admitted);
  // A refused connection holds no place either; releasing it would free the place of the one still
  // open.
  EXPECT_FALSE(refused.counted);
  table.release_connection("x", "10.0.0.1");
  table.release_connection("x", "10.0.0.1");  // an extra release never goes below zero
  EXPECT_TRUE(table.admit_connection("x", "10.0.0.1").admitted);
  // This shows that the count stopped at zero: at -1, the admit before would only have brought it
  // to 0 and this one would pass too.
  EXPECT_FALSE(table.admit_connection("x", "10.0.0.1").admitted);
}

TEST(AdmissionTable, IPv6ClientsHaveRecordsOfTheirOwn) {
  std::time_t now = 0;
  AdmissionTable table(std::nullopt, {max_conn("x", 1)}, [&now] { return now; });
  // The two addresses differ only in their last group, yet each gets its own allowance of one.
  EXPECT_TRUE(table.admit_connection("x", "2001:db8::1").admitted);
  EXPECT_TRUE(table.admit_connection("x", "2001:db8::2").admitted);
  EXPECT_FALSE(table.admit_connection("x", "2001:db8::1").admitted);
}

TEST(AdmissionTable, AddressBytesAndBuckets) {
  struct Case {
    std::string address;
    std::array<std::uint8_t, 5> bytes;
    int bucket;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", {10, 1, 2, 3, 0}, (10 + 10 * 1 + 100 * 2) % 1000},
      {"192.168.1.1", {192, 168, 1, 1, 0}, (192 + 1680 + 100) % 1000},
      {"300.1", {44, 1, 0, 0, 0}, (44 + 10) % 1000},
      {"1.2.3.4.5.6", {1, 2, 3, 4, 5}, (1 + 20 + 300) % 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdmissionTable::address_bytes(c.address), c.bytes) << c.address;
    EXPECT_EQ(AdmissionTable::bucket_of(c.address), c.bucket) << c.address;
  }
}

TEST(AdmissionTable, RulesFromSettings) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_pattern[] = "/tmp/kestrune-admission-XXXXXX";
  std::string dir = mkdtemp(dir_pattern);
  {
    // The inner scope closes the stream, so the text is on disk before load_file reads it.
    std::ofstream ini(dir + "/limits.ini");
    ini << "max_ip_connection ldap1 4\n"
           "max_ip_rate ldap1 5 60 300\n"
           "max_ip_rate web 10 30\n"
           "max_pass_guess LDAP1 3 600\n"
           "max_ip_connection ldap1 6\n"
           "allow_ip 127.0.0.1\n";
  }
  foundation::IniStore settings;
  ASSERT_TRUE(settings.load_table());
  ASSERT_TRUE(settings.load_file(dir, "limits.ini"));
  std::vector<AdmissionRule> rules = admission_rules_from(settings);
  // Four lines name ldap1, one of them in capitals, and they merge into a single rule; web makes
  // the second.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].identifier, "ldap1");
  // The later line wins: 6 replaces 4.
  EXPECT_EQ(rules[0].max_connections, 6);
  EXPECT_EQ(rules[0].rate_count, 5);
  EXPECT_EQ(rules[0].rate_window, 60);
  EXPECT_EQ(rules[0].rate_block, 300);
  EXPECT_EQ(rules[0].pass_count, 3);
  // The line gives only a count and one time, 600, so the block takes the length of the window;
  // the web rate does the same with 30.
  EXPECT_EQ(rules[0].pass_block, 600);
  EXPECT_EQ(rules[1].identifier, "web");
  EXPECT_EQ(rules[1].rate_block, 30);
  AdmissionTable table(settings);
  // The table built from settings also reads allow_ip, so this address is exempt although ldap1
  // has a connection limit.
  EXPECT_FALSE(table.admit_connection("ldap1", "127.0.0.1").counted);
  // The file goes first, as rmdir removes only empty directories.
  std::remove((dir + "/limits.ini").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kestrune::core
