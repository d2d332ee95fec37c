// The record integrity check: each kind of damage is reported with its own
// line and offset, sound records pass, and the report shows binary values in
// hex and never shows a coded or hidden value.
#include "store/record_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bin_test_support.h"
#include "store/bin_format.h"

namespace kestrune::store {
namespace {

using testing::TableCatalog;

// The check's view of the test catalog; "userPassword" is a coded field.
CheckFieldLookup lookup_of(const TableCatalog& catalog) {
  // The catalog is captured by reference and has to outlive the returned lookup. An id without a
  // field gives nullopt, which the check reports as an unknown attribute type.
  return [&catalog](std::string_view id) -> std::optional<CheckField> {
    auto field = catalog.field_for_id(id);
    if (!field) return std::nullopt;
    return CheckField{field->name, field->binary, field->name == "userPassword"};
  };
}

// Compares whole lines, indentation included, so an expected text must carry the exact leading
// blanks of its level.
bool has_line(const CheckReport& report, const std::string& text) {
  const auto& lines = report.lines();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::string joined(const CheckReport& report) {
  std::string out;
  for (const auto& line : report.lines()) out += line + "\n";
  return out;
}

// Overwrites four bytes in place and does not grow the image, so all four must lie inside it.
void put_u32(std::string& image, std::size_t at, std::uint32_t value) {
  bin_format::write_u32(image.data() + at, value);
}

// record_for(catalog, "cn=a", 1, "a") lays out: length 0, id length 4, id 5,
// DN length 6, DN 10..14, the cn block at 15 (length 15, id length 19, id
// 20-21, values length 22, value word 26, value 30-31, end marks 32 and 36).
TEST(RecordCheck, EachDamageIsNamedWithItsOffset) {
  TableCatalog catalog;
  // The record takes 40 bytes, and the four zero bytes after it are the terminator that ends the
  // bin.
  const std::string good = testing::record_for(catalog, "cn=a", 1, "a") + std::string(4, '\0');
  // The offsets in the table below hold only for this exact layout, so a change in the record
  // format stops the test here instead of damaging the wrong bytes.
  ASSERT_EQ(good.size(), 44u);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t word;  // written at `at` (a single byte when `byte` is set)
    bool byte;
    const char* line;
    const char* lot;
  };
  // The lot is where the damaged level starts, not where the damage was written: 0 for the record,
  // 15 for the attribute block, 26 for the value word. A length with its top bit set reads as
  // negative. The values length normally is 10, which covers the value word, two value bytes and
  // the end mark. Set to 6 it ends at 32, right after the value, and leaves no room for the end
  // mark.
  const Case cases[] = {
      {"record longer than the bin", 0, 500, false, "     *** Record Over Run - 0 Record ***",
       "     Data Stability Failed: lot=0"},
      {"negative record length", 0, 0x80000010u, false, "     *** Data Size unexpected (negative) - 0 Record ***",
       "     Data Stability Failed: lot=0"},
      {"DN running past the record", 6, 400, false, "     *** Record Over Run - 0 Record ***",
       "     Data Stability Failed: lot=0"},
      {"attribute block past the record", 15, 300, false, "          *** Attrib Over Run - 0 Record - 0 Attrib ***",
       "          Data Stability Failed: lot=15"},
      {"negative attribute length", 15, 0x80000001u, false,
       "          *** Data Size unexpected (negative) - 0 Record - 0 Attrib ***", "          Data Stability Failed: lot=15"},
      {"field id naming no field", 21, 0x55, true, "          *** Unknown Attrib Type - 0 Record - 0 Attrib ***",
       "          Data Stability Failed: lot=15"},
      {"no field id", 19, 0, true, "     *** Missing Attrib ID - 0 Record - 0 Attrib ***",
       "     Data Stability Failed: lot=15"},
      {"value past its block", 26, 0x0FFF, false,
       "               *** Value Over Run - 0 Record - 0 Attrib - 0 Value ***", "               Data Stability Failed: lot=26"},
      {"value past the values length", 22, 6, false,
       "               *** Value Over Run Attrib - 0 Record - 0 Attrib - 0 Value ***",
       "               Data Stability Failed: lot=26"},
      {"values length past the block", 22, 200, false, "          *** Attrib Over Run - 0 Record - 0 Attrib ***",
       "          Data Stability Failed: lot=15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so one damage never hides or causes another.
    std::string image = good;
    if (c.byte)
      image[c.at] = static_cast<char>(c.word);
    else
      put_u32(image, c.at, c.word);
    CheckReport report(nullptr, CheckReport::Echo::None);
    BinCheck result = check_image(report, image, image.size(), lookup_of(catalog));
    EXPECT_FALSE(result.sound) << joined(report);
    EXPECT_EQ(result.bad_record, 0);
    EXPECT_TRUE(has_line(report, c.line)) << joined(report);
    EXPECT_TRUE(has_line(report, c.lot)) << joined(report);
    // The verdict-only check that runs after every change finds the same
    // damage at the same record, without making a line.
    CheckReport silent(nullptr, CheckReport::Echo::Silent);
    BinCheck verdict = check_image(silent, image, image.size(), lookup_of(catalog));
    EXPECT_FALSE(verdict.sound);
    EXPECT_EQ(verdict.bad_record, result.bad_record);
    EXPECT_EQ(verdict.bad_offset, result.bad_offset);
    EXPECT_TRUE(silent.lines().empty());
  }
  // The undamaged image has to pass the silent check, which shows that the failures above come
  // from the damage alone.
  CheckReport silent(nullptr, CheckReport::Echo::Silent);
  EXPECT_TRUE(check_image(silent, good, good.size(), lookup_of(catalog)).sound);
}

TEST(RecordCheck, SoundBinPassesAndDamageInALaterRecordNamesThatRecord) {
  TableCatalog catalog;
  const std::string first = testing::record_for(catalog, "cn=a", 1, "a");
  std::string second = testing::record_for(catalog, "cn=b", 2, "b");
  // A cleared record: its length is 3, and the zero where the id length belongs marks it as empty,
  // whatever bytes follow. The explicit size of 7 is needed because the literal contains zero
  // bytes.
  std::string cleared = std::string("\0\0\0\x03\0\xAA\xBB", 7);
  std::string image = first + cleared + second + std::string(4, '\0');

  CheckReport sound(nullptr, CheckReport::Echo::None);
  BinCheck ok = check_image(sound, image, image.size(), lookup_of(catalog));
  EXPECT_TRUE(ok.sound) << joined(sound);
  // The cleared record is counted too, so the second used record has number 2.
  EXPECT_EQ(ok.records, 3);
  // The number in braces leaves out the length word itself: the record takes 40 bytes and shows
  // 36. In the same way the cn block shows 17, and the value shows 2 for "a" and its closing zero.
  EXPECT_TRUE(has_line(sound, "     0 - cn=a {1-1} {36}"));
  EXPECT_TRUE(has_line(sound, "     1 - <empty> {3}"));
  EXPECT_TRUE(has_line(sound, "          0 - cn (2-200-0) {17}"));
  EXPECT_TRUE(has_line(sound, "               0 - a {2}"));

  // The second used record's value runs away.
  const std::size_t second_at = first.size() + cleared.size();
  // Both used records have the same layout, so the value word again lies 26 bytes in. The second
  // starts at 40 + 7 = 47, which puts the word at 73.
  put_u32(image, second_at + 26, 0x7FFF);
  CheckReport damaged(nullptr, CheckReport::Echo::None);
  BinCheck bad = check_image(damaged, image, image.size(), lookup_of(catalog));
  EXPECT_FALSE(bad.sound);
  EXPECT_EQ(bad.bad_record, 2);
  // The result gives the start of the damaged record, 47, while the report line names the value
  // word at 73. Code that acts on bad_offset gets the record and not the exact spot.
  EXPECT_EQ(bad.bad_offset, second_at);
  EXPECT_TRUE(has_line(damaged, "               Data Stability Failed: lot=" + std::to_string(second_at + 26)));

  // A bin of only its terminator has nothing to check.
  CheckReport empty(nullptr, CheckReport::Echo::None);
  EXPECT_TRUE(check_image(empty, std::string(4, '\0'), 4, lookup_of(catalog)).sound);
  // A record whose end leaves no room for a terminator is an over-run too.
  std::string cut = first;
  // The 40 bytes hold the whole record, but the four terminator bytes are absent, so the check
  // must fail although nothing inside the record is wrong.
  CheckReport truncated(nullptr, CheckReport::Echo::None);
  EXPECT_FALSE(check_image(truncated, cut, cut.size(), lookup_of(catalog)).sound);
}

TEST(RecordCheck, ReportShowsBinaryInHexAndMasksCodedValues) {
  TableCatalog catalog;
  Entry entry;
  entry.dn = "cn=a\x01";
  db_entry_add_text(entry, kTagAdd, "cn", "tab\there");
  // The length is passed separately because the first byte is zero and would end a C string at
  // once.
  db_entry_add_list(entry, kTagAdd, "photo", "\x00\x01\xFF", 3);
  db_entry_add_text(entry, kTagAdd, "userPassword", "{SSHA}c2VjcmV0c2VjcmV0");
  auto built = build_record_image(catalog, "\x01", "1-1", entry, {});
  ASSERT_TRUE(built);
  std::string image = built->bytes + std::string(4, '\0');

  testing::TempDir dir;
  // The capture has to be in place before the check runs, since EveryLine sends each line to the
  // log while the report is being made.
  testing::LogCapture capture(dir);
  CheckReport report(nullptr, CheckReport::Echo::EveryLine);
  ASSERT_TRUE(check_image(report, image, image.size(), lookup_of(catalog)).sound) << joined(report);
  std::string text = joined(report);
  EXPECT_NE(text.find("0 - cn=a\\01 {1-1}"), std::string::npos) << text;
  // The 9 counts the eight stored characters, with the tab as one, plus the closing zero. The
  // escape \09 lengthens only the display.
  EXPECT_NE(text.find("0 - tab\\09here {9}"), std::string::npos) << text;
  EXPECT_NE(text.find("0 - 0x0001ff {3}"), std::string::npos) << text;
  EXPECT_NE(text.find("0 - ******** {"), std::string::npos) << text;
  // The coded part of the password must appear neither in the report nor in the log, so both are
  // searched for it. The masked line above shows that the value was visited and not just skipped.
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  std::string logged = capture.text();
  EXPECT_NE(logged.find("CHECK:               0 - 0x0001ff {3}"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("c2VjcmV0"), std::string::npos);

  // A long binary value is cut after 64 bytes: 2 characters for "0x", 128 hex digits and 3 for the
  // mark of the cut. All 100 bytes would need 200 digits.
  EXPECT_EQ(check_value_text(std::string(100, '\x11'), true, false, false).size(), 2u + 128u + 3u);
  // The size of 22 takes in the closing zero, which must not show up in the text.
  EXPECT_EQ(check_value_text(std::string("/bins/1-1[cn=1].value\0", 22), false, true, false), "/bins/1-1[cn=1].value");
}

TEST(RecordCheck, ReportFileGetsEveryLineWithCrLf) {
  testing::TempDir dir;
  TableCatalog catalog;
  std::string image = testing::record_for(catalog, "cn=a", 1, "a") + std::string(4, '\0');
  // Offset 21 is the second byte of the field id, the same damage as in the table of the first
  // test.
  image[21] = 0x55;  // unknown field
  std::string path = dir.file("schema.log");
  // Binary mode keeps the C library from translating line ends, so the file holds exactly the CR
  // LF pairs the report writes.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  {
    // The report only borrows the file. The inner block ends the report before fclose, so it never
    // holds a closed handle.
    CheckReport report(file, CheckReport::Echo::None);
    EXPECT_FALSE(check_image(report, image, image.size(), lookup_of(catalog)).sound);
  }
  // Closing flushes the buffered lines, so it has to come before the file is read back.
  std::fclose(file);
  std::string text = testing::read_all(path);
  // The heading of the damaged record is written as well, so the file shows which entry was being
  // checked when the fault line follows.
  EXPECT_NE(text.find("     0 - cn=a {1-1} {36}\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("*** Unknown Attrib Type - 0 Record - 0 Attrib ***\r\n"), std::string::npos) << text;
}

TEST(RecordCheck, VerifyingCheckerLogsOnlyAFailingBin) {
  testing::TempDir dir;
  testing::LogCapture capture(dir);
  TableCatalog catalog;
  std::string image = testing::record_for(catalog, "cn=a", 1, "a") + std::string(4, '\0');
  // OnFailure decides after the check whether anything is logged: a sound bin leaves no CHECK
  // line, while a failing one also logs its details.
  CheckReport quiet(nullptr, CheckReport::Echo::OnFailure);
  EXPECT_TRUE(check_image(quiet, image, image.size(), lookup_of(catalog)).sound);
  EXPECT_EQ(capture.text().find("CHECK:"), std::string::npos);
  put_u32(image, 15, 300);
  // A second report, so that no lines from the sound pass mix with those of the damaged image.
  CheckReport loud(nullptr, CheckReport::Echo::OnFailure);
  EXPECT_FALSE(check_image(loud, image, image.size(), lookup_of(catalog)).sound);
  EXPECT_NE(capture.text().find("CHECK:          *** Attrib Over Run - 0 Record - 0 Attrib ***"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::store
