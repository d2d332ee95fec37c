// Change file names (their order) and contents (writer and reader agree;
// the reader refuses every short, long or malformed file).
#include "replication/change_file.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kestrune::replication {
namespace {

// The base name is second.millisecond, tag, the word "mirror" and a sequence padded to six digits.
// The hour is not in it: change_file_hour gives it separately, as the directory the file goes in.
// The suffix comes back with its hyphen.
TEST(ChangeFileName, RoundTripsAndRefusesForeignNames) {
  JournalMillis when = 1700000000123LL;  // hour 472222, second 800 of it
  std::string base = change_file_base_name("alpha-1", when, 42);
  EXPECT_EQ(base, "800.123_alpha-1_mirror_000042");
  EXPECT_EQ(change_file_hour(when), "472222");
  auto parsed = parse_change_file_name(base + "-0");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->seconds, 800);
  EXPECT_EQ(parsed->milliseconds, 123);
  EXPECT_EQ(parsed->tag, "alpha-1");
  EXPECT_EQ(parsed->sequence, 42u);
  EXPECT_EQ(parsed->suffix, "-0");

  // Each entry breaks one rule of the form. Seconds end at 3599, so 3600.1 would belong to the
  // next hour; "in" is refused as a tag because that directory holds delivered files. The tag
  // becomes a directory name too, so separators in it are refused. A caller must strip ".dat"
  // before parsing.
  for (const char* bad : {"", "800.123_alpha_mirror_00004", "800_alpha_mirror_000042", "3600.1_a_mirror_000042",
                          "1.1_../x_mirror_000042", "1.1_in_mirror_000042", "1.1_a b_mirror_000042",
                          "1.1__mirror_000042", "1.1_a_mirror_000042-x", "1.1_a_mirror_0000/2", "x.1_a_mirror_000042",
                          "1.1_a_mirror_000042.dat"}) {
    EXPECT_FALSE(parse_change_file_name(bad)) << bad;
  }
}

TEST(ChangeFileName, DeliveredNamesNeedOneHourDirectory) {
  std::string hour, name;
  // Either slash separates the hour from the name. What stands before it must be digits alone, and
  // a second separator is refused, so a delivered name cannot climb out of its hour directory.
  EXPECT_TRUE(parse_delivered_name("472222/800.123_a_mirror_000042-0", hour, name));
  EXPECT_EQ(hour, "472222");
  EXPECT_TRUE(parse_delivered_name("472222\\800.123_a_mirror_000042-0", hour, name));
  for (const char* bad : {"800.123_a_mirror_000042", "../800.123_a_mirror_000042", "1/2/800.123_a_mirror_000042",
                          "/800.123_a_mirror_000042", "12x/800.123_a_mirror_000042", "1/../../etc"}) {
    EXPECT_FALSE(parse_delivered_name(bad, hour, name)) << bad;
  }
}

TEST(ChangeFileName, OrderIsOriginThenTimeThenSequenceNumerically) {
  std::vector<std::string> names = {"5.0_b_mirror_000001", "10.0_a_mirror_000003", "9.999_a_mirror_000002",
                                    "9.5_A_mirror_000010", "9.5_a_mirror_000009"};
  std::vector<ChangeFileName> parsed;
  for (const auto& name : names) parsed.push_back(*parse_change_file_name(name));
  std::sort(parsed.begin(), parsed.end(), change_file_before);
  std::vector<std::string> order;
  for (const auto& p : parsed) order.push_back(p.unique);
  // Tags compare without case, so A and a are one origin and their equal times fall back to the
  // sequence, 9 before 10. Numbers are not compared as text, or 10.0 would come before 9.999. b is
  // last although its time is the earliest.
  EXPECT_EQ(order, (std::vector<std::string>{"000009", "000010", "000002", "000003", "000001"}));
}

TEST(ChangeFileContents, WriterAndReaderAgree) {
  // The length is given because the literal holds NULs, which would otherwise end the string at
  // once.
  std::string record("\x00\x00\x00\x05hello", 9);
  // A line end and a NUL inside a value show that contents are cut by their stated size, not by
  // searching for an end. The empty second value must still come back as a value.
  std::string add = compose_add("cn=x,o=y", record, {{"b/v1", std::string("va\nl\0ue", 7)}, {"b/v2", ""}});
  std::string error;
  auto file = read_change_file(add, error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->command, "add");
  EXPECT_EQ(file->dn, "cn=x,o=y");
  EXPECT_EQ(file->record, record);
  ASSERT_EQ(file->values.size(), 2u);
  EXPECT_EQ(file->values[0].bytes, std::string("va\nl\0ue", 7));
  EXPECT_EQ(file->values[1].path, "b/v2");

  auto removed = read_change_file(compose_remove("cn=x,o=y", 9), error);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->command, "remove");
  // A remove carries the size of the record but none of its octets.
  EXPECT_EQ(removed->size, 9);
  auto blank = read_change_file(compose_blank(), error);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->blank());
}

TEST(ChangeFileContents, ReaderRefusesDamage) {
  std::string record("\x00\x00\x00\x05hello", 9);
  std::string add = compose_add("cn=x", record, {{"v", "abc"}});
  // The form is a header line of size, command and DN parted by tabs, then the record, then a size
  // and path line before each value. The sizes must use up the file exactly: a header saying 9
  // with 8 octets after it is refused.
  const std::vector<std::string> damaged = {
      add.substr(0, add.size() - 1),            // value short
      add + "x",                                // junk after the values
      "9\tadd\tcn=x\n" + record.substr(0, 8),   // record short
      "99999999999999\tadd\tcn=x\n",            // size beyond any file
      "-1\tadd\tcn=x\n",                        // not a size
      "9\tmove\tcn=x\n" + record,               // unknown command
      "9\tadd\t\n" + record,                    // no DN
      "9\tremove\tcn=x\nmore",                  // octets after a remove
      "9\tadd\tcn=x",                           // no line end
      "9\tadd\tcn=x\n" + record + "3\tv\nab",   // value line short
  };
  for (const std::string& bytes : damaged) {
    // Declared inside the loop, so a message left by an earlier case cannot pass for this one's.
    std::string error;
    EXPECT_FALSE(read_change_file(bytes, error)) << bytes;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace kestrune::replication
