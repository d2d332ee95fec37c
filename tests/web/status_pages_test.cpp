// The status pages' texts and blocks: elapsed times, field flags, thread
// identities, the named lock rows, the log viewer's escaping, and the rule
// that no body is expanded while the structure it lists is locked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "foundation/log.h"
#include "foundation/named_locks.h"
#include "foundation/thread_registry.h"
#include "schema/schema.h"
#include "template_fixture.h"
#include "web/admin/status_blocks.h"
#include "web/admin/status_format.h"

namespace kestrune::web {
namespace {

using testing::expand_with;

TEST(StatusFormat, ElapsedText) {
  struct Case {
    std::int64_t instant;
    const char* expected;
  };
  const std::int64_t now = 1'000'000;
  const Case cases[] = {
      {0, "Yet to do"},          {-5, "Yet to do"},      {now + 30, "in 30sec"}, {now + 1, "in 1sec"},
      {now, "0sec"},             {now - 59, "59sec"},    {now - 60, "1.0min"},   {now - 90, "1.5min"},
      {now - 3599, "60.0min"},   {now - 3600, "1.0hour"}, {now - 5400, "1.5hour"},
  };
  for (const Case& c : cases) EXPECT_EQ(elapsed_text(c.instant, now), c.expected) << c.instant - now;
}

TEST(StatusFormat, FieldExtraNamesFlagsInOrderAndOnlyTheFirstCoding) {
  struct Case {
    std::uint32_t flags;
    std::optional<std::string> match;
    const char* expected;
  };
  const int hidden3 = 3 << 12;
  const Case cases[] = {
      {0, std::nullopt, ""},
      {schema::kFlagSingleValue | schema::kFlagCodedSsha | static_cast<std::uint32_t>(hidden3), std::nullopt,
       "SINGLE HIDDEN3 CODE_SSHA"},
      {schema::kFlagCodedSha | schema::kFlagCodedMd5, std::nullopt, "CODE_SHA"},
      {schema::kFlagMatchCase | schema::kFlagAdminMod | schema::kFlagSystemMod, std::nullopt, "MATCH_CASE ADMIN SYSTEM"},
      {schema::kFlagMatch, std::string("*@example.com"), "MATCH(*@example.com)"},
  };
  for (const Case& c : cases) {
    schema::SchemaField field;
    field.flags = c.flags;
    field.match = c.match;
    EXPECT_EQ(field_extra_text(field), c.expected) << std::hex << c.flags;
  }
}

TEST(StatusFormat, ThreadIdentityAndTypeNames) {
  for (const char* good : {"12:34", "1:0", "999999:1"}) EXPECT_TRUE(identity_text_valid(good)) << good;
  for (const char* bad : {"", "12", ":34", "12:", "0:5", "-1:2", "1:2:3", "a:b", "1 :2", "12:34<x>", "1234567890:1"}) {
    EXPECT_FALSE(identity_text_valid(bad)) << bad;
  }
  EXPECT_EQ(field_type_text(schema::kTypeOidString), "IOD String");
  EXPECT_EQ(field_type_text(8), "Time");
  EXPECT_EQ(field_type_text(0), "Unknown");
  EXPECT_EQ(field_type_text(9), "Unknown");
  EXPECT_EQ(counter_text(0), "0");
  EXPECT_EQ(counter_text(12'345'678'901ull), "12345678901");
}

std::string expand_status(const std::string& text, const testing::Pairs& variables = {}) {
  return expand_with(text, variables, {}, status_block_rows()).output;
}

TEST(StatusBlocks, NamedLocksListAllSixteenInTableOrder) {
  foundation::mutex_define_all();
  const std::string out = expand_status("||begin_mutex_main||[||mutex_id||=||mutex_name||]||end_mutex_main||");
  std::string expected;
  for (const foundation::NamedLockRow& row : foundation::kNamedLocks) {
    expected += "[" + std::to_string(row.number) + "=" + row.name + "]";
  }
  EXPECT_EQ(out, expected);
  // A lock this thread holds shows its holder; the others show none.
  {
    foundation::NamedLockGuard held(foundation::kLockDynamic);
    const std::string rows =
        expand_status("||begin_mutex_main||||ifdef||mutex_pid||<||mutex_name|| ||mutex_count||>||endif||||end_mutex_main||");
    EXPECT_EQ(rows, "<LDAP_DYNAMIC 1>");
  }
}

TEST(StatusBlocks, BinSlotsListEveryOneAndMarkTheBusy) {
  foundation::mutex_define_all();
  foundation::mutex_take_slot(7);
  const std::string out = expand_status("||begin_mutex_bin||||ifequal||mutex_write||Yes||(||mutex_id||)||else||.||endif||||end_mutex_bin||");
  foundation::mutex_give_slot(7);
  EXPECT_EQ(out.size(), 1999u + 3u);
  EXPECT_EQ(out.substr(7, 3), "(7)");
}

// A body that reads the thread list from another thread: were the list
// still locked while the body expands, the reader would not get through.
void probe_thread_list(TemplateEngine& engine, VariableSet&, const BlockCall&) {
  // Detached, so a reader stuck behind a held lock fails the test instead of
  // hanging it; it finishes once the lock is given back.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> read = done->get_future();
  std::thread([done] {
    foundation::thread_registry().snapshot();
    done->set_value();
  }).detach();
  engine.write(read.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? "free" : "LOCKED");
}

TEST(StatusBlocks, ThreadRowsAreExpandedWithTheListReleased) {
  foundation::thread_registry().register_thread("Status Probe Thread");
  std::vector<BlockRow> rows(status_block_rows().begin(), status_block_rows().end());
  rows.push_back({"probe", probe_thread_list, "", 0});
  const std::string out =
      expand_with("||begin_threads||||ifequal||thread_title||Status Probe Thread||<||probe||>||endif||||end_threads||", {},
                  {}, rows)
          .output;
  foundation::thread_registry().unregister();
  EXPECT_EQ(out, "<free>");
}

TEST(StatusBlocks, LogViewerEscapesEveryLine) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / "kestrune_status_log_test";
  std::filesystem::create_directories(directory);
  auto log = std::make_shared<foundation::LogFile>();
  ASSERT_TRUE(log->open(directory.string(), "kestrune.log", true));
  foundation::log_make_current(log);
  log->write(foundation::kLogInfo, "HTTP:1:2: Command {/<script>alert(1)</script>} & more");
  log->flush();
  const std::string out = expand_status("<pre>||display_log||</pre>");
  foundation::log_make_current(nullptr);
  log->close();
  std::filesystem::remove_all(directory);
  EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
  EXPECT_NE(out.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << out;
  EXPECT_NE(out.find("&amp; more"), std::string::npos) << out;
  // Without a log the page says so.
  EXPECT_EQ(expand_status("||display_log||"), "No 'kestrune.log' setup");
}

TEST(StatusBlocks, PartnerLogsShowNothingWithoutReplication) {
  // The tag comes from a form: without configured partners no file is read,
  // whatever the value names.
  EXPECT_EQ(expand_status("[||rep_log||][||crc_log||]", {{"tagname", "../../etc/passwd"}}), "[][]");
}

}  // namespace
}  // namespace kestrune::web
