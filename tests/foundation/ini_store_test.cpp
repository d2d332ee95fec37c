// Settings file parsing and the rules of known settings.
#include "foundation/ini_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrune::foundation {
namespace {

// Checks how a settings store reads an ini file and answers for its values, running real files
// through it in a temporary folder. Most tests call the fixture's load(), which writes the text to
// disk, loads the table of known settings, reads the file and hands back the store to query. Tests
// that need another order, such as reading a file before the table, build the store themselves.
// Reports from stores given the capture callback gather in one global string, which SetUp empties
// before each fixture test.
std::string g_last_report;
// Takes printf-style arguments, as the store's report callbacks do. vsnprintf cuts a report to
// 1023 characters, and appending keeps earlier reports searchable.
void capture(const char* format, ...) {
  char text[1024];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  g_last_report += text;
}

class IniStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process share the path, so TearDown has to empty it between them.
    dir_ = std::filesystem::temp_directory_path() / ("ini_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    g_last_report.clear();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    // Binary mode keeps "\r\n" and "\n" exactly as the test wrote them. The temporary stream
    // closes at the end of this statement, so the text is on disk before a load reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // The table comes first so that the rules of known settings apply to the file's lines, and the
  // blank rule is set before the lines it governs are read. The checks are EXPECT, not ASSERT,
  // because a function that returns a value cannot use ASSERT.
  std::unique_ptr<IniStore> load(const std::string& text, std::string_view selector = {},
                                 std::optional<std::string> host = std::string("none"), bool blanks = false) {
    write("kestrune.ini", text);
    auto store = std::make_unique<IniStore>(capture, capture);
    EXPECT_TRUE(store->load_table(true));
    store->allow_blank(blanks);
    // The name goes in without its extension, yet the file read is kestrune.ini.
    EXPECT_TRUE(store->load_file(dir_.string(), "kestrune", selector, host, std::string("agent")));
    return store;
  }

  std::filesystem::path dir_;
};

TEST_F(IniStoreTest, ValuesLoseSurroundingBlanksCommentsAndCrlf) {
  auto store = load("# comment\r\nworkarea   c:\\data\\  \r\n\r\n  domain\texample.com\t\r\nempty_one\r\n");
  // The backslash ending the value stays; only the blanks after it go.
  EXPECT_EQ(store->get("workarea"), "c:\\data\\");
  EXPECT_EQ(store->get("DOMAIN"), "example.com");
  EXPECT_FALSE(store->get("# comment").has_value());
  EXPECT_EQ(store->loaded_path(), (dir_ / "kestrune.ini").string());
}

TEST_F(IniStoreTest, ContinuationLinesJoinWithoutLeadingTabs) {
  // A "/" at the end of a line joins the next one. It goes together with the blank before it, and
  // so do the tabs that open the next line: "dc=example, /" and "dc=com" give "dc=example,dc=com".
  auto store = load("base_dn dc=example, /\n\t\tdc=com\nother a /\n\tb /\n\tc\n");
  EXPECT_EQ(store->get("base_dn"), "dc=example,dc=com");
  EXPECT_EQ(store->get("other"), "abc");
}

TEST_F(IniStoreTest, MultiValuedKeepFileOrderSingleValuedKeepLast) {
  auto store = load("module ldap 127.0.0.1 389\nmodule http ALL 80\nlog_level debug\nlog_level error\n");
  EXPECT_EQ(store->values("module"), (std::vector<std::string>{"ldap 127.0.0.1 389", "http ALL 80"}));
  EXPECT_EQ(store->get("log_level"), "error");
}

TEST_F(IniStoreTest, DefaultsFallbacksAndAlias) {
  // Start-up allows blanks, so an empty "log_path" line replaces the default.
  auto store = load("workarea /srv/k/\nlog_path\nmax_log_size 5000\n", {}, std::string("none"), true);
  EXPECT_EQ(store->get("dictionary"), "words.dat");
  // The file leaves log_path empty, so the answer asked for with true is the workarea value.
  EXPECT_EQ(store->get("log_path", true), "/srv/k/");
  // The file sets max_log_size, but both names read 5000; a name that was not found would give the
  // fallback 0.
  EXPECT_EQ(store->get_int("log_size", 0), 5000);
  EXPECT_EQ(store->get_int("max_log_size", 0), 5000);
}

TEST_F(IniStoreTest, ProtectedSettingsFrozenAfterLoad) {
  auto store = load("workarea /a/\nmodule ldap ALL 389\nlog_level info\n");
  EXPECT_EQ(store->set("workarea", "/b/"), kIniRefusedKnown);
  EXPECT_NE(g_last_report.find("INI: Setting {workarea=/b/} not added (INVALID CHANGE)"), std::string::npos);
  EXPECT_EQ(store->get("workarea"), "/a/");
  // Removal is refused as well as change, so the one module line is still there afterwards.
  EXPECT_FALSE(store->remove_value("module"));
  EXPECT_EQ(store->values("module").size(), 1u);
  EXPECT_EQ(store->set("log_level", "debug"), 1);
  EXPECT_EQ(store->get("log_level"), "debug");
  // The refused workarea change leaves no trace here; just the accepted one is listed.
  EXPECT_EQ(store->changed_names(), std::vector<std::string>{"log_level"});
}

TEST_F(IniStoreTest, BooleanIsThreeValued) {
  auto store = load("a Checked\nb TRUE\nc 1\nd on\ne no\nf 0\ng off\nh yesterday\n");
  // Set values answer 1 or -1 and a missing name 0. As -1 is also nonzero, a caller must compare
  // with 1 and not use the result as a plain truth value.
  for (const char* name : {"a", "b", "c", "d", "h"}) EXPECT_EQ(store->get_bool(name), 1) << name;
  for (const char* name : {"e", "f", "g"}) EXPECT_EQ(store->get_bool(name), -1) << name;
  EXPECT_EQ(store->get_bool("missing"), 0);
}

TEST_F(IniStoreTest, HostAndAgentSections) {
  // Each section carries a setting that shows whether it was read. The host matches despite its
  // case, "ag" matches the agent "agent" as a prefix, and "after" shows that settings following
  // the last vend count again.
  std::string text =
      "domain all\n"
      "vhost other.example\ndomain other\nvend\n"
      "vhost MINE.example\nlog_level debug\nvend\n"
      "vagent Mozilla\nagent_only moz\nvend\n"
      "vagent ag\nagent_only prefix\nvend\n"
      "after yes\n";
  auto store = load(text, "vhost", std::string("mine.example"));
  EXPECT_EQ(store->get("domain"), "all");
  EXPECT_EQ(store->get("log_level"), "debug");
  EXPECT_EQ(store->get("agent_only"), "prefix");
  EXPECT_EQ(store->get("after"), "yes");
  // This is the host passed to the load, in its own spelling, not the "MINE.example" of the file.
  EXPECT_EQ(store->get("vhost"), "mine.example");
  EXPECT_EQ(store->get("wml_agent"), "agent");
  // Without a selector every line is a setting.
  auto plain = load(text, {});
  // Now "domain other" is an ordinary line after "domain all", and a single-valued setting keeps
  // its last value.
  EXPECT_EQ(plain->get("domain"), "other");
}

TEST_F(IniStoreTest, ValuesFromFileOnlyForFromFileSettingsAndUserSettings) {
  write("pw.txt", "first\r\nsecond\n");
  std::string ref = "|" + (dir_ / "pw.txt").string();
  // The same reference is given to three names: the first two are replaced by the file's lines,
  // while base_dir keeps the text as written. A reference to a file that cannot be read also stays
  // as text.
  auto store = load("managers_password " + ref + "\nuser_list " + ref + "\nbase_dir " + ref +
                    "\nmissing_file |/no/such/file\n");
  EXPECT_EQ(store->get("managers_password"), "second");  // single-valued: the last line stays
  EXPECT_EQ(store->get("user_list"), "second");
  EXPECT_EQ(store->get("base_dir"), ref);
  EXPECT_EQ(store->get("missing_file"), "|/no/such/file");
  store->set_hide(true);
  // The value was readable a few lines up, so hiding acts on the lookup and needs no new load.
  EXPECT_FALSE(store->get("managers_password").has_value());
}

TEST_F(IniStoreTest, SecretsNeverReachTheReports) {
  auto store = load("admin_password topsecret1\nldap_bind_pass topsecret2\napi_key topsecret3\nplain visible\n");
  EXPECT_EQ(store->get("admin_password"), "topsecret1");
  EXPECT_EQ(store->get("api_key"), "topsecret3");
  store->set("admin_password", "topsecret4");
  // The four secrets share this prefix, so one search covers the three loaded values and the one
  // set later.
  EXPECT_EQ(g_last_report.find("topsecret"), std::string::npos) << g_last_report;
  // Proves that values do get reported, so the search above did not pass merely because the
  // reports were empty.
  EXPECT_NE(g_last_report.find("visible"), std::string::npos);
  EXPECT_NE(g_last_report.find("xxxxx"), std::string::npos);
}

TEST_F(IniStoreTest, MissingFileFallsBackToTmpAndLeavesStoreUnchanged) {
  IniStore store(capture, capture);
  store.load_table(true);
  EXPECT_FALSE(store.load_file(dir_.string(), "absent"));
  EXPECT_NE(g_last_report.find("Cannot open file"), std::string::npos);
  // There is no saved.ini, just the .tmp beside it, so a successful load must have come from that
  // file.
  write("saved.ini.tmp", "domain fromtmp\n");
  EXPECT_TRUE(store.load_file(dir_.string(), "saved"));
  EXPECT_EQ(store.get("domain"), "fromtmp");
}

TEST_F(IniStoreTest, FileLoadedBeforeTheTableStillReadsKnownAndUserNames) {
  write("early.ini", "workarea /tmp/w\nmy_own value\n");
  IniStore store;
  // Here the name already has its extension, and the load accepts that too.
  ASSERT_TRUE(store.load_file(dir_.string(), "early.ini"));
  EXPECT_EQ(store.get("workarea"), "/tmp/w");
  EXPECT_EQ(store.get("my_own"), "value");
}

TEST_F(IniStoreTest, UnexpectedNamePatternRefusesOtherNames) {
  write("kestrune.ini", "web_title x\nstray y\n");
  IniStore store(capture, capture);
  store.load_table(true);
  store.set_unexpected_pattern("web_*");
  // A refused name does not fail the load: the result is still true and the other line is kept.
  ASSERT_TRUE(store.load_file(dir_.string(), "kestrune"));
  EXPECT_EQ(store.get("web_title"), "x");
  EXPECT_FALSE(store.get("stray").has_value());
  EXPECT_NE(g_last_report.find("Unexpected ini value {stray=y}"), std::string::npos);
}

TEST_F(IniStoreTest, ReadersGetCopiesWhileAnotherThreadSets) {
  auto store = load("domain aaaa\n");
  std::thread writer([&] {
    // Each value is one letter repeated 100 to 149 times, and letter and length change from one
    // round to the next. A reader that saw a half-made change could therefore find two different
    // letters.
    for (int i = 0; i < 2000; ++i) store->set("domain", std::string(100 + i % 50, 'a' + i % 26));
  });
  for (int i = 0; i < 2000; ++i) {
    auto value = store->get("domain");
    ASSERT_TRUE(value.has_value());
    // Must come before the next check, which reads the first character.
    ASSERT_FALSE(value->empty());
    ASSERT_EQ(value->find_first_not_of((*value)[0]), std::string::npos);
  }
  // The thread uses the store by reference, so it has to end before the store is destroyed.
  writer.join();
}

TEST(IniSettingsSlot, HoldsTheCurrentStoreUntilCleared) {
  auto store = std::make_shared<IniStore>();
  set_current_settings(store);
  EXPECT_EQ(current_settings().get(), store.get());
  // Clearing the slot also keeps this store from staying current for later tests.
  set_current_settings(nullptr);
  EXPECT_EQ(current_settings(), nullptr);
}

}  // namespace
}  // namespace kestrune::foundation
