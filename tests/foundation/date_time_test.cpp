// Date patterns, zone offsets, the RFC 822 text and the date parser.
#include "foundation/date_time.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrune::foundation {
namespace {

// Checks both directions of date handling: an instant plus an offset becomes text, and text
// becomes an instant plus an offset. The instant counts UTC seconds since 1970, and the offset is
// seconds east of UTC that only shift the wall clock shown. Expected texts and parser results
// mostly hang on one fixed Friday evening, so they can be worked out by adding or subtracting from
// it. The display zone is shared by the whole process, so the test that changes it puts it back.
constexpr std::int64_t kFri1932 = 1168025541;  // 2007-01-05 19:32:21 UTC, a Friday

TimeRecord at(std::int64_t instant, int offset = 0) { return TimeRecord{instant, offset}; }

// Case tells tokens apart: mm is the month and MM the minutes. Length does too: d gives 5 and dd
// gives 05, while a single y gives the full year and yy its last two digits. The dy token counts
// days from zero, so 5 January prints 04.
TEST(TimeFormat, EveryTokenAtOneInstant) {
  struct Case {
    const char* pattern;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"dd/mm/yy HR:MMpm", "05/01/07 07:32pm"},
      {"dd HR:MM:SS", "05 07:32:21"},
      {"yyyymmddHHMMSS.0Z", "20070105193221.0Z"},
      {"yyyymmddHHMMZ", "200701051932Z"},
      {"wkd, d mon yyyy HH:MM:SS TIMEZONE", "Fri, 5 Jan 2007 19:32:21 GMT"},
      {"dd-mon-yy (HR.MMpm)", "05-Jan-07 (07.32pm)"},
      {"weekday month", "Friday January"},
      {"H M S", "19 32 21"},
      {"hr", "7"},
      {"m/d/y", "1/5/2007"},
      {"dy", "04"},
      {"Q|x", "Q|x"},  // letters that are no token are copied
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_format(at(kFri1932), c.pattern), c.expected) << c.pattern;
  }
}

// Hour 0 and hour 12 must both print as 12, with only am or pm telling them apart. A plain
// remainder by 12 would print 0 for both. HR pads to two digits and hr does not, as 13:15 shows
// with 01 and 1.
TEST(TimeFormat, TwelveHourClockAroundNoonAndMidnight) {
  struct Case {
    std::int64_t instant;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {1167956100, "12 12 am"},  // 00:15
      {1167999300, "12 12 pm"},  // 12:15
      {1168002900, "01 1 pm"},   // 13:15
  };
  for (const Case& c : cases) EXPECT_EQ(time_format(at(c.instant), "HR hr pm"), c.expected);
}

