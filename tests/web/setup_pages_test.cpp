// The setup pages' handlers against a settings file and a "user.dat" in a
// temporary folder: the bytes each save leaves, the refusals that leave the
// file as it was, the users rules, and the rows the block tags show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/settings_file.h"
#include "foundation/strings.h"
#include "ldap/service/users.h"
#include "tests/support/test_folder.h"
#include "tests/web/template_fixture.h"
#include "web/admin/session_token.h"
#include "web/admin/setup_commands.h"
#include "web/http/http_settings.h"

namespace kestrune::web {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;
using Handler = std::string (*)(AdminRequest&, int);

std::string read(const std::filesystem::path& path) {
  std::string text;
  foundation::read_file(path.string(), text);
  return text;
}

class SetupPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing_support::fresh_test_folder("setup_pages");
    ini_ = folder_ / "kestrune.ini";
    users_file_ = folder_ / "user.dat";
    write(users_file_, "root:{ssha}ROOT:*:,ADMIN,ALL\r\nann:{ssha}ANN:*:,SEARCH\r\n:::,SEARCH\r\n");
    foundation::remember_settings_file(ini_.string());
    site_.work_area = folder_.string();
    auto settings = std::make_shared<HttpSettings>();
    settings->workarea = folder_.string();
    http_install_settings(settings);
  }
  void TearDown() override {
    http_install_settings(nullptr);
    foundation::remember_settings_file("");
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Runs one handler with the form; the page's template comes back.
  std::string run(Handler handler, const Form& form) {
    variables_ = VariableSet();
    for (const auto& [name, value] : form) variables_.set_form(name, value);
    users_.load_users(folder_.string());
    AdminRequest request(variables_, site_, users_, secret_);
    request.post = true;
    return handler(request, kLevelAdmin);
  }

  std::string get(std::string_view name) const { return std::string(variables_.get(name).value_or("<unset>")); }

  std::filesystem::path folder_, ini_, users_file_;
  AdminSite site_;
  ldap::Users users_;
  SessionSecret secret_;
  VariableSet variables_;
};

struct SaveCase {
  const char* what;
  Handler handler;
  Form form;
  std::string before;
  std::string after;
};

