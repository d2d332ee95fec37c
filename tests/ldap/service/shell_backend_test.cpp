// The shell back end without a connection: table rules, request texts with
// hostile values, filter texts both ways, the reply rules, and real programs
// that answer, fail, hang or flood.
#include "ldap/service/shell_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "foundation/base64.h"
#include "foundation/spawn.h"

namespace kestrune::ldap {
namespace {

// Covers how table lines merge into entries and how a decision is looked up. A line that does not
// parse, or that names an unknown operation, leaves no entry behind, which the count of two near
// the end confirms.
TEST(ShellTableTest, DecidesByModuleNormalDnAndOperation) {
  // The first and third lines write the same pattern with different case, and the second and
  // fourth differ only in quotes and a space after a comma. Each pair must fold into one entry
  // holding two operations.
  ShellTable table = load_shell_table({
      "main *,ou=Secret,dc=example,dc=com search=none",
      "main \"*ou=people, dc=example,dc=com\" \"modify=/bin/prog a\" PROCESS,terminate",
      "main *,ou=secret,dc=example,dc=com add=none",
      "main *ou=people,dc=example,dc=com add=/bin/adder",
      "broken line",
      "main * frobnicate=/bin/x",
  });
  struct Case {
    const char* module;
    const char* dn;
    int operation;
    ShellVerdict verdict;
  };
  // The star in "*ou=people" stands for nothing or for whole leading parts: "ou=people" and
  // "uid=x,ou=people" match, while "xou=people" does not, so a plain suffix test would be wrong.
  // An entry that matches but has no setting for the operation, as with delete here, gives kNone
  // and not kDisabled.
  const Case cases[] = {
      {"MAIN", "cn=a,ou=secret,dc=example,dc=com", kShellSearch, ShellVerdict::kDisabled},
      {"main", "cn=a,OU=SECRET,dc=example,dc=com", kShellAdd, ShellVerdict::kDisabled},
      {"main", "ou=secret,dc=example,dc=com", kShellSearch, ShellVerdict::kNone},  // "*," needs a child
      {"main", "cn=a,ou=notsecret,dc=example,dc=com", kShellSearch, ShellVerdict::kNone},
      {"main", "ou=people,dc=example,dc=com", kShellModify, ShellVerdict::kCommand},
      {"main", "uid=x,ou=people,dc=example,dc=com", kShellModify, ShellVerdict::kCommand},
      {"main", "uid=x,xou=people,dc=example,dc=com", kShellModify, ShellVerdict::kNone},
      {"other", "uid=x,ou=people,dc=example,dc=com", kShellModify, ShellVerdict::kNone},
      {"main", "uid=x,ou=people,dc=example,dc=com", kShellDelete, ShellVerdict::kNone},
  };
  for (const Case& c : cases) {
    ShellDecision decision = shell_decide(table, c.module, c.dn, c.operation);
    EXPECT_EQ(decision.verdict, c.verdict) << c.module << " " << c.dn << " " << c.operation;
  }
  ShellDecision modify = shell_decide(table, "main", "uid=x,ou=people,dc=example,dc=com", kShellModify);
  // Stops the test here on a null, because the following lines read through the pointer.
  ASSERT_NE(modify.command, nullptr);
  EXPECT_EQ(modify.command->command, "/bin/prog a");
  // The flag words come after the quoted command, separated by a comma, and are read without
  // regard to case.
  EXPECT_EQ(modify.command->flags, kShellFlagProcess | kShellFlagTerminate);
  // Two patterns written alike share one entry; the add line found it.
  EXPECT_EQ(table.modules["main"].size(), 2u);
  EXPECT_EQ(shell_decide(table, "main", "uid=x,ou=people,dc=example,dc=com", kShellAdd).command->command,
            "/bin/adder");
}

TEST(ShellRequestTest, TextsPerOperationAndHostileValuesCannotAddLines) {
  ShellRequest add;
  add.operation = kShellAdd;
  add.dn = "cn=x\r\nfilter: (objectClass=*),dc=example,dc=com";
  // The explicit length keeps the zero byte inside the value, where a plain C string would end.
  // The 13 bytes are the 12 written ones plus the literal's own terminating zero.
  add.changes = {{0, "cn", "plain"}, {0, "description", std::string("a\r\ncode: 0\0\xFF", 13)}};
  std::string text = *shell_request_text(add);
  // A value with line breaks or bytes outside plain text is written with a double colon and
  // base64, so the "filter:" inside the DN and the "code: 0" inside the description never start a
  // line of their own. An add request writes no operation word before the attribute.
  EXPECT_EQ(text, "ADD\r\ndn:: " + foundation::base64_encode(add.dn) + "\r\ncn: plain\r\ndescription:: " +
                      foundation::base64_encode(add.changes[1].value) + "\r\n.\r\n");

  ShellRequest modify;
  modify.operation = kShellModify;
  modify.dn = "cn=x,dc=example,dc=com";
  // The change numbers become words: 0 is add, 1 is delete, 2 is replace, and a number outside
  // these is written as unknown. The leading space in " lead" is enough to force base64, since a
  // reader would otherwise trim it.
  modify.changes = {{0, "mail", "a@b"}, {1, "cn", " lead"}, {2, "sn", "s"}, {3, "x", "y"}};
  EXPECT_EQ(*shell_request_text(modify), "MODIFY\r\ndn: cn=x,dc=example,dc=com\r\nadd:mail: a@b\r\n"
                                         "delete:cn:: IGxlYWQ=\r\nreplace:sn: s\r\nunknown:x: y\r\n.\r\n");

  ShellRequest search;
  search.operation = kShellSearch;
  search.dn = "dc=example,dc=com";
  search.scope = 2;
  search.deref = 3;
  search.size_limit = 5;
  // The names share one comma-separated line that has no base64 form, so a name with a line break
  // is left out and the text ends up with "cn,mail".
  search.attributes = {"cn", "mail", "bad\r\nname"};
  search.filter = "(cn=a\\2a)";
  EXPECT_EQ(*shell_request_text(search), "SEARCH\r\ndn: dc=example,dc=com\r\nscope: whole\r\nderef: always\r\n"
                                         "sizelimit: 5\r\ntimelimit: 0\r\nattrsonly: 0\r\nattrs: cn,mail\r\n"
                                         "filter: (cn=a\\2a)\r\n.\r\n");

  ShellRequest modrn;
  modrn.operation = kShellModrn;
  modrn.dn = "cn=a,dc=x";
  modrn.new_rdn = "cn=b";
  modrn.delete_old_rdn = true;
  modrn.new_superior = "dc=y";
  EXPECT_EQ(*shell_request_text(modrn),
            "MODRN\r\ndn: cn=a,dc=x\r\nnewrdn: cn=b\r\ndeleteoldrdn: 1\r\nnewsuperior: dc=y\r\n.\r\n");
  ShellRequest compare;
  compare.operation = kShellCompare;
  // Compare has no request text, so the result is empty and must be checked before it is
  // dereferenced.
  EXPECT_FALSE(shell_request_text(compare).has_value());
}

TEST(ShellRequestTest, FilterTextIsRfc4515BothWays) {
  const char* texts[] = {
      "(&(objectClass=person)(|(cn=a\\2a\\28b\\29)(sn>=m))(!(uid<=z)))",
      "(cn=ab*c*d*)",
      "(mail~=x)",
      "(cn=*)",
      "(cn=line\\0d\\0aend)",
  };
  // Parses each text and prints the tree again. The samples are already in the form the printer
  // uses, with lower-case hex escapes, so the result must match byte for byte.
  for (const char* text : texts) {
    auto tree = shell_parse_filter(text);
    ASSERT_NE(tree, nullptr) << text;
    EXPECT_EQ(shell_filter_text(*tree), text);
  }
  for (const char* bad : {"(cn=a", "cn=a)", "(&)x", "(cn=\\zz)", ""}) EXPECT_EQ(shell_parse_filter(bad), nullptr) << bad;
  // Two hundred opening brackets that are never closed must give a null like the short bad texts
  // above.
  std::string deep(200, '(');
  EXPECT_EQ(shell_parse_filter(deep + "!"), nullptr);
  // A value with filter metacharacters from a client is escaped, not parsed.
  auto equality = store::filter_test(store::kFilterEquality, "cn", "x)(uid=*");
  EXPECT_EQ(shell_filter_text(*equality), "(cn=x\\29\\28uid=\\2a)");
}

// Feeds canned lines to the reply reader without starting a program. Feeding stops as soon as the
// reader refuses a line, and finish() then turns what was gathered into the result, just as it
// does when the lines simply run out.
ShellRunResult read_reply(int operation, int flags, std::initializer_list<const char*> lines, ShellHooks hooks = {}) {
  ShellCommand command;
  command.set = true;
  command.command = "x";
  command.flags = flags;
  ShellReplyReader reader(operation, command, hooks);
  for (const char* line : lines)
    if (!reader.line(line)) break;
  return reader.finish();
}

TEST(ShellReplyTest, CodesMapToOutcomes) {
  // Lines before RESULT are skipped, so a program may print other text first.
  EXPECT_EQ(read_reply(kShellModify, 0, {"noise", "RESULT", "code: 0", "...FINISHED."}).outcome, kShellDone);
  // With the process flag, success means the server carries on with the operation itself; without
  // it, code 0 ends the request as done.
  EXPECT_EQ(read_reply(kShellModify, kShellFlagProcess, {"RESULT", "code: 0"}).outcome, kShellGoOn);
  ShellRunResult failed = read_reply(kShellModify, 0, {"RESULT", "code: 50", "info:  nope"});
  EXPECT_EQ(failed.outcome, kShellFailed);
  // The message is built from the code and the info text, with the spaces around the info trimmed.
  EXPECT_EQ(failed.message, "SHELL: 50 - nope");
  EXPECT_EQ(read_reply(kShellModify, 0, {"code: 0"}).outcome, kShellFailed);  // no RESULT line: code stays 1
  // Code -1 promises replacement data after the blank line. None follows here, so the outcome is
  // an error whose empty info leaves two spaces before the bar.
  EXPECT_EQ(read_reply(kShellAdd, 0, {"RESULT", "code: -1", ""}).message, "SHELL: -1 -  | no data returned?");
  EXPECT_TRUE(read_reply(kShellAdd, 0, {"RESULT", "code: 0", "TERMINATE: 1"}).close_connection);
  EXPECT_TRUE(read_reply(kShellAdd, kShellFlagTerminate, {"RESULT", "code: 0"}).close_connection);
}

TEST(ShellReplyTest, NewDataReplacesTheRequestAndLdapExistsChecksTheUser) {
  ShellRunResult add =
      read_reply(kShellAdd, 0, {"RESULT", "code: -1", "", "dn: cn=new,dc=x", "cn: new", "sn:: c24=", "."});
  ASSERT_EQ(add.outcome, kShellNewData);
  EXPECT_EQ(add.new_data->dn, "cn=new,dc=x");
  ASSERT_EQ(add.new_data->changes.size(), 2u);
  EXPECT_EQ(add.new_data->changes[1].value, "sn");

  // No closing dot is sent here, so the end of the lines must complete the data as well. A line
  // without an operation word, or with an unknown one such as "bogus", counts as replace (2), and
  // only the first colon of "description: a:b" splits name from value.
  ShellRunResult modify = read_reply(kShellModify, 0,
                                     {"RESULT", "code: -1", "", "dn: cn=a", "add:mail: m", "description: a:b",
                                      "delete:cn: x", "bogus:sn: y"});
  ASSERT_EQ(modify.outcome, kShellNewData);
  const auto& changes = modify.new_data->changes;
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].operation, 0);
  EXPECT_EQ(changes[1].operation, 2);
  EXPECT_EQ(changes[1].attribute, "description");
  EXPECT_EQ(changes[1].value, "a:b");
  EXPECT_EQ(changes[2].operation, 1);
  EXPECT_EQ(changes[3].operation, 2);