TEST(TimeFormat, OffsetShiftsTheWallClockAndTheZoneToken) {
  struct Case {
    int offset;
    const char* expected;
  };
  // The offset is added before the clock is split up: 19:32 less 3:30 gives 16:02, and twelve
  // hours more wraps to 07:32 the next day. For -1800 the whole hours come to 0, which has no
  // sign, so the minus must be taken from the offset itself.
  const std::vector<Case> cases = {
      {3600, "20:32 +0100"},
      {-(3 * 3600 + 1800), "16:02 -0330"},
      {-1800, "19:02 -0030"},  // the sign belongs to the whole offset
      {12 * 3600, "07:32 +1200"},
      {0, "19:32 GMT"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(time_format(at(kFri1932, c.offset), "HH:MM TIMEZONE"), c.expected) << c.offset;
}

// Validity is judged after the offset is applied: instant 10 with -3600 gives -3590, which is
// refused, while 0 itself is a valid time. The two formatters use different words for the refusal.
TEST(TimeFormat, YearBefore2000AndInvalidTimes) {
  EXPECT_EQ(time_format(at(920523967), "y yy yyyy"), "99 99 1999");
  EXPECT_EQ(time_format(at(0), "yyyy-mm-dd HH:MM:SS"), "1970-01-01 00:00:00");
  EXPECT_EQ(time_format(at(10, -3600), "HH"), "Invalid Time");
  EXPECT_EQ(time_rfc822(at(10, -3600)), "Invalid Date");
}

TEST(TimeRfc822, GmtAndSignedOffsets) {
  EXPECT_EQ(time_rfc822(at(kFri1932)), "Fri, 05 Jan 2007 19:32:21 GMT");
  EXPECT_EQ(time_rfc822(at(kFri1932, 3600)), "Fri, 05 Jan 2007 20:32:21 +0100");
  // 19:32:21 plus 5:30 passes midnight, so the weekday and the date must move along with the hour.
  EXPECT_EQ(time_rfc822(at(kFri1932, 19800)), "Sat, 06 Jan 2007 01:02:21 +0530");
  EXPECT_EQ(time_rfc822(at(kFri1932, -12600)), "Fri, 05 Jan 2007 16:02:21 -0330");
  EXPECT_EQ(time_rfc822(at(kFri1932, -1800)), "Fri, 05 Jan 2007 19:02:21 -0030");
}

// A result of 0 is ambiguous: it stands for GMT, for empty text and for text that is not
// understood. Digits are read by their count: 05 is hours, 530 is 5:30, and five digits are
// refused. Military letters carry the signs of RFC 822, so A is one hour behind and N one hour
// ahead, and J has no zone.
TEST(ZoneOffset, NumericNamedAndMilitary) {
  struct Case {
    const char* text;
    int seconds;
  };
  const std::vector<Case> cases = {
      {"+0530", 19800}, {"05:30", 19800},  {"ist", 19800},  {"IST", 19800},
      {"-0330", -12600}, {"pdt", -7 * 3600}, {"pst", -8 * 3600}, {"N", 3600},
      {"A", -3600},      {"M", -12 * 3600}, {"K", -10 * 3600}, {"Y", 12 * 3600},
      {"Z", 0},          {"J", 0},          {"gmt", 0},      {"05", 5 * 3600},
      {"-05", -5 * 3600}, {"+ 0100", 3600}, {"01:02:03", 3723}, {"12345", 0},
      {"530", 19800},     {"nowhere", 0},   {"", 0},          {"cest", 7200},
      {"eest", 7200},     {"nzdt", 13 * 3600}, {"nft", -9000},
  };
  for (const Case& c : cases) EXPECT_EQ(zone_offset(c.text), c.seconds) << c.text;
}

// Months count from zero, as in struct tm, so -1 is free to mean no match. Fewer than three
// letters never match, even where they could fit only one month.
TEST(MonthNumber, FirstThreeLettersAnyCase) {
  EXPECT_EQ(month_number("Jan"), 0);
  EXPECT_EQ(month_number("december"), 11);
  EXPECT_EQ(month_number("SEPT"), 8);
  EXPECT_EQ(month_number("Ja"), -1);
  EXPECT_EQ(month_number("Fri"), -1);
}

TEST(TimeParse, CommonTextualForms) {
  struct Case {
    const char* text;
    std::int64_t instant;
    int offset;
  };
  // The expected instant is the written clock time minus the offset, so a zone of +0100 makes it
  // 3600 smaller. Text without a zone is read as GMT. Two zone names add up: EST and EDT give -9
  // hours, which puts the instant 9 hours later. The compact digit forms drop their seconds, hence
  // the -21.
  const std::vector<Case> cases = {
      {"Fri, 05 Jan 2007 19:32:21 GMT", kFri1932, 0},
      {"Fri, 05 Jan 2007 19:32:21 +1300", kFri1932 - 13 * 3600, 13 * 3600},
      {"Fri, 5 Jan 07 19:32:21 -0330", kFri1932 + 12600, -12600},
      {"05 Jan 2007 19:32:21 +0100 (CET)", kFri1932 - 3600, 3600},
      {"Fri, 05 Jan 2007 19:32:21 EST EDT", kFri1932 + 5 * 3600 + 4 * 3600, -9 * 3600},
      {"2007-01-05T19:32:21", kFri1932, 0},
      {"2007-01-05T19:32", kFri1932 - 21, 0},
      {"05-Jan-2007 19:32:21 +0100", kFri1932 - 3600, 3600},
      {"5-Jan-07", kFri1932 - (19 * 3600 + 32 * 60 + 21), 0},
      {"19:32:21 05 Jan 2007", kFri1932, 0},
      {"Fri Jan  5 19:32:21 2007", kFri1932, 0},        // ctime
      {"Fri Jan 5 19:32:21 PST 2007", kFri1932 + 8 * 3600, -8 * 3600},
      {"Jan 5 19:32:21 2007", kFri1932, 0},
      {"200701051932Z", kFri1932 - 21, 0},
      {"20070105193221.0Z", kFri1932 - 21, 0},          // seconds are not read
      {"200701051932+0100", kFri1932 - 21 - 3600, 3600},
      {"Fri, 05 Jan 2007 19:32:21 +2800", kFri1932, 0},  // past 27 hours: ignored
  };
  for (const Case& c : cases) {
    TimeRecord r;
    ASSERT_TRUE(time_parse(r, c.text)) << c.text;
    EXPECT_EQ(r.instant, c.instant) << c.text;
    EXPECT_EQ(r.offset, c.offset) << c.text;
  }
}

// Two-digit years below 50 belong to 2000 and the others to 1900. A three-digit year has 1900
// added, so 150 becomes 2050. A parse can therefore succeed with a negative instant that the
// formatter then refuses.
TEST(TimeParse, TwoDigitYears) {
  TimeRecord r;
  ASSERT_TRUE(time_parse(r, "1 Jan 49 00:00:00 GMT"));
  EXPECT_EQ(time_format(r, "yyyy"), "2049");
  ASSERT_TRUE(time_parse(r, "1 Jan 50 00:00:00 GMT"));
  EXPECT_EQ(r.instant, -631152000);  // 1950: before 1970, so no format shows it
  EXPECT_EQ(time_format(r, "yyyy"), "Invalid Time");
  ASSERT_TRUE(time_parse(r, "1 Jan 150 00:00:00 GMT"));
  EXPECT_EQ(time_format(r, "yyyy"), "2050");
}

TEST(TimeParse, FailuresLeaveTheRecordZero) {
  const std::vector<const char*> bad = {
      "", "hello", "Fri, 05 Foo 2007 19:32:21", "05 Jan", "2007-13", "99999999999",
      "2007011", "Jan", "05-Foo-2007", "25:00:00 05 Jan 2007", "Fri, 32 Jan 2007",
  };
  for (const char* text : bad) {
    // The record starts with values other than zero, so the checks prove that a failed parse
    // clears it and does not just leave it alone.
    TimeRecord r{123, 456};
    EXPECT_FALSE(time_parse(r, text)) << text;
    EXPECT_EQ(r.instant, 0) << text;
    EXPECT_EQ(r.offset, 0) << text;
  }
}

// The offset -1800 matters most here: if writer or reader lost the sign of a zone under one hour,
// the instant would come back an hour off.
TEST(TimeParse, FormattedTextsReadBack) {
  const std::vector<int> offsets = {0, 3600, -12600, 19800, -1800};
  for (int offset : offsets) {
    TimeRecord r;
    std::string mail = time_format(at(kFri1932, offset), kMailDatePattern);
    ASSERT_TRUE(time_parse(r, mail)) << mail;
    EXPECT_EQ(r.instant, kFri1932) << mail;
    EXPECT_EQ(r.offset, offset) << mail;
    std::string rfc = time_rfc822(at(kFri1932, offset));
    ASSERT_TRUE(time_parse(r, rfc)) << rfc;
    EXPECT_EQ(r.instant, kFri1932) << rfc;
  }
}

TEST(DisplayZone, SetterFeedsNowDisplay) {
  set_display_zone("+0200");
  EXPECT_EQ(display_zone_offset(), 7200);
  EXPECT_EQ(time_now_display().offset, 7200);
  // Empty text sets the display zone back to offset 0, so later tests in this process do not
  // inherit +0200. The last check names its own zone and gets that offset whatever the display
  // zone is.
  set_display_zone("");
  EXPECT_EQ(display_zone_offset(), 0);
  EXPECT_EQ(time_now("ist").offset, 19800);
}

// The value depends on the machine running the test, so only its form is checked: a sign and four
// more characters.
TEST(LocalZone, TextIsSignedHoursAndMinutes) {
  std::string text = local_zone_text();
  ASSERT_EQ(text.size(), 5u);
  EXPECT_TRUE(text[0] == '+' || text[0] == '-');
}

// The timing code takes a plain printf-style function, which cannot carry state of its own, so the
// lines are gathered in a global that the test clears first.
std::vector<std::string> g_lines;
void collect(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  g_lines.push_back(buffer);
}

TEST(TimingMarks, WritesTimestampLines) {
  // 3723456 milliseconds are 1 hour (3600000), 2 minutes (120000), 3 seconds (3000) and 456 left
  // over.
  EXPECT_EQ(timing_text(3723456), "1:02:03.456");
  g_lines.clear();
  TimingMarks marks;
  marks.mark();  // before start: nothing
  EXPECT_TRUE(g_lines.empty());
  marks.start(collect);
  marks.mark();
  // Starting writes a line of its own, so one start and one mark give two.
  ASSERT_EQ(g_lines.size(), 2u);
  for (const std::string& line : g_lines) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test. It holds while the time shown stays below one minute.
    EXPECT_EQ(line.rfind("TIMESTAMP: 0:00:", 0), 0u) << line;
    EXPECT_NE(line.find(" CPU="), std::string::npos) << line;
    EXPECT_NE(line.find(" ELAP="), std::string::npos) << line;
    EXPECT_NE(line.find("(CPU="), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestrune::foundation
