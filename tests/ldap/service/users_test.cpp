// The users of "user.dat": loading and re-encoding, the rights lookup rules,
// the two bind credential checks with the password-guess limit, and records
// outliving a reload.
#include "ldap/service/users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "foundation/password_schemes.h"

namespace kestrune::ldap {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A work area of its own with a "user.dat" of the test's text.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-users-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work_area_ = pattern;
  }
  void TearDown() override { fs::remove_all(work_area_); }

  fs::path user_file() const { return work_area_ / "user.dat"; }

  void write_users(const std::string& text) {
    std::ofstream out(user_file(), std::ios::binary | std::ios::trunc);
    out << text;
  }

  bool load(const std::string& text) {
    write_users(text);
    return users_.load_users(work_area_.string());
  }

  UserRef login(std::string_view name, std::string_view password, UserRef* wildcard = nullptr) {
    return users_.check_user(name, password, connection_.get(), kAddress, wildcard);
  }

  // A connection of an "ldap" module whose password-guess limit records
  // what it was told.
  void limit_guesses() {
    auto module = std::make_shared<net::Module>();
    module->name = "ldap";
    module->admission = guesses_;
    connection_ = std::make_unique<net::Connection>();
    connection_->module_name = "ldap";
    connection_->module = module;
  }

  static constexpr std::string_view kAddress = "10.0.0.7";

  // Records what the limit was told and answers as set.
  struct GuessLog : net::AdmissionLimits {
    Admission admit_connection(std::string_view, std::string_view) override { return {}; }
    void release_connection(std::string_view, std::string_view) override {}
    bool check_password(std::string_view identifier, std::string_view address,
                        net::PasswordOutcome outcome) override {
      calls.push_back(std::string(identifier) + "/" + std::string(address) + "/" +
                      (outcome == net::PasswordOutcome::kSuccess ? "success" : "failure"));
      return admit;
    }
    std::vector<std::string> calls;
    bool admit = true;
  };

  fs::path work_area_;
  Users users_;
  std::shared_ptr<GuessLog> guesses_ = std::make_shared<GuessLog>();
  std::unique_ptr<net::Connection> connection_;  // null: no limit
};

// One file exercising every rule of the lookup; each case names a login and a
// DN and the rights that must come out.
constexpr const char* kRightsFile =
    "# users of the test directory\r\n"
    "::*:SEARCH\r\n"
    "alice:pw:*:SEARCH\r\n"
    "alice:pw:ou=admin,dc=x:ALL\r\n"
    "bob:pw2:dc=x:SEARCH,HIDDEN20\r\n"
    "carol:pw3:dc=x:ALL\r\n"
    "carol:pw3:OU=Restricted,dc=x:SEARCH\r\n"
    "dave:pw4:dc=x:SMALL\r\n"
    "erin:pw5:dc=x:\r\n"
    "*,dc=x:*:dc=x:,SEARCH,MODIFY\r\n";

TEST_F(UsersTest, RightsLookupRules) {
  ASSERT_TRUE(load(kRightsFile));
  struct Case {
    const char* name;
    const char* password;
    const char* dn;
    int rights;
  };
  const std::vector<Case> cases = {
      // Anonymous: the line with the empty name and password.
      {"", "", "cn=a,dc=x", kRightSearch},
      {"", "", "", kRightSearch},
      // The later line of a user is consulted first.
      {"alice", "pw", "cn=q,ou=admin,dc=x", kRightAll},
      {"alice", "pw", "ou=admin,dc=x", kRightAll},
      {"ALICE", "pw", "cn=q,ou=other,dc=x", kRightSearch},
      {"alice", "pw", "cn=q,xou=admin,dc=x", kRightSearch},
      // "dc=x" covers the subtree and nothing that merely ends in the text.
      {"bob", "pw2", "cn=a,dc=x", kRightSearch | (20 << kHiddenShift)},
      {"bob", "pw2", "dc=x", kRightSearch | (20 << kHiddenShift)},
      {"bob", "pw2", "cn=a,xdc=x", 0},
      {"bob", "pw2", "cn=a,dc=x,dc=y", 0},
      {"bob", "pw2", "", 0},
      // Spelling the DN differently cannot slip past the restrictive rule.
      {"carol", "pw3", "cn=a,ou=restricted,dc=x", kRightSearch},
      {"carol", "pw3", "cn=a,OU=RESTRICTED,DC=X", kRightSearch},
      {"carol", "pw3", "cn=a, ou=Restricted, dc=x", kRightSearch},
      {"carol", "pw3", "cn=a,ou=open,dc=x", kRightAll},
      // Keywords are whole tokens; an empty rights field grants nothing.
      {"dave", "pw4", "cn=a,dc=x", 0},
      {"erin", "pw5", "cn=a,dc=x", 0},
  };
  for (const Case& c : cases) {
    UserRef user = login(c.name, c.password);
    ASSERT_NE(user, nullptr) << c.name;
    EXPECT_EQ(rights(user, c.dn), c.rights) << c.name << " on " << c.dn;
  }
  EXPECT_EQ(rights(UserRef(), "cn=a,dc=x"), 0);
  EXPECT_EQ(hidden_level(rights(login("bob", "pw2"), "cn=a,dc=x")), 20);
}