  ShellHooks hooks;
  // The reader asks this hook about the name on an LDAPEXISTS line. A false answer fails the
  // request with code 49 even though valid data follows.
  hooks.user_exists = [](std::string_view user) { return user == "known"; };
  EXPECT_EQ(read_reply(kShellAdd, 0, {"RESULT", "code: -1", "", "LDAPEXISTS: known", "dn: a"}, hooks).outcome,
            kShellNewData);
  ShellRunResult unknown = read_reply(kShellAdd, 0, {"RESULT", "code: -1", "", "LDAPEXISTS: who", "dn: a"}, hooks);
  EXPECT_EQ(unknown.outcome, kShellFailed);
  EXPECT_EQ(unknown.message, "SHELL: 49 - Invalid Username/Password");

  std::string seen;
  hooks.authenticate = [&](std::string_view user, std::string_view password) {
    seen = std::string(user) + "/" + std::string(password);
    return true;
  };
  // The text after LDAPAUTH is split at the space into user and password. Only the hook's
  // arguments are checked, so the result is dropped.
  read_reply(kShellAdd, 0, {"RESULT", "LDAPAUTH: admin secret", "code: 0"}, hooks);
  EXPECT_EQ(seen, "admin/secret");
}

// Runs real programs against a request file that is written before each test and removed after it.
class ShellRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::sp_init([](const char*) {}, [](const char*) {}, [](const char*) {});
    ShellRequest request;
    request.operation = kShellModify;
    request.dn = "cn=a,dc=x";
    request.changes = {{2, "sn", "v"}};
    path_ = *shell_write_request(request, testing::TempDir());
  }
  void TearDown() override { shell_remove_request(path_); }
  ShellRunResult run(const std::string& script, ShellLimits limits = {}) {
    ShellCommand command;
    command.set = true;
    // The script sits between single quotes, so it must not contain one itself; the scripts below
    // use double quotes, and variables such as $op are expanded only by the inner shell.
    command.command = "/bin/sh -c '" + script + "'";
    return shell_run(command, kShellModify, path_, ShellHooks{}, limits);
  }
  std::string path_;
};

