// The checksum comparison: verdict lines for equal, differing and missing
// rows, the drill-down below a row whose own sums differ (and a partner
// that refuses it), and the STATS row parser.
#include "replication/crc_report.h"

#include <map>

#include <gtest/gtest.h>

namespace kestrune::replication {
namespace {

schema::DataChecksum row(const char* name, int count, uint32_t own, uint32_t subtree) {
  schema::DataChecksum r;
  if (name) r.name = name;
  r.count = count;
  r.own_sum = own;
  r.subtree_sum = subtree;
  return r;
}

struct FakeSources : CrcSources {
  std::map<std::string, std::vector<schema::DataChecksum>> partner, local;
  std::map<std::string, std::string> refusals;
  std::vector<std::string> asked;
  bool partner_rows(const std::string& name, std::vector<schema::DataChecksum>& rows, std::string& refusal) override {
    asked.push_back(name);
    if (refusals.count(name)) {
      refusal = refusals[name];
      return false;
    }
    rows = partner[name];
    return true;
  }
  std::vector<schema::DataChecksum> local_rows(const std::string& name) override { return local[name]; }
};

TEST(CrcReportTest, VerdictsAndDrillDown) {
  FakeSources sources;
  const std::string pattern = "*o=x";
  std::vector<schema::DataChecksum> theirs{row("o=x", 1, 5, 9), row("ou=a,o=x", 2, 7, 7), row("ou=b,o=x", 2, 8, 8),
                                           row("ou=gone,o=x", 1, 1, 1)};
  std::vector<schema::DataChecksum> mine{row("o=x", 1, 5, 10), row("ou=extra,o=x", 1, 3, 3), row("ou=a,o=x", 2, 7, 7),
                                         row("ou=b,o=x", 2, 6, 8), row("ou=other,o=y", 1, 1, 1)};
  sources.partner["ou=b,o=x"] = {row("cn=1,ou=b,o=x", 1, 4, 4), row("cn=2,ou=b,o=x", 1, 4, 4)};
  sources.local["ou=b,o=x"] = {row("CN=1,ou=b,o=x", 1, 4, 4), row("cn=2,ou=b,o=x", 1, 2, 2)};
  std::vector<std::string> lines;
  int differences = compare_checksums(theirs, mine, "peer", &pattern, sources, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "peer: \"o=x\" : 1 : Missed matched SUBCRC's",
                       "peer: \"ou=extra,o=x\" : 1 : Missing on replicate",
                       "peer: \"ou=a,o=x\" : 2 : CRC's ok.",
                       "peer: \"ou=b,o=x\" : 2 : Missed matched CRC's",
                       "\t\t: \"cn=1,ou=b,o=x\" : 1 : CRC's ok.",
                       "\t\t: \"cn=2,ou=b,o=x\" : 1 : Missed matched CRC's",
                       "peer: \"ou=gone,o=x\" : 1 : Missing on Local",
                   }));
  // ou=other,o=y is outside the partner's pattern; names below the top
  // compare without case; the drill-down below cn=2 found no rows.
  EXPECT_EQ(differences, 5);
  EXPECT_EQ(sources.asked, (std::vector<std::string>{"ou=b,o=x", "cn=2,ou=b,o=x"}));
}

TEST(CrcReportTest, IdenticalListsAreAllOkAndARefusedDrillDownIsADifference) {
  FakeSources sources;
  std::vector<schema::DataChecksum> same{row("o=x", 1, 5, 9), row("ou=a,o=x", 2, 7, 7)};
  std::vector<std::string> lines;
  EXPECT_EQ(compare_checksums(same, same, "h", nullptr, sources, lines), 0);
  EXPECT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_NE(line.find(": CRC's ok."), std::string::npos) << line;
  lines.clear();
  sources.refusals["o=x"] = "-ERR 3 Data yet to be added to database.";
  EXPECT_EQ(compare_checksums({row("o=x", 1, 5, 9)}, {row("o=x", 1, 6, 9)}, "h", nullptr, sources, lines), 2);
  EXPECT_EQ(lines.back(), "h: \"o=x\" : 1 : NO CRC : -ERR 3 Data yet to be added to database.");
}

TEST(CrcReportTest, RowParser) {
  auto parsed = parse_checksum_row("* \"ou=a,o=x\" 3 4294967295 17");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name.value(), "ou=a,o=x");
  EXPECT_EQ(parsed->count, 3);
  EXPECT_EQ(parsed->own_sum, 4294967295u);
  EXPECT_EQ(parsed->subtree_sum, 17u);
  auto root = parse_checksum_row("* \"\" 1 2 3");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->name);
  for (const char* bad : {"", "*", "+OK done.", "* \"x 1 2 3", "* \"x\" 1 2", "* \"x\" -1 2 3",
                          "* \"x\" 1 4294967296 3", "* \"x\" 1 2 3 4", "-ERR x"}) {
    EXPECT_FALSE(parse_checksum_row(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrune::replication