// An entry bind's record joins the anonymous rights: operation bits united,
// the higher hidden level kept, whichever side's rule matches.
TEST_F(UsersTest, JoinedRightsNeverFallBelowAnonymous) {
  auto anonymous = std::make_shared<UserRecord>();
  anonymous->rules = {{"*ou=people,dc=x", kRightSearch | (3 << kHiddenShift)}, {"*", kRightExtended}};
  UserRecord bound;
  bound.rules = {{"cn=me,ou=people,dc=x", kRightModify | (1 << kHiddenShift)}};
  bound.joined = anonymous;
  struct Case {
    const char* dn;
    int rights;
  };
  const Case cases[] = {
      {"cn=me,ou=people,dc=x", kRightModify | kRightSearch | (3 << kHiddenShift)},
      {"cn=other,ou=people,dc=x", kRightSearch | (3 << kHiddenShift)},
      {"cn=g,ou=groups,dc=x", kRightExtended},
  };
  for (const Case& c : cases) EXPECT_EQ(rights(&bound, c.dn), c.rights) << c.dn;
  bound.joined = nullptr;
  EXPECT_EQ(rights(&bound, "cn=other,ou=people,dc=x"), 0);
}

TEST_F(UsersTest, RecordsGroupLinesOfOneNameAndPassword) {
  ASSERT_TRUE(load(kRightsFile));
  std::shared_ptr<const UserList> list = users_.snapshot();
  ASSERT_EQ(list->records.size(), 7u);  // anonymous, alice, bob, carol, dave, erin, wildcard
  UserRef alice = users_.find_user("Alice");
  ASSERT_NE(alice, nullptr);
  ASSERT_EQ(alice->rules.size(), 2u);
  EXPECT_EQ(alice->rules[0].pattern, "*ou=admin,dc=x");  // last line first, "*" put in front
  EXPECT_EQ(alice->rules[1].pattern, "*");
  EXPECT_EQ(alice->wildcard, 0);
  EXPECT_EQ(list->records.back().wildcard, 1);
  EXPECT_EQ(users_.path(), user_file().string());
}

TEST_F(UsersTest, UserCheckOutcomes) {
  ASSERT_TRUE(load(
      "alice:pw:*:SEARCH\n"
      "alice:other:*:ALL\n"  // same name, other password: never reached
      "md5:{md5}8fe4c11451281c094a6578e6ddbf5eed:*:SEARCH\n"
      "MD5UP:{MD5}8FE4C11451281C094A6578E6DDBF5EED:*:SEARCH\n"
      "sha:{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=:*:SEARCH\n"
      "nopass::*:ALL\n"
      "short:pw\n"
      "*,dc=x:*:dc=x:SEARCH,MODIFY\n"
      "cn=w*:pw:*:ALL\n"));
  struct Case {
    const char* name;
    const char* password;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"alice", "pw", true},
      {"alice", "other", false},  // the first record of a name decides
      {"alice", "PW", false},
      {"alice", "", false},
      {"md5", "pw", true},
      {"MD5UP", "pw", false},     // upper-case hexadecimal never matches
      {"sha", "pw", true},
      {"nopass", "", false},      // an empty password proves nothing
      {"nopass", "x", false},
      {"short", "pw", true},      // a line without rights still names a user
      {"cn=a,dc=x", "*", false},  // wildcard records never authenticate
      {"cn=w1", "pw", false},
      {"nobody", "pw", false},
      {"", "", false},            // no anonymous line: no anonymous rights
  };
  for (const Case& c : cases) {
    EXPECT_EQ(login(c.name, c.password) != nullptr, c.accepted) << c.name << "/" << c.password;
  }
  EXPECT_EQ(rights(login("short", "pw"), "cn=a"), 0);
}

