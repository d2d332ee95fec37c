// The replication settings page's file: the lines written for a form, the
// comments that keep replication off, secrets kept when the form leaves
// them empty, no line added by a value with a line break, and the file read
// back into the page's variables.
#include "web/admin/replicate_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/file_utils.h"
#include "web/template/variable_set.h"

namespace kestrune::web {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

VariableSet form(std::initializer_list<std::pair<const char*, const char*>> fields) {
  VariableSet variables;
  for (const auto& [name, value] : fields) variables.set_form(name, value);
  return variables;
}

TEST(ReplicateSetup, WithoutATagReplicationStaysOff) {
  const VariableSet v = form({{"replicate_min_send", "20"}});
  const auto lines = lines_of(replicate_ini_text(v, "/w", "", {}));
  ASSERT_GT(lines.size(), 40u);
  EXPECT_EQ(lines[0], "# Warning this file is written by Kestrune v2.0e (build 3)");
  EXPECT_EQ(lines[17], "#\tldap_server: Must point to a 'replicate' module if not this will not replicate the data.");
  EXPECT_EQ(lines[22], "# module replicate all 6630 3600 10 rep 127.0.0.1,10.0.0.*,192.168.1.*,192.168.0.*");
  EXPECT_EQ(lines[23], "# replicate_tag main");
  EXPECT_TRUE(has_line(lines, "replicate_min_send 20"));
  EXPECT_TRUE(has_line(lines, "# replicate_max_check 300"));
  EXPECT_TRUE(has_line(lines, "# log_replicate /w/log"));
  EXPECT_TRUE(has_line(lines, "# replicate main \"*\" 127.0.0.1:6630"));
  EXPECT_TRUE(has_line(lines, "# shell main \"*\" \"add=127.0.0.1:389 manager_dn manager_password\" LDAP,PROCESS"));
  for (const std::string& line : lines) EXPECT_NE(line.rfind("module ", 0), 0u) << line;
}

TEST(ReplicateSetup, AFullFormWritesEveryValueLine) {
  const VariableSet v = form({{"replicate_tag", "east"},
                              {"replicate_ip", "10.0.0.*"},
                              {"replicate_base_directory", "/w/replicate"},
                              {"log_replicate", "true"},
                              {"replicate_username", "mirror"},
                              {"replicate_password", "s3cret"},
                              {"replicate_crc_time", "900"},
                              {"rep_main_ip", "west:6630"},
                              {"rep_main_dn", "*,dc=example,dc=com"},
                              {"rep_back_ip", "north:6630"},
                              {"rep_back_dn", ""},
                              {"rep_dn_1", "*"},
                              {"rep_dn_3", "*,ou=x"},
                              {"replicate_write_through", "true"},
                              {"replicate_mgr_dn", "cn=manager"},
                              {"replicate_mgr_pass", "mpw"},
                              {"replicate_main_ip", "west:389"},
                              {"replicate_backup_ip", "north:389"}});
  const auto lines = lines_of(replicate_ini_text(v, "/w", "https://docs.example/manual", {}));
  EXPECT_EQ(lines[9], "#       https://docs.example/manual");
  EXPECT_EQ(lines[22], "module replicate all 6630 3600 10 rep 10.0.0.*");
  EXPECT_EQ(lines[23], "replicate_tag east");
  for (const char* expected :
       {"replicate_base_directory /w/replicate", "log_replicate /w/log", "replicate_username mirror",
        "replicate_password s3cret", "replicate_crc_check 900", "replicate main \"*,dc=example,dc=com\" west:6630",
        "# replicate back \"*\" 127.0.0.1:6630", "replicate_in \"*\"", "replicate_in \"*,ou=x\"",
        "replicate_write_through true",
        "shell main \"*\" \"add=west:389/north:389 cn=manager mpw\" LDAP,PROCESS",
        "shell main \"*\" \"modrn=west:389/north:389 cn=manager mpw\" LDAP,PROCESS"}) {
    EXPECT_TRUE(has_line(lines, expected)) << expected;
  }
}

TEST(ReplicateSetup, EmptySecretsKeepTheFilesAndBreaksAddNoLine) {
  const VariableSet v = form({{"replicate_tag", "east\r\nmodule ldap all 389 3600 10 evil"},
                              {"replicate_password", ""},
                              {"replicate_write_through", "true"},
                              {"replicate_mgr_dn", "cn=manager"},
                              {"replicate_main_ip", "west:389"}});
  const auto lines = lines_of(replicate_ini_text(v, "/w", "", {"kept-secret", "kept-manager"}));
  EXPECT_TRUE(has_line(lines, "replicate_password kept-secret"));
  EXPECT_TRUE(has_line(lines, "shell main \"*\" \"add=west:389 cn=manager kept-manager\" LDAP,PROCESS"));
  EXPECT_TRUE(has_line(lines, "replicate_tag east  module ldap all 389 3600 10 evil"));
  for (const std::string& line : lines) EXPECT_NE(line.rfind("module ldap", 0), 0u) << line;
}

class ReplicateSetupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::filesystem::temp_directory_path() / ("kestrune_rep_setup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(work_);
  }
  void TearDown() override { std::filesystem::remove_all(work_); }
  std::filesystem::path work_;
};

