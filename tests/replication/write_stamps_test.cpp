// The last writers of DNs: the order of stamps, keeping the later one, the
// file surviving a reload (and a torn last line), and its line parser.
#include "replication/write_stamps.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_folder.h"

namespace kestrune::replication {
namespace {

namespace fs = std::filesystem;

TEST(WriteStampsTest, OrderIsTimeThenTagWithoutCase) {
  struct Case {
    WriteStamp a, b;
    bool before;
  } cases[] = {
      {{10, "b"}, {11, "a"}, true},   // time first
      {{11, "a"}, {10, "b"}, false},
      {{10, "a"}, {10, "b"}, true},   // equal times: the greater tag wins
      {{10, "B"}, {10, "a"}, false},  // without case
      {{10, "a"}, {10, "A"}, false},  // the same stamp is not later
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stamp_before(c.a, c.b), c.before) << c.a.when << c.a.tag << " " << c.b.when << c.b.tag;
  }
}

TEST(WriteStampsTest, KeepsTheLaterStampAcrossReloadsAndTornLines) {
  fs::path folder = testing_support::fresh_test_folder("kestrune_stamps_");
  const std::string path = (folder / "stamps.log").string();
  {
    WriteStamps stamps(path);
    std::string error;
    ASSERT_TRUE(stamps.load(error)) << error;
    EXPECT_TRUE(stamps.newer("cn=x,o=y", {1, "a"}));  // nothing known: anything applies
    ASSERT_TRUE(stamps.record("CN=X,O=Y", {20, "a"}));
    ASSERT_TRUE(stamps.record("cn=x, o=y", {15, "z"}));  // older: ignored
    EXPECT_FALSE(stamps.newer("cn=x,o=y", {20, "a"}));
    EXPECT_TRUE(stamps.newer("cn=x,o=y", {20, "b"}));
  }
  std::ofstream(path, std::ios::app) << "999 b cn=x";  // a crash mid-append
  WriteStamps reread(path);
  std::string error;
  ASSERT_TRUE(reread.load(error)) << error;
  ASSERT_TRUE(reread.stamp_of("cn=x,o=y"));
  EXPECT_EQ(reread.stamp_of("cn=x,o=y")->when, 20);
  // The torn line was whole enough to read; one without a key is not.
  EXPECT_EQ(reread.stamp_of("cn=x")->when, 999);
}

TEST(WriteStampsTest, LineParserRefusesWhatIsOutOfForm) {
  auto good = parse_stamp_line("1700000000123 alpha cn=a,dc=example,dc=com");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->stamp.when, 1700000000123);
  EXPECT_EQ(good->stamp.tag, "alpha");
  EXPECT_EQ(good->key, "cn=a,dc=example,dc=com");
  for (const char* bad : {"", "1 a", "x1 a k", "1 in k", "1 a_b k", " 1 a k", "1  k",
                          "99999999999999999999 a k", "1 a "}) {
    EXPECT_FALSE(parse_stamp_line(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrune::replication