TEST_F(SetupPagesTest, SavesLeaveTheExpectedBytes) {
  const std::vector<SaveCase> cases = {
      {"base DNs appended to a file without any; rows 0, 2 and 5 read, reading ends at the fourth miss",
       cmd_basedn_save,
       {{"basedn_0", "dc=a"}, {"basedn_2", "dc=c"}, {"basedn_5", "dc=f"}, {"basedn_7", "dc=h"},
        {"basedn_default", "dc=a"}},
       "# top\nworkarea ./\n",
       "# top\nworkarea ./\nbase_dn dc=a\r\nbase_dn dc=c\r\nbase_dn dc=f\r\ndefault_dn dc=a\r\n"},
      {"every row empty removes the base DNs, an empty default its line",
       cmd_basedn_save,
       {{"basedn_0", ""}, {"basedn_default", ""}},
       "base_dn dc=a\r\nx 1\r\nbase_dn dc=b\r\ndefault_dn dc=a\r\n",
       "x 1\r\n"},
      {"directories replaced in place; a tab after the key",
       cmd_directories_save,
       {{"workarea", "/srv/k/"}, {"log_path", "/var/log/k/"}},
       "workarea\t./\r\n# logs\r\nlog_path ./log/\r\n",
       "workarea /srv/k/\r\n# logs\r\nlog_path /var/log/k/\r\n"},
      {"an empty directory field keeps its line",
       cmd_directories_save,
       {{"workarea", ""}, {"log_path", "/l/"}},
       "workarea ./\r\n",
       "workarea ./\r\nlog_path /l/\r\n"},
      {"http: an empty img removes its line, the command names are the server's keys",
       cmd_http_save,
       {{"http_img", ""}, {"http_user_cgi", "u.cgi"}, {"http_html_path", "./html/"}},
       "img /i/\r\nhtml_path ./old/\r\n",
       "html_path ./html/\r\nuser_cgi u.cgi\r\n"},
      {"fields the form does not hold keep their lines",
       cmd_http_save,
       {{"http_img", "/i2/"}},
       "img /i/\r\nhtml_path ./html/\r\ntpl_path ./t/\r\n",
       "img /i2/\r\nhtml_path ./html/\r\ntpl_path ./t/\r\n"},
      {"a form without the default DN keeps its line",
       cmd_basedn_save,
       {{"basedn_0", "dc=b"}},
       "default_dn dc=a\r\nbase_dn dc=a\r\n",
       "default_dn dc=a\r\nbase_dn dc=b\r\n"},
      {"database keys; one inside a host section stays",
       cmd_database_save,
       {{"db_memory_bins", "300"}, {"db_write_mode", "yes"}},
       "num_memory_bins 200\r\nvhost h\r\nnum_memory_bins 9\r\nvend\r\n",
       "num_memory_bins 300\r\nvhost h\r\nnum_memory_bins 9\r\nvend\r\nbin_safe_write yes\r\n"},
      {"referrals: a row missing either field is a miss; a DN with blanks is quoted",
       cmd_referrals_save,
       {{"ref_dn_0", "ou=a,dc=x"}, {"ref_referral_0", "ldap://a/"}, {"ref_dn_1", "ou=b,dc=x"},
        {"ref_dn_2", "ou=Big Team,dc=x"}, {"ref_referral_2", "ldap://c/"}},
       "referral\tldap://old/ ou=old\r\nx 1\r\nreferral ldap://o2/ ou=o2\r\n",
       "referral ldap://a/ ou=a,dc=x\r\nreferral ldap://c/ \"ou=Big Team,dc=x\"\r\nx 1\r\n"},
      {"modules_add of http without port: 6680, before the first module line",
       cmd_modules_add,
       {{"mod_type", "http"}, {"mod_id", "Web2"}, {"mod_ip", "0.0.0.0"}},
       "x 1\r\nmodule ldap 127.0.0.1 389 3600 10 LDAP\r\n",
       "x 1\r\nmodule http 0.0.0.0 6680 3600 50 Web2\r\nmodule ldap 127.0.0.1 389 3600 10 LDAP\r\n"},
      {"modules_add of a manager: its default port, appended when there is no module",
       cmd_modules_add,
       {{"mod_type", "manager"}, {"mod_id", "M"}, {"mod_ip", "127.0.0.1"}, {"mod_timeout", "60"}},
       "x 1",
       "x 1\r\nmodule manager 127.0.0.1 6670 60 50 M\r\n"},
      {"modules_del matches the name without case and keeps other lines",
       cmd_modules_del,
       {{"mod_id", "web"}},
       "module http 127.0.0.1 80 3600 5 WEB\r\nmodule ldap 127.0.0.1 389 3600 10 LDAP\r\n",
       "module ldap 127.0.0.1 389 3600 10 LDAP\r\n"},
      {"modules_save takes the form's numbers, keeps the type and allow list, and lines without name",
       cmd_modules_save,
       {{"mod_LDAP_ip", "0.0.0.0"}, {"mod_LDAP_port", "1389"}, {"mod_LDAP_max", "7"}},
       "module ldap 127.0.0.1 389 100 10 LDAP 10.*\r\nmodule http 127.0.0.1 80\r\n",
       "module ldap 0.0.0.0 1389 100 7 LDAP 10.*\r\nmodule http 127.0.0.1 80\r\n"},
      {"security: allow lists rebuilt, limits appended, a zero count writes no line, missing fields carry over",
       cmd_security_save,
       {{"sec_allow_ip", "10.*"}, {"sec_A_module_allow", "127.0.0.1"}, {"sec_A_ip_connection", "0"},
        {"sec_A_ip_rate_number", "5"}, {"sec_A_ip_rate_time", "60"}, {"sec_A_ip_rate_block", "300"},
        {"sec_B_ip_connection", "4"}},
       "module ldap 127.0.0.1 389 3600 10 A any\r\nmodule http 127.0.0.1 80\r\nmodule http 127.0.0.1 81 60 5 B\r\n",
       "module ldap 127.0.0.1 389 3600 10 A 127.0.0.1\r\nmodule http 127.0.0.1 80\r\nmodule http 127.0.0.1 81 60 5 B\r\n"
       "allow_ip 10.*\r\n"
       "max_ip_rate A 5 60 300\r\nmax_pass_guess A 5 60 300\r\n"
       "max_ip_connection B 4\r\nmax_ip_rate B 5 60 300\r\nmax_pass_guess B 5 60 300\r\n"},
      {"security: limit lines replaced where the first stood; an allow list without its field kept",
       cmd_security_save,
       {{"sec_allow_ip", ""}, {"sec_A_ip_connection", "3"}},
       "max_ip_connection A 9\r\nmodule ldap 127.0.0.1 389 3600 10 A 10.*\r\nmax_pass_guess A 1 2 3\r\n",
       "max_ip_connection A 3\r\nmodule ldap 127.0.0.1 389 3600 10 A 10.*\r\nallow_ip \r\n"},
      {"security: an empty allow field removes the list; a form without allow_ip keeps its line",
       cmd_security_save,
       {{"sec_A_module_allow", ""}},
       "allow_ip 10.*\r\nmodule ldap 127.0.0.1 389 3600 10 A 10.*\r\n",
       "allow_ip 10.*\r\nmodule ldap 127.0.0.1 389 3600 10 A\r\n"},
  };
  for (const SaveCase& c : cases) {
    write(ini_, c.before);
    run(c.handler, c.form);
    EXPECT_EQ(get("error"), "<unset>") << c.what;
    EXPECT_EQ(read(ini_), c.after) << c.what;
    EXPECT_EQ(read(folder_ / "kestrune.bak"), c.before) << c.what;
  }
}

