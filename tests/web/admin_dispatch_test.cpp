// The web dispatch: the login token, the access levels and their refusals,
// command selection and the variables the dispatch owns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/file_utils.h"
#include "ldap/service/users.h"
#include "tests/support/test_folder.h"
#include "web/admin/command_table.h"
#include "web/admin/commands.h"
#include "web/admin/dispatch.h"
#include "web/admin/session_token.h"

namespace kestrune::web {
namespace {

// The fixture writes a small user file into a fresh folder, loads it and keeps one secret for the
// whole test. run() replaces variables_ and user_ with each request, so get() reads what the last
// request left, while site_, users_ and secret_ carry over from one run to the next.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing_support_folder();
    // The fields are name, password, a "*" and the rights. The temporary stream closes at the end
    // of this statement, so the lines are on disk before load_users() reads them. Tests rely on
    // "reader" holding SEARCH alone and on the first user holding ALL and ADMIN.
    std::ofstream(folder_ / "user.dat") << "ops@example.org:secret:*:ALL,ADMIN\n"
                                          "reader:pw:*:SEARCH\n"
                                          ":::SEARCH\n";
    // A fatal failure in SetUp also skips the test body, so no test runs with an empty user list
    // or, below, dereferences a secret that could not be made.
    ASSERT_TRUE(users_.load_users(folder_.string()));
    site_.work_area = folder_.string();
    auto secret = SessionSecret::load_or_create(folder_.string());
    ASSERT_TRUE(secret);
    secret_ = *secret;
  }

  static std::filesystem::path testing_support_folder() { return kestrune::testing_support::fresh_test_folder("dispatch"); }

  // Runs one request with the given form fields.
  DispatchResult run(int level, std::vector<std::pair<std::string, std::string>> form, bool post = true) {
    // Start from an empty set, or variables of the request before would still be there and the
    // "<unset>" checks would prove nothing.
    variables_ = VariableSet();
    for (const auto& [name, value] : form) variables_.set_form(name, value);
    // The request works on the fixture's own variables_, which is how get() can see afterwards
    // what the dispatch set.
    AdminRequest request(variables_, site_, users_, secret_);
    request.post = post;
    request.client_address = "127.0.0.1";
    DispatchResult result = dispatch(request, level);
    user_ = request.user;
    return result;
  }

  // The marker tells a variable that was never set from one set to an empty text. The result is a
  // copy, so a token read here outlives the next run(), which replaces variables_.
  std::string get(std::string_view name) const { return std::string(variables_.get(name).value_or("<unset>")); }

  // Makes a token for today without going through the login, with the same secret that run() hands
  // to the dispatch and with the mode flag off. The name must be in the user file, as the lookup
  // result is used unchecked.
  std::string token_for(std::string_view name) {
    auto user = users_.find_user(name);
    return format_token(user->name, make_check(secret_, *user, session_day()), false);
  }

  std::filesystem::path folder_;
  ldap::Users users_;
  AdminSite site_;
  SessionSecret secret_;
  VariableSet variables_;
  ldap::UserRef user_;
};

// The day is passed in as text, so the test does not depend on the clock. Each refusal below
// changes one input of make_check() and leaves the others as they were.
TEST(SessionTokenTest, CheckIsBoundToSecretDayNameAndPassword) {
  const SessionSecret secret(std::string(32, 'k'));
  ldap::UserRecord user;
  user.name = "a@b";
  user.password = "{ssha}xyz";
  const std::string check = make_check(secret, user, "18/12/26");
  // 64 hex digits stand for 32 bytes. The cut and lengthened variants further down are built on
  // this length, so a wrong one ends the test here.
  ASSERT_EQ(check.size(), 64u);
  EXPECT_EQ(check.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_TRUE(verify_check(secret, check, &user, "18/12/26"));

  std::string lower = check;
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char may have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_check(secret, lower, &user, "18/12/26"));

  EXPECT_FALSE(verify_check(secret, check, &user, "19/12/26")) << "a token dies at midnight";
  EXPECT_FALSE(verify_check(SessionSecret(std::string(32, 'j')), check, &user, "18/12/26"));
  ldap::UserRecord changed = user;
  changed.password = "{ssha}other";
  EXPECT_FALSE(verify_check(secret, check, &changed, "18/12/26")) << "a password change ends the token";
  // An unknown name reaches the check as a null user, and that has to give a plain refusal.
  EXPECT_FALSE(verify_check(secret, check, nullptr, "18/12/26"));
  EXPECT_FALSE(verify_check(SessionSecret(), check, &user, "18/12/26"));

  // Strict decoding: no stray characters, no truncation, no extension.
  for (const std::string& bad : {std::string(), check.substr(0, 62), check + "00", check.substr(0, 63) + "G",
                                 " " + check.substr(1), check.substr(0, 62) + "+0"}) {
    // The lengths tried are 0, 62 and 66 digits, so whole bytes are missing or added. The last
    // three keep 64 characters but hold a "G", a leading blank or a "+". The blank and the sign
    // matter because the usual number parsers such as strtol skip or accept them.
    EXPECT_FALSE(verify_check(secret, bad, &user, "18/12/26")) << bad;
  }
}