TEST_F(UsersTest, WildcardUsersGiveRightsToEntryBinds) {
  ASSERT_TRUE(load(
      "*,dc=x:*:dc=x:,SEARCH,MODIFY\r\n"
      "*,dc=y:*:dc=y:,SEARCH\r\n"));
  UserRef wildcard;
  EXPECT_EQ(login("cn=e,dc=x", "secret", &wildcard), nullptr);
  ASSERT_NE(wildcard, nullptr);
  EXPECT_EQ(wildcard->name, "*,dc=x");
  EXPECT_EQ(rights(wildcard, "cn=e,dc=x"), kRightSearch | kRightModify);
  EXPECT_EQ(rights(wildcard, "cn=e,dc=y"), 0);

  struct Case {
    const char* dn;
    const char* wildcard;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"cn=e,dc=x", "*,dc=x"},
      {"CN=E, DC=X", "*,dc=x"},
      {"cn=e,ou=p,dc=y", "*,dc=y"},
      {"cn=e,xdc=x", nullptr},
      {"dc=x", nullptr},
      {"cn=e,dc=z", nullptr},
  };
  for (const Case& c : cases) {
    UserRef found = users_.find_wildcard_user(c.dn);
    if (c.wildcard == nullptr) {
      EXPECT_EQ(found, nullptr) << c.dn;
    } else {
      ASSERT_NE(found, nullptr) << c.dn;
      EXPECT_EQ(found->name, c.wildcard) << c.dn;
    }
  }
}

TEST_F(UsersTest, AdministratorFromSettings) {
  ASSERT_TRUE(load(
      "alice:pw:ou=people,dc=x:SEARCH\n"
      "bob:pw2:dc=x:SEARCH,ADMIN\n"));
  users_.add_administrator("ALICE", "pw");   // accepted: alice becomes admin
  users_.add_administrator("root", "rootpw"); // unknown: appended
  users_.add_administrator("bob", "wrong");   // refused: a second, unreachable bob

  UserRef alice = login("alice", "pw");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(is_admin(alice));
  EXPECT_EQ(rights(alice, "cn=a,ou=people,dc=x"), kRightSearch);  // own lines first
  EXPECT_EQ(rights(alice, "cn=a,dc=elsewhere"), kRightsAdministrator);

  UserRef root = login("root", "rootpw");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(is_admin(root));
  EXPECT_EQ(rights(root, ""), 0xFF0FF);
  EXPECT_EQ(hidden_level(rights(root, "cn=a")), 255);
  EXPECT_NE(root->password, "rootpw");  // the setting's clear text is not kept
  EXPECT_EQ(login("root", "wrong"), nullptr);

  UserRef bob = login("bob", "pw2");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(is_admin(bob));  // from the ADMIN keyword
  EXPECT_EQ(rights(bob, "cn=a,dc=q"), 0);
  EXPECT_EQ(login("bob", "wrong"), nullptr);
  EXPECT_FALSE(is_admin(UserRef()));
  EXPECT_EQ(users_.snapshot()->records.size(), 4u);
}