struct RefusalCase {
  const char* what;
  Handler handler;
  Form form;
  const char* error_part;
};

TEST_F(SetupPagesTest, RefusedValuesLeaveTheFileAsItWas) {
  const std::string before = "workarea ./\r\nmodule ldap 127.0.0.1 389 3600 10 LDAP\r\n";
  const std::vector<RefusalCase> cases = {
      {"a line feed", cmd_directories_save, {{"workarea", "./\nadmin_password x"}}, "'workarea'"},
      {"a carriage return", cmd_basedn_save, {{"basedn_0", "dc=a\rdc=b"}}, "'basedn_0'"},
      {"a NUL", cmd_http_save, {{"http_img", std::string("a\0b", 3)}}, "'http_img'"},
      {"a line break in a referral URL", cmd_referrals_save, {{"ref_dn_0", "dc=a"}, {"ref_referral_0", "x\ny"}},
       "'ref_referral_0'"},
      {"a module line without port", cmd_modules_save, {{"mod_LDAP_port", ""}}, "needs a port"},
      {"a module word with a blank", cmd_modules_save, {{"mod_LDAP_port", "1"}, {"mod_LDAP_ip", "a b"}},
       "'mod_LDAP_ip'"},
      {"a module port that is no number", cmd_modules_save, {{"mod_LDAP_port", "38x"}}, "'mod_LDAP_port'"},
      {"a second module of the same name", cmd_modules_add,
       {{"mod_type", "ldap"}, {"mod_id", "ldap"}, {"mod_ip", "127.0.0.1"}}, "exists already"},
      {"a new module without address", cmd_modules_add, {{"mod_type", "ldap"}, {"mod_id", "L2"}}, "address"},
      {"an allow list with a blank", cmd_security_save, {{"sec_allow_ip", ""}, {"sec_LDAP_module_allow", "a b"}},
       "sec_LDAP_module_allow"},
      {"a limit that is no number", cmd_security_save, {{"sec_allow_ip", ""}, {"sec_LDAP_ip_connection", "-1"}},
       "sec_LDAP_ip_connection"},
      {"an empty raw text", cmd_save_ini, {{"ini", " \r\n"}}, "empty"},
      {"a missing raw text", cmd_save_ini, {}, "empty"},
  };
  for (const RefusalCase& c : cases) {
    write(ini_, before);
    std::filesystem::remove(folder_ / "kestrune.bak");
    run(c.handler, c.form);
    EXPECT_NE(get("error").find(c.error_part), std::string::npos) << c.what << ": " << get("error");
    EXPECT_EQ(read(ini_), before) << c.what;
    EXPECT_FALSE(std::filesystem::exists(folder_ / "kestrune.bak")) << c.what;
  }
}

TEST_F(SetupPagesTest, SavesAtTheSameTimeLoseNoChange) {
  // Each save reads, changes and writes the whole file: without one lock
  // per file a save would write back a copy that misses another's change.
  write(ini_, "workarea ./\r\n");
  constexpr int kThreads = 4;
  constexpr int kAdds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kAdds; ++i) {
        VariableSet variables;
        variables.set_form("mod_type", "ldap");
        variables.set_form("mod_id", "M" + std::to_string(t) + "_" + std::to_string(i));
        variables.set_form("mod_ip", "127.0.0.1");
        AdminRequest request(variables, site_, users_, secret_);
        cmd_modules_add(request, kLevelAdmin);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = read(ini_);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kAdds; ++i) {
      const std::string id = "M" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_NE(text.find(" 3600 50 " + id + "\r\n"), std::string::npos) << id;
    }
  }
}