TEST_F(ReplicateSetupFile, WithoutTheFileTheFormProposesSafeDefaults) {
  VariableSet v;
  const ReplicateSecrets secrets = load_replicate_setup(v, work_.string());
  EXPECT_EQ(v.get("replicate_ip"), "127.0.0.1,10.0.0.*,192.168.1.*,192.168.0.*");
  EXPECT_EQ(v.get("replicate_mgr_dn"), "manager");
  EXPECT_EQ(v.get("rep_rep6_dn"), "*");
  EXPECT_EQ(v.get("replicate_crc_time"), "3600");
  EXPECT_FALSE(v.get("replicate_password"));
  EXPECT_EQ(secrets.password, "");
}

TEST_F(ReplicateSetupFile, AWrittenFileReadsBackIntoTheForm) {
  const VariableSet written = form({{"replicate_tag", "east"},
                                    {"replicate_ip", "10.0.0.*"},
                                    {"replicate_password", "s3cret"},
                                    {"replicate_max_check", "120"},
                                    {"rep_rep2_ip", "west:6630"},
                                    {"rep_rep2_dn", "*,dc=x"},
                                    {"rep_dn_1", "*,dc=x"},
                                    {"replicate_write_through", "true"},
                                    {"replicate_mgr_dn", "cn=boss"},
                                    {"replicate_mgr_pass", "mpw"},
                                    {"replicate_main_ip", "west:389"},
                                    {"replicate_backup_ip", "north:389"}});
  ASSERT_TRUE(foundation::safe_write_file((work_ / "replicate.ini").string(),
                                          replicate_ini_text(written, work_.string(), "", {})));
  VariableSet v;
  const ReplicateSecrets secrets = load_replicate_setup(v, work_.string());
  EXPECT_EQ(v.get("replicate_tag"), "east");
  EXPECT_EQ(v.get("replicate_ip"), "10.0.0.*");
  EXPECT_EQ(v.get("replicate_max_check"), "120");
  EXPECT_EQ(v.get("rep_rep2_ip"), "west:6630");
  EXPECT_EQ(v.get("rep_rep2_dn"), "*,dc=x");
  EXPECT_EQ(v.get("rep_main_dn"), "*");
  EXPECT_EQ(v.get("rep_dn_1"), "*,dc=x");
  EXPECT_EQ(v.get("replicate_write_through"), "true");
  EXPECT_EQ(v.get("replicate_main_ip"), "west:389");
  EXPECT_EQ(v.get("replicate_backup_ip"), "north:389");
  EXPECT_EQ(v.get("replicate_mgr_dn"), "cn=boss");
  // The secrets come back to the caller, never into the page.
  EXPECT_FALSE(v.get("replicate_password"));
  EXPECT_FALSE(v.get("replicate_mgr_pass"));
  EXPECT_EQ(secrets.password, "s3cret");
  EXPECT_EQ(secrets.manager_password, "mpw");
}

}  // namespace
}  // namespace kestrune::web