TEST_F(UsersTest, ReloadKeepsTheAdministratorFromTheSettings) {
  ASSERT_TRUE(load("alice:pw:*:SEARCH\n"));
  users_.add_administrator("root", "rootpw");
  const std::string stored = users_.find_user("root")->password;
  // A user added to the file counts after the reload; the administrator
  // keeps its stored form, so a login token made over it stays valid.
  write_users(read_text(user_file()) + "carl:cpw:*:SEARCH\n");
  ASSERT_TRUE(users_.reload_users(work_area_.string(), "root", "rootpw"));
  UserRef root = login("root", "rootpw");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(is_admin(root));
  EXPECT_EQ(root->password, stored);
  EXPECT_NE(login("carl", "cpw"), nullptr);
  // An administrator with a line of its own in the file is that line's record.
  write_users("root:rootpw:ou=x:SEARCH\n");
  ASSERT_TRUE(users_.reload_users(work_area_.string(), "root", "rootpw"));
  EXPECT_EQ(users_.snapshot()->records.size(), 1u);
  EXPECT_TRUE(is_admin(login("root", "rootpw")));
  EXPECT_EQ(rights(login("root", "rootpw"), "cn=a"), kRightsAdministrator);
}

TEST_F(UsersTest, ReencodingReplacesClearPasswordsOnly) {
  const std::string original =
      "# comment: keep me:as:is\r\n"
      "\r\n"
      "alice:clear1:dc=x:,SEARCH\r\n"
      "alice:clear1:ou=admin,dc=x:,ADMIN,SEARCH,MODIFY\r\n"
      "bob:{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=:dc=x:,SEARCH\n"
      "*,dc=x:*:dc=x:,SEARCH\n"
      "guest:*:dc=x:,SEARCH\n"
      "::*:SEARCH\n"
      "carol:pw\n"
      "nocolon\n"
      "last:clear2:dc=x:ALL";
  ASSERT_TRUE(load(original));
  const std::string rewritten = read_text(user_file());
  const std::vector<std::string> before = lines_of(original);
  const std::vector<std::string> after = lines_of(rewritten);
  ASSERT_EQ(after.size(), before.size());
  // Untouched: comments, empty lines, tagged and wildcard passwords, lines without one.
  for (size_t i : {0u, 1u, 4u, 5u, 6u, 7u, 9u}) EXPECT_EQ(after[i], before[i]) << i;

  struct Case {
    size_t line;
    const char* name;
    const char* rest;  // the text after the password, line end included
  };
  const std::vector<Case> encoded = {
      {2, "alice", ":dc=x:,SEARCH\r"},
      {3, "alice", ":ou=admin,dc=x:,ADMIN,SEARCH,MODIFY\r"},
      {8, "carol", ""},
      {10, "last", ":dc=x:ALL"},
  };
  for (const Case& c : encoded) {
    const std::string& line = after[c.line];
    const std::string prefix = std::string(c.name) + ":{ssha}";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    EXPECT_EQ(line.substr(prefix.size() + foundation::kSshaFormLength), c.rest) << line;
  }
  // One user written on two lines with one password stays one record.
  EXPECT_EQ(after[2].substr(0, after[2].find(":dc=x")), after[3].substr(0, after[3].find(":ou=admin")));
  EXPECT_EQ(rewritten.find("clear1"), std::string::npos);
  EXPECT_EQ(rewritten.find("clear2"), std::string::npos);

  // Logging in with the clear passwords still works, with the rights of both lines.
  UserRef alice = login("alice", "clear1");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(is_admin(alice));
  EXPECT_EQ(rights(alice, "cn=a,ou=admin,dc=x"), kRightSearch | kRightModify);
  EXPECT_EQ(rights(alice, "cn=a,dc=x"), kRightSearch);
  EXPECT_NE(login("carol", "pw"), nullptr);
  EXPECT_NE(login("last", "clear2"), nullptr);
  EXPECT_NE(login("bob", "pw"), nullptr);
  EXPECT_EQ(users_.find_user("guest")->wildcard, 1);

  // The next load finds nothing to encode and leaves the file as it is.
  ASSERT_TRUE(users_.load_users(work_area_.string()));
  EXPECT_EQ(read_text(user_file()), rewritten);
  EXPECT_NE(login("alice", "clear1"), nullptr);
}

TEST_F(UsersTest, ClearPasswordJoinsAnEncodedLineOfTheSameUser) {
  ASSERT_TRUE(load("alice:clear1:dc=x:SEARCH\n"));  // now encoded
  std::string file = read_text(user_file());
  file += "alice:clear1:ou=admin,dc=x:ALL\n";        // as the web pages append it
  ASSERT_TRUE(load(file));
  ASSERT_EQ(users_.snapshot()->records.size(), 1u);
  EXPECT_EQ(rights(login("alice", "clear1"), "cn=a,ou=admin,dc=x"), kRightAll);
}