TEST_F(ShellRunTest, ProgramReadsTheRequestAndAnswers) {
  // Request lines end in CR LF, and read strips only the LF, so tr removes the CR first. The
  // script puts the first two request lines into the info text, and the failure message is how the
  // test sees what the program received.
  ShellRunResult echoed = run("tr -d \"\\r\" | (read op; read dn; printf \"RESULT\\ncode: 7\\ninfo: $op $dn\\n\")");
  EXPECT_EQ(echoed.outcome, kShellFailed);
  EXPECT_EQ(echoed.message, "SHELL: 7 - MODIFY dn: cn=a,dc=x");
  EXPECT_EQ(run("cat >/dev/null; echo RESULT; echo code: 0").outcome, kShellDone);
}

TEST_F(ShellRunTest, FaultsEndTheRequestCleanly) {
  ShellCommand missing;
  missing.set = true;
  missing.command = "/nonexistent/prog";
  EXPECT_EQ(shell_run(missing, kShellModify, path_, {}, {}).message, "Failed to correctly call SHELL command");
  // A program that exits without printing RESULT has given no answer, which counts as a failure.
  EXPECT_EQ(run("exit 3").outcome, kShellFailed);
  EXPECT_EQ(run("echo noise >&2; echo RESULT; echo code: 0").outcome, kShellDone);
  ShellLimits limits;
  limits.deadline_ms = 300;
  auto start = std::chrono::steady_clock::now();
  ShellRunResult hang = run("sleep 30", limits);
  // The program would sleep for 30 seconds, so returning within 5 proves that the 300 ms deadline
  // ended it; the gap leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(hang.outcome, kShellFailed);
  // The longer deadline makes sure the output cap stops the endless "yes" first, which the
  // setting's name in the message then confirms.
  limits.deadline_ms = 10000;
  limits.output_cap = 5000;
  ShellRunResult flood = run("yes", limits);
  EXPECT_EQ(flood.outcome, kShellFailed);
  EXPECT_NE(flood.message.find("shell_max_output"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::ldap