TEST_F(SetupPagesTest, AMissingSettingsFileIsAnErrorNotSilence) {
  std::filesystem::remove(ini_);
  EXPECT_EQ(run(cmd_directories_save, {{"workarea", "/w"}}), "error/error.tpl");
  EXPECT_NE(get("error").find("Failed to open file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ini_));
  EXPECT_EQ(run(cmd_security_save, {{"sec_allow_ip", ""}}), "error/error.tpl");
  EXPECT_NE(get("error").find("Failed to load ini file"), std::string::npos);
}

TEST_F(SetupPagesTest, RawEditorSavedUnchangedGivesIdenticalBytesAndABackup) {
  const std::string ini = "workarea ./\nadmin_password {ssha}SECRET\nlast";
  write(ini_, ini);
  const testing::Expansion shown = testing::expand_with("||ini||", {}, {}, setup_block_rows());
  EXPECT_EQ(shown.output.find("SECRET"), std::string::npos);
  ASSERT_EQ(shown.output.front(), '\n');
  // What a browser sends back: the text unescaped, its lines ended by CR LF.
  std::string sent = foundation::find_replace(shown.output.substr(1), "\n", "\r\n");
  run(cmd_save_ini, {{"ini", sent}});
  EXPECT_EQ(get("error"), "<unset>");
  EXPECT_EQ(read(ini_), ini);
  EXPECT_EQ(read(folder_ / "kestrune.bak"), ini);
  EXPECT_EQ(get("reload_offer"), "true");

  const std::string users = read(users_file_);
  const testing::Expansion user_text = testing::expand_with("||user||", {}, {}, setup_block_rows());
  EXPECT_EQ(user_text.output.find("{ssha}"), std::string::npos);
  run(cmd_save_user, {{"user", user_text.output.substr(1)}});
  EXPECT_EQ(read(users_file_), users);
  EXPECT_EQ(read(folder_ / "user.bak"), users);
}

TEST_F(SetupPagesTest, UsersAddReplaceAndDelete) {
  const std::string before = read(users_file_);
  // A new user needs a password; nothing is written without one.
  run(cmd_users_add, {{"user_name", "cid"}, {"user_dn#0", "*"}, {"user_search#0", "true"}});
  EXPECT_NE(get("error").find("needs a password"), std::string::npos);
  EXPECT_EQ(read(users_file_), before);

  // Appended, password encoded at once, SEARCH then MODIFY; a row without
  // rights ends with ":".
  run(cmd_users_add, {{"user_name", "cid"}, {"user_pass", "cidpw"}, {"user_dn#0", "*"}, {"user_search#0", "true"},
                      {"user_modify#0", "true"}, {"user_dn#1", "ou=x"}, {"user_extended#2", "true"}});
  std::string text = read(users_file_);
  ASSERT_EQ(text.find(before), 0u);
  EXPECT_EQ(text.find("cidpw"), std::string::npos);
  const std::size_t at = text.find("cid:{ssha}");
  ASSERT_NE(at, std::string::npos);
  const std::string stored = text.substr(at + 4, text.find(':', at + 4) - at - 4);
  EXPECT_EQ(text.substr(before.size()), "cid:" + stored + ":*:,SEARCH,MODIFY\r\ncid:" + stored + ":ou=x:\r\n");
  ldap::Users check;
  check.load_users(folder_.string());
  EXPECT_TRUE(check.check_user("cid", "cidpw", nullptr, "127.0.0.1", nullptr));

  // Another spelling replaces the same user, an empty password keeps the
  // stored one, and ALL, EXTENDED, HIDDEN and ADMIN are written.
  run(cmd_users_add, {{"user_name", "CID"}, {"user_pass", ""}, {"user_admin", "true"}, {"user_dn#0", "*"},
                      {"user_all#0", "true"}, {"user_extended#0", "true"}, {"user_hidden#0", "20"}});
  EXPECT_EQ(read(users_file_), before + "cid:" + stored + ":*:,ADMIN,ALL,EXTENDED,HIDDEN20\r\n");

  // ":" in a field would shift the fields.
  run(cmd_users_add, {{"user_name", "eve:x"}, {"user_pass", "p"}, {"user_dn#0", "*"}});
  EXPECT_NE(get("error").find("':'"), std::string::npos);
  run(cmd_users_add, {{"user_name", "eve"}, {"user_pass", "p"}, {"user_dn#0", "*"}, {"user_hidden#0", "300"}});
  EXPECT_NE(get("error").find("user_hidden#0"), std::string::npos);

  // GUEST is the empty-named user.
  run(cmd_users_add, {{"user_name", "guest"}, {"user_dn#0", "*"}, {"user_search#0", "true"}, {"user_modrn#0", "1"}});
  EXPECT_NE(read(users_file_).find("\r\n::*:,SEARCH,MODRN\r\n"), std::string::npos);
  EXPECT_EQ(read(users_file_).find(":::,SEARCH"), std::string::npos);

  run(cmd_users_del, {{"user_name", "Cid"}});
  EXPECT_EQ(read(users_file_).find("cid:"), std::string::npos);
  EXPECT_NE(read(users_file_).find("ann:{ssha}ANN"), std::string::npos);
  run(cmd_users_del, {{"user_name", "nobody"}});
  EXPECT_NE(get("error").find("No user"), std::string::npos);
}

TEST_F(SetupPagesTest, UserBlocksShowRulesInFileOrderWithEveryRight) {
  write(users_file_,
        "root:{ssha}R:*:,ADMIN,ALL\r\nann:{ssha}A:ou=a:,MODIFY,EXTENDED\r\nann:{ssha}A:*:,SEARCH,HIDDEN5\r\n::*:\r\n");
  const std::string list =
      testing::expand_with("||begin_users||[||user_name||/||user_dn||=||user_access||]||end_users||", {}, {},
                           setup_block_rows())
          .output;
  EXPECT_EQ(list, "[root/*=ALL][ann/*ou=a=MODIFY,EXTENDED][ann/*=SEARCH,HIDDEN5][GUEST/*=none]");
  const std::string rows =
      testing::expand_with("||begin_users_access||<||count||:||user_dn||||ifdef||user_modify||:M||endif||"
                           "||ifdef||user_search||:S||endif||||ifdef||user_extended||:E||endif||"
                           "||ifdef||user_hidden||:H||user_hidden||||endif||>||end_users_access||",
                           {{"user_name", "ANN"}}, {}, setup_block_rows())
          .output;
  EXPECT_EQ(rows, "<0:*ou=a:M:E><1:*:S:H5><2:><3:>");
  const std::string root =
      testing::expand_with("||begin_users_access||||ifdef||user_all||all||endif||||end_users_access||",
                           {{"user_name", "root"}}, {}, setup_block_rows())
          .output;
  EXPECT_EQ(root, "all");
}

TEST_F(SetupPagesTest, SettingsBlocksShowModulesLimitsAndRows) {
  write(ini_,
        "module ldap 127.0.0.1 389 0 0 LDAP 10.*\r\nmodule http 127.0.0.1 0\r\nmodule manager 127.0.0.1 6626\r\n"
        "max_ip_connection ldap 5\r\nmax_pass_guess LDAP 3 60 300\r\nbase_dn dc=a\r\n"
        "referral ldap://r/ \"ou=Big Team,dc=a\"\r\n");
  const BlockTable blocks = setup_block_rows();
  EXPECT_EQ(testing::expand_with("||begin_ini_modules||[||module_id||,||module_port||,||module_timeout||,"
                                 "||module_max||,||ifdef||module_allow||||module_allow||||else||-||endif||]"
                                 "||end_ini_modules||",
                                 {}, {}, blocks)
                .output,
            "[LDAP,389,3600,0,10.*][none,6626,3600,0,-]");
  EXPECT_EQ(testing::expand_with("||begin_ini_ip_limits||[||module_id||:||ip_connection||:"
                                 "||ifdef||ip_rate_number||r||else||-||endif||:||pass_guess_block||]"
                                 "||end_ini_ip_limits||",
                                 {}, {}, blocks)
                .output,
            "[LDAP:5:-:300]");
  EXPECT_EQ(testing::expand_with("||begin_ini_basedn||[||count||=||basedn||]||end_ini_basedn||", {}, {}, blocks)
                .output,
            "[0=dc=a][1=][2=]");
  EXPECT_EQ(testing::expand_with("||begin_ini_referrals||[||count||=||dn||@||referral||]||end_ini_referrals||", {},
                                 {}, blocks)
                .output,
            "[0=ou=Big Team,dc=a@ldap://r/][1=@][2=@]");
}

}  // namespace
}  // namespace kestrune::web