// User names may contain "@" themselves, so only the last one can separate the name from the
// check: "a@b@ABCD:1" gives the name "a@b", the check "ABCD" and the advanced mode.
TEST(SessionTokenTest, SplitsAtTheLastAt) {
  struct Case {
    std::string token, name, check;
    bool advanced;
  };
  // Without an "@" the whole text is the name and the check stays empty. A missing ":" suffix
  // means the same as ":0". Empty parts are still split, so "@:1" has neither name nor check but
  // does carry the mode.
  for (const Case& c : std::vector<Case>{{"a@b@ABCD:1", "a@b", "ABCD", true},
                                         {"user@AB:0", "user", "AB", false},
                                         {"user@AB", "user", "AB", false},
                                         {"nouser", "nouser", "", false},
                                         {"@:1", "", "", true}}) {
    const SessionToken t = parse_token(c.token);
    EXPECT_EQ(t.name, c.name) << c.token;
    EXPECT_EQ(t.check, c.check) << c.token;
    EXPECT_EQ(t.advanced, c.advanced) << c.token;
  }
}

TEST(SessionTokenTest, SecretIsMadeOnceWithMode0600AndDamageIsRefused) {
  const auto folder = kestrune::testing_support::fresh_test_folder("secret");
  auto first = SessionSecret::load_or_create(folder.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes().size(), kSessionSecretBytes);
  const auto path = folder / std::string(kSessionSecretFile);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = SessionSecret::load_or_create(folder.string());
  ASSERT_TRUE(again);
  // The second call must read the file back. A new secret at each start would end every token
  // handed out before, since the check depends on it.
  EXPECT_EQ(again->bytes(), first->bytes());
  // Another folder gets other bytes, so the secret is not a constant built into the program.
  EXPECT_NE(SessionSecret::load_or_create(kestrune::testing_support::fresh_test_folder("secret2").string())->bytes(),
            first->bytes());

  // Opening the stream truncates the file, which leaves a secret that is present but damaged. It
  // must be reported with a message and not quietly replaced by a new one.
  std::ofstream(path) << "abc\n";
  std::string error;
  EXPECT_FALSE(SessionSecret::load_or_create(folder.string(), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(DispatchTest, LoginHandsOutATokenThatLaterRequestsProve) {
  // A wrong password: the failure text, no token.
  EXPECT_EQ(run(kLevelAdmin, {{"cmd", "preform_login"}, {"user", "ops@example.org"}, {"pass", "wrong"}})
                .template_name,
            "admin/login.tpl");
  EXPECT_NE(get("error").find("Invalid Username/password<br>"), std::string::npos);
  // A failed login must leave the token variable unset, not empty or half filled.
  EXPECT_EQ(get("utoken"), "<unset>");

  // A name with "@" logs in; its token has two "@".
  EXPECT_EQ(run(kLevelAdmin, {{"cmd", "preform_login"}, {"user", "ops@example.org"}, {"pass", "secret"}})
                .template_name,
            "admin/main.tpl");
  const std::string token = get("utoken");
  // One "@" belongs to the name and one separates the check, which is the case that splitting at
  // the last "@" is there for.
  EXPECT_EQ(std::count(token.begin(), token.end(), '@'), 2);
  EXPECT_TRUE(token.ends_with(":0"));
  EXPECT_EQ(get("msg"), "'ops@example.org' has been logged in");
  EXPECT_TRUE(foundation::file_exists((folder_ / "first.dat").string())) << "the first admin login is recorded";

  // This form carries no name or password, so the token alone has to identify the user and the
  // rights.
  const DispatchResult next = run(kLevelAdmin, {{"utoken", token}, {"cmd", "title"}});
  EXPECT_EQ(next.template_name, "admin/title.tpl");
  EXPECT_EQ(next.blocks, PageBlocks::kAdmin);
  EXPECT_EQ(get("username"), "ops@example.org");
  EXPECT_EQ(get("allow_admin"), "true");
}

// Same name and password as in the login that works above; only the method differs. The refusal
// has to come before a token is made.
TEST_F(DispatchTest, LoginNeedsPostSoThePasswordNeverSitsInALink) {
  EXPECT_EQ(run(kLevelAdmin, {{"cmd", "preform_login"}, {"user", "ops@example.org"}, {"pass", "secret"}}, false)
                .template_name,
            "error/error.tpl");
  EXPECT_EQ(get("error"), kNeedsPost);
  EXPECT_EQ(get("utoken"), "<unset>");
}

// All five tokens must end in the same error text, so the answer does not tell an unknown name
// from a wrong check.
TEST_F(DispatchTest, TamperedOrForeignTokensAreRefused) {
  const std::string good = token_for("reader");
  std::string flipped = good;
  // Swaps the first digit of the check for another one that is still valid hex, so the refusal
  // comes from the comparison and not from the decoding. The name "reader" has no "@", so the
  // first one found is the separator.
  flipped[good.find('@') + 1] = flipped[good.find('@') + 1] == 'A' ? 'B' : 'A';
  // A check made for "reader" is put behind the administrator's name. It must fail because the
  // name is part of what the check covers.
  const std::string other_name = "ops@example.org" + good.substr(good.find('@'));
  for (const std::string& token : {flipped, other_name, std::string("reader@"), std::string("reader"),
                                   std::string("nobody") + good.substr(good.find('@'))}) {
    // "list" without a token ends in kNoDirectory here, as the table in the next test shows.
    // Getting kTokenTimedOut instead proves that the token is judged before the command's own
    // needs.
    const DispatchResult result = run(kLevelUser, {{"utoken", token}, {"cmd", "list"}});
    EXPECT_EQ(result.template_name, "error/error.tpl") << token;
    EXPECT_EQ(result.blocks, PageBlocks::kNone);
    EXPECT_EQ(get("error"), kTokenTimedOut) << token;
    EXPECT_EQ(get("username"), "<unset>");
    EXPECT_EQ(get("utoken"), "<unset>") << "the error page's links drop the dead token";
  }
}

TEST_F(DispatchTest, LevelsAndTheirRefusals) {
  const std::string reader = token_for("reader");
  // Each row is one request and what it leaves: the template and the "error" variable, where
  // "<unset>" means that the page was shown without an error.
  struct Case {
    const char* what;
    int level;
    std::vector<std::pair<std::string, std::string>> form;
    std::string template_name;
    std::string error;
  };
  // The rows cover the level first, then command selection, then page names. An image button sends
  // its name with ".X" and ".y", so "TEST.X" selects "test", while a bare "x" selects nothing. An
  // unknown command falls back to the main page. Page names that climb out with "..", use
  // backslashes or start with "/" are refused, and the name is escaped in the message.
  const std::vector<Case> cases = {
      {"admin CGI, no token, no command", kLevelAdmin, {}, "admin/login.tpl", "<unset>"},
      {"admin CGI, no token, login", kLevelAdmin, {{"cmd", "login"}}, "user/login.tpl", "<unset>"},
      {"admin CGI, no token, user command", kLevelAdmin, {{"cmd", "test"}}, "error/error.tpl", std::string(kNoAccess)},
      {"user CGI, no token, no command", kLevelUser, {}, "user/main.tpl", "<unset>"},
      {"non-admin through the admin CGI", kLevelAdmin, {{"utoken", reader}, {"cmd", "setup"}}, "error/error.tpl",
       std::string(kNoAccess)},
      {"non-admin user command", kLevelAdmin, {{"utoken", reader}, {"cmd", "test"}}, "test.tpl", "<unset>"},
      {"unknown cmd", kLevelUser, {{"cmd", "nope"}}, "user/main.tpl", "<unset>"},
      {"grab from a tag no partner has", kLevelAdmin,
       {{"utoken", token_for("ops@example.org")}, {"cmd", "do_rep_grab"}, {"tagname", "<x>"}}, "admin/rep_grab.tpl",
       "No replication partner with tag {&lt;x&gt;}"},
      {"directory command without a store", kLevelUser, {{"cmd", "list"}}, "error/error.tpl",
       std::string(kNoDirectory)},
      {"image button", kLevelUser, {{"x", "1"}, {"TEST.X", "4"}, {"test.y", "5"}}, "test.tpl", "<unset>"},
      {"page leaving the folder", kLevelUser, {{"cmd", "show"}, {"page", "../etc/x"}}, "error/error.tpl",
       "Invalid Page: ../etc/x"},
      {"page leaving by backslash", kLevelUser, {{"cmd", "tpl_show"}, {"page", "a\\..\\..\\x"}}, "error/error.tpl",
       "Invalid Page: a\\..\\..\\x"},
      {"absolute page", kLevelUser, {{"cmd", "show"}, {"page", "/etc/passwd"}}, "error/error.tpl",
       "Invalid Page: /etc/passwd"},
      {"quoted page is escaped", kLevelUser, {{"cmd", "show"}, {"page", "<b>/../x"}}, "error/error.tpl",
       "Invalid Page: &lt;b&gt;/../x"},
      {"page", kLevelUser, {{"cmd", "show"}, {"page", "help.tpl"}}, "user/help.tpl", "<unset>"},
      {"form error is ignored", kLevelUser, {{"error", "<script>"}, {"msg", "x"}, {"cmd", "test"}}, "test.tpl",
       "<unset>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.level, c.form).template_name, c.template_name) << c.what;
    EXPECT_EQ(get("error"), c.error) << c.what;
  }
  // This looks at the last row only, whose form sent "msg" as "x": the dispatch owns that variable
  // and drops the form's value, as it does with "error".
  EXPECT_EQ(get("msg"), "<unset>");
}

TEST_F(DispatchTest, RightsFlagsComeFromTheUserNotTheForm) {
  // The form claims two rights that "reader" lacks. They must come out unset, while allow_search
  // is set from the user's SEARCH right.
  run(kLevelUser, {{"utoken", token_for("reader")}, {"dn", "cn=a"}, {"parent_dn", "dc=x"}, {"allow_delete", "true"},
                   {"allow_admin", "true"}, {"cmd", "test"}});
  EXPECT_EQ(get("allow_search"), "true");
  EXPECT_EQ(get("allow_delete"), "<unset>");
  EXPECT_EQ(get("allow_admin"), "<unset>");
  EXPECT_EQ(get("username"), "reader");

  run(kLevelUser, {{"utoken", token_for("ops@example.org")}, {"dn", "cn=a,dc=x"}, {"cmd", "test"}});
  for (const char* flag : {"allow_search", "allow_create", "allow_delete", "allow_modify", "allow_modrn",
                           "allow_admin"}) {
    EXPECT_EQ(get(flag), "true") << flag;
  }
}

TEST_F(DispatchTest, TemplateNamesFollowModeAndPrefixes) {
  std::string token = token_for("reader");
  // The last character is the mode digit. It lies outside the check, so changing "0" to "1"
  // switches to the advanced pages without making the token invalid.
  token.back() = '1';
  EXPECT_EQ(run(kLevelUser, {{"utoken", token}, {"cmd", "tpl_show"}, {"page", "x.tpl"}}).template_name,
            "user/advance/x.tpl");
  // "show" ignores the advanced mode for its own page, so the same token and page give
  // "user/x.tpl" without the "advance/" part that "tpl_show" adds.
  EXPECT_EQ(run(kLevelUser, {{"utoken", token}, {"cmd", "show"}, {"page", "x.tpl"}}).template_name, "user/x.tpl");
  EXPECT_EQ(get("tpl_type"), "1") << "show puts the mode back";
  EXPECT_EQ(run(kLevelUser, {{"utoken", token}, {"cmd", "tpl_beg"}}).template_name, "user/main.tpl");
  // "tpl_beg" hands out the token again with the simple mode in it, so the following links stay in
  // that mode.
  EXPECT_TRUE(get("utoken").ends_with(":0"));
  // The prefix is read from the site for each request, so a change between two runs takes effect
  // at once.
  site_.admin_path = "custom/";
  EXPECT_EQ(run(kLevelAdmin, {{"utoken", token_for("ops@example.org")}, {"cmd", "menu"}}).template_name,
            "custom/menu.tpl");
}

TEST(CommandTableTest, NamesAreUniqueAndStateChangesAreMarked) {
  const auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Compares each pair once. Two rows with one name would leave a lookup by name with no clear
    // answer.
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
  }
  for (const char* name : {"preform_login", "do_create", "do_delete", "do_modify", "do_modrn", "save_ini"}) {
    EXPECT_TRUE(find_command(name)->flags & kCommandChanges) << name;
  }
  // The upper-case spelling also shows that the lookup ignores letter case, which the comparison
  // of names above does not.
  EXPECT_FALSE(find_command("DO_SEARCH")->flags & kCommandChanges) << "a search changes nothing";
}

}  // namespace
}  // namespace kestrune::web
