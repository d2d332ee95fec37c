// The LDIF reader against the writer (every record kind round-trips, with
// base64 and folded lines and CR LF separators), standard input written by
// hand, and a table of damaged records that must fail naming their line.
#include "exchange/ldif_reader.h"

#include <gtest/gtest.h>

namespace kestrune::exchange {
namespace {

bool same(const LdifChangeRecord& a, const LdifChangeRecord& b) {
  if (a.dn != b.dn || a.type != b.type || a.comments != b.comments || a.new_rdn != b.new_rdn ||
      a.delete_old_rdn != b.delete_old_rdn || a.new_superior != b.new_superior ||
      a.attributes.size() != b.attributes.size() || a.modifications.size() != b.modifications.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.attributes.size(); ++i) {
    if (a.attributes[i].name != b.attributes[i].name || a.attributes[i].values != b.attributes[i].values) return false;
  }
  for (std::size_t i = 0; i < a.modifications.size(); ++i) {
    const auto& x = a.modifications[i];
    const auto& y = b.modifications[i];
    if (x.op != y.op || x.name != y.name || x.values != y.values) return false;
  }
  return true;
}

TEST(LdifReader, ReadsBackWhatTheWriterWrites) {
  std::vector<LdifChangeRecord> records(4);
  records[0].comments = {"Time: 10:00:00am", "Instant: 1.000"};
  records[0].dn = "cn=J\xC3\xBCrgen,o=x";
  records[0].attributes = {{"objectClass", {"top", "person"}},
                           {"description", {std::string(300, 'd'), " lead", "trail ", std::string("\0\xFF\n", 3)}}};
  records[1].dn = "cn=a,o=x";
  records[1].type = LdifChangeType::kModify;
  records[1].modifications = {{LdifModifyOp::kDelete, "mail", {}}, {LdifModifyOp::kReplace, "sn", {"b", ""}},
                              {LdifModifyOp::kAdd, "cn", {"c"}}};
  records[2].dn = "cn=a,o=x";
  records[2].type = LdifChangeType::kModRdn;
  records[2].new_rdn = "cn=b";
  records[2].delete_old_rdn = true;
  records[2].new_superior = "o=y";
  records[3].dn = "cn=b,o=y";
  records[3].type = LdifChangeType::kDelete;
  std::string text;
  for (const auto& record : records) text += "\r\n" + ldif_change_record(record);
  LdifReader reader(text);
  for (const auto& expected : records) {
    auto read = reader.next();
    ASSERT_TRUE(read) << reader.error();
    EXPECT_TRUE(same(read->record, expected)) << expected.dn;
  }
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.error().empty()) << reader.error();
}

TEST(LdifReader, ContentRecordsAndHandWrittenInput) {
  LdifReader reader(
      "version: 1\n# a comment\n\ndn: cn=a,o=x\nobjectClass: person\ncn: a\n sn\n\n"
      "dn:: Y249YixvPXg=\nchangetype: modify\nreplace: sn\nsn: q\n\n");
  auto first = reader.next();
  ASSERT_TRUE(first) << reader.error();
  EXPECT_EQ(first->record.type, LdifChangeType::kAdd);
  ASSERT_EQ(first->record.attributes.size(), 2u);
  EXPECT_EQ(first->record.attributes[1].values[0], "asn");  // folded
  EXPECT_EQ(first->line, 4u);
  auto second = reader.next();
  ASSERT_TRUE(second) << reader.error();
  EXPECT_EQ(second->record.dn, "cn=b,o=x");
  ASSERT_EQ(second->record.modifications.size(), 1u) << "the last \"-\" may be left out";
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.error().empty());
}

TEST(LdifReader, DamagedRecordsFailWithTheirLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cn: a\n", "line 1"},
      {"dn: a\nchangetype: rename\n", "line 2"},
      {"dn: a\nchangetype: delete\ncn: x\n", "line 3"},
      {"dn: a\nchangetype: modify\nsn: x\n", "line 3"},
      {"dn: a\nchangetype: modify\nreplace: sn\ncn: x\n", "line 4"},
      {"dn: a\nchangetype: add\n-\n", "line 3"},
      {"dn: a\nchangetype: modrdn\ndeleteoldrdn: 1\n", "line 1"},
      {"dn: a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 2\n", "line 4"},
      {"dn: a\n", "line 1"},
      {"dn:: !!!\ncn: a\n", "line 1"},
      {"dn: a\njpegPhoto:< file:///etc/shadow\n", "line 2"},
      {"dn: a\nbad name: x\n", "line 2"},
      {"dn: a\ncn\n", "line 2"},
  };
  for (const auto& [text, where] : cases) {
    LdifReader reader(text);
    EXPECT_FALSE(reader.next()) << text;
    EXPECT_EQ(reader.error().rfind(where + ":", 0), 0u) << text << " -> " << reader.error();
    EXPECT_FALSE(reader.next());
  }
}

}  // namespace
}  // namespace kestrune::exchange