TEST_F(UsersTest, MissingFileOrPathLeavesNoUsers) {
  EXPECT_FALSE(users_.load_users(work_area_.string()));
  EXPECT_TRUE(users_.snapshot()->records.empty());
  EXPECT_EQ(login("", ""), nullptr);
  EXPECT_FALSE(fs::exists(work_area_ / "user.dat.tmp"));

  ASSERT_TRUE(load("alice:pw:*:ALL\n"));
  EXPECT_FALSE(users_.load_users(""));
  EXPECT_EQ(login("alice", "pw"), nullptr);
}

TEST_F(UsersTest, RecordsHeldAcrossReloadStayValid) {
  ASSERT_TRUE(load("alice:pw:dc=x:ALL\n::*:SEARCH\n"));
  UserRef held = login("alice", "pw");
  UserRef anonymous = login("", "");
  ASSERT_NE(held, nullptr);
  ASSERT_NE(anonymous, nullptr);

  ASSERT_TRUE(load("bob:pw:dc=x:SEARCH\n"));
  users_.free_users();
  ASSERT_TRUE(load("carol:pw:dc=y:SEARCH\n"));
  // The old records still read as they did.
  EXPECT_EQ(held->name, "alice");
  EXPECT_EQ(rights(held, "cn=a,dc=x"), kRightAll);
  EXPECT_EQ(rights(anonymous, "cn=a,dc=x"), kRightSearch);
  // New checks see only the new list.
  EXPECT_EQ(login("alice", "pw"), nullptr);
  EXPECT_EQ(login("bob", "pw"), nullptr);
  EXPECT_NE(login("carol", "pw"), nullptr);
}

