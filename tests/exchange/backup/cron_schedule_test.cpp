// The whole-backup schedule against a clock the test sets: weekday and step
// fields, at most one firing per minute, and the malformed lines that must
// leave the schedule off.
#include "exchange/backup/cron_schedule.h"

#include <gtest/gtest.h>


namespace kestrune::exchange::backup {
namespace {

// UTC seconds of a time in March 2026 (the 1st was a Sunday).
std::int64_t at(int year, int month, int day, int hour, int minute) {
  EXPECT_TRUE(year == 2026 && month == 3) << "the week tested lies in March 2026";
  constexpr std::int64_t kSundayFirstOfMarch2026 = 1772323200;
  return kSundayFirstOfMarch2026 + (day - 1) * 86400 + hour * 3600 + minute * 60;
}

// The minutes of one week (from Sunday 2026-03-01) at which `line` fires,
// checking every 20 seconds as the thread would (several checks per minute).
std::vector<std::int64_t> firings(const std::string& line, int zone_offset = 0) {
  CronSchedule schedule;
  std::string error;
  EXPECT_TRUE(schedule.parse(line, error)) << line << ": " << error;
  std::vector<std::int64_t> fired;
  const std::int64_t start = at(2026, 3, 1, 0, 0);
  for (std::int64_t t = start; t < start + 7 * 86400; t += 20) {
    const std::int64_t local = t + zone_offset;
    if (schedule.due(local / 60, schedule_time_of(t, zone_offset))) fired.push_back(t);
  }
  return fired;
}

TEST(CronSchedule, WeekdaysAtHalfPastTwoOnceEach) {
  const std::vector<std::int64_t> expected = {at(2026, 3, 2, 2, 30), at(2026, 3, 3, 2, 30), at(2026, 3, 4, 2, 30),
                                              at(2026, 3, 5, 2, 30), at(2026, 3, 6, 2, 30)};
  EXPECT_EQ(firings("30 2 * * mon-fri"), expected);
  EXPECT_EQ(firings("30\t2 * * MON-FRI"), expected) << "tabs and any case";
  // The schedule reads the display-local time: 02:30 at +01:00 is 01:30 UTC.
  const auto shifted = firings("30 2 * * mon-fri", 3600);
  ASSERT_EQ(shifted.size(), 5u);
  EXPECT_EQ(shifted.front(), at(2026, 3, 2, 1, 30));
}

TEST(CronSchedule, StepsListsAndRanges) {
  const auto quarter = firings("*/15 * * * *");
  ASSERT_EQ(quarter.size(), 7u * 24 * 4);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(quarter[i], at(2026, 3, 1, 0, static_cast<int>(i % 4) * 15) + (i / 4) * 3600);
  EXPECT_EQ(firings("0 12 * * sun").size(), 1u);
  EXPECT_EQ(firings("0 12 * * 7").size(), 1u) << "7 is Sunday too";
  EXPECT_EQ(firings("5,35 1-2 * mar *").size(), 7u * 4);
  EXPECT_EQ(firings("0 0 * jan *").size(), 0u);
  EXPECT_EQ(firings("10/20 0 1 * *"), (std::vector<std::int64_t>{at(2026, 3, 1, 0, 10), at(2026, 3, 1, 0, 30),
                                                                 at(2026, 3, 1, 0, 50)}));
}

TEST(CronSchedule, MalformedLinesAreRefused) {
  const std::vector<std::string> lines = {
      "* * * *",        // four fields
      "* * * * * *",    // six
      "",               //
      "* * * * xyz",    // a name not in the list
      "*/0 * * * *",    // a zero step
      "1-5/0 * * * *",  //
      "60 * * * *",     // out of range
      "* 24 * * *",     //
      "* * 0 * *",      //
      "* * * 13 *",     //
      "5-1 * * * *",    // reversed range
      "1,,2 * * * *",   // empty item
      "1- * * * *",     //
      "*/5/2 * * * *",  // two steps
      "a * * * *",      //
      "1;2 * * * *",    // stray character
      "-1 * * * *",     //
  };
  for (const std::string& line : lines) {
    CronSchedule schedule;
    std::string error;
    EXPECT_FALSE(schedule.parse(line, error)) << "'" << line << "'";
    EXPECT_FALSE(error.empty()) << line;
    EXPECT_FALSE(schedule.enabled()) << line;
    EXPECT_FALSE(schedule.due(1, ScheduleTime{})) << line;
  }
}

}  // namespace
}  // namespace kestrune::exchange::backup