TEST_F(UsersTest, ChecksDuringReloadsSeeOneWholeList) {
  const std::string first = "alice:pw:dc=x:ALL\n::*:SEARCH\n";
  const std::string second = "::*:SEARCH\nalice:pw:dc=x:SEARCH\nalice:pw:ou=a,dc=x:ALL\n";
  ASSERT_TRUE(load(first));
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        UserRef alice = login("alice", "pw");
        int granted = rights(alice, "cn=b,dc=x");
        if (alice == nullptr || (granted != kRightAll && granted != kRightSearch)) ++bad;
        if (rights(login("", ""), "cn=b,dc=x") != kRightSearch) ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(load(i % 2 == 0 ? second : first));
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// The store's side of entry-password binds.
class FakeEntries : public EntryPasswordSource {
 public:
  bool entry_attribute_values(std::string_view dn, std::string_view attribute,
                              std::vector<std::string>& values) override {
    asked_attribute = std::string(attribute);
    auto found = entries.find(std::string(dn));
    if (found == entries.end()) return false;
    values = found->second;
    return true;
  }
  bool entry_exists(std::string_view dn) override { return entries.count(std::string(dn)) != 0; }

  std::map<std::string, std::vector<std::string>> entries;
  std::string asked_attribute;
};

TEST_F(UsersTest, EntryPasswordCheck) {
  ASSERT_TRUE(load("alice:pw:*:ALL\n"));
  FakeEntries entries;
  entries.entries["cn=e,dc=x"] = {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", "second"};
  entries.entries["cn=clear,dc=x"] = {"plain"};
  entries.entries["cn=none,dc=x"] = {};
  entries.entries["cn=empty,dc=x"] = {""};
  limit_guesses();
  GuessLog& guesses = *guesses_;

  // Without the setting nothing is checked and nothing reported.
  EXPECT_FALSE(users_.check_entry_password("cn=e,dc=x", "pw", connection_.get(), kAddress));
  EXPECT_TRUE(guesses.calls.empty());

  users_.set_entry_password_attribute(&entries, "userPassword");
  struct Case {
    const char* dn;
    const char* password;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"cn=e,dc=x", "pw", true},
      {"cn=e,dc=x", "second", true},  // any value may match
      {"cn=e,dc=x", "wrong", false},
      {"cn=clear,dc=x", "plain", true},
      {"cn=clear,dc=x", "Plain", false},
      {"cn=none,dc=x", "pw", false},
      {"cn=missing,dc=x", "pw", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(users_.check_entry_password(c.dn, c.password, connection_.get(), kAddress), c.accepted) << c.dn << "/" << c.password;
  }
  EXPECT_EQ(entries.asked_attribute, "userPassword");
  EXPECT_EQ(guesses.calls.size(), cases.size());
  EXPECT_EQ(guesses.calls.front(), "ldap/10.0.0.7/success");
  EXPECT_EQ(guesses.calls[2], "ldap/10.0.0.7/failure");

  // An empty password is an unauthenticated bind, even against an empty value.
  EXPECT_FALSE(users_.check_entry_password("cn=empty,dc=x", "", connection_.get(), kAddress));

  // A blocked address is refused even with the right password.
  guesses.admit = false;
  EXPECT_FALSE(users_.check_entry_password("cn=e,dc=x", "pw", connection_.get(), kAddress));

  EXPECT_TRUE(users_.user_exists("ALICE"));
  EXPECT_TRUE(users_.user_exists("cn=clear,dc=x"));
  EXPECT_FALSE(users_.user_exists("cn=missing,dc=x"));
  users_.set_entry_password_attribute(nullptr, "");
  EXPECT_FALSE(users_.user_exists("cn=clear,dc=x"));
}

// A bind tries "user.dat" and then the entry's password: whatever path it
// takes, the guess limit hears exactly one outcome, and a bind either check
// accepts is never a failure.
TEST_F(UsersTest, BindReportsOneOutcomePerAttempt) {
  ASSERT_TRUE(load("cn=adm,dc=x:admpw:*:ALL\n"));
  FakeEntries entries;
  entries.entries["cn=e,dc=x"] = {"entrypw"};
  entries.entries["cn=adm,dc=x"] = {"otherpw"};
  users_.set_entry_password_attribute(&entries, "userPassword");
  limit_guesses();
  GuessLog& guesses = *guesses_;
  struct Case {
    const char* name;
    const char* password;
    bool by_file;
    bool by_entry;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"cn=adm,dc=x", "admpw", true, false, "success"},
      {"cn=adm,dc=x", "otherpw", false, true, "success"},  // file misses, entry accepts
      {"cn=e,dc=x", "entrypw", false, true, "success"},
      {"cn=e,dc=x", "wrong", false, false, "failure"},     // both miss: one failure
      {"cn=adm,dc=x", "wrong", false, false, "failure"},
      {"cn=missing,dc=x", "pw", false, false, "failure"},
  };
  for (const Case& c : cases) {
    guesses.calls.clear();
    Users::Proof proof = users_.authenticate(c.name, c.password, connection_.get(), kAddress);
    EXPECT_EQ(proof.user != nullptr, c.by_file) << c.name << "/" << c.password;
    EXPECT_EQ(proof.by_entry, c.by_entry) << c.name << "/" << c.password;
    EXPECT_EQ(guesses.calls, std::vector<std::string>{std::string("ldap/10.0.0.7/") + c.outcome})
        << c.name << "/" << c.password;
  }
  guesses.admit = false;
  EXPECT_FALSE(users_.authenticate("cn=e,dc=x", "entrypw", connection_.get(), kAddress).proved());
}

TEST_F(UsersTest, PasswordGuessLimit) {
  ASSERT_TRUE(load("alice:pw:*:ALL\n"));
  limit_guesses();
  GuessLog& guesses = *guesses_;

  EXPECT_NE(login("alice", "pw"), nullptr);
  EXPECT_EQ(login("alice", "bad"), nullptr);
  EXPECT_EQ(login("nobody", "pw"), nullptr);
  EXPECT_EQ(login("", ""), nullptr);  // anonymous without a line: no guess
  EXPECT_EQ(guesses.calls,
            (std::vector<std::string>{"ldap/10.0.0.7/success", "ldap/10.0.0.7/failure",
                                      "ldap/10.0.0.7/failure"}));

  guesses.admit = false;
  EXPECT_EQ(login("alice", "pw"), nullptr);  // the right password, refused while blocked
}

}  // namespace
}  // namespace kestrune::ldap
