// The whole-backup schedule, written like a crontab line: minute, hour, day
// of month, month, day of week. The one idea: a schedule fires at most once
// per minute - the minute of the last check is remembered - and the clock is
// handed in, so the rules are tested without waiting for real time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::exchange::backup {

// The fields of one local time that the schedule compares.
struct ScheduleTime {
  int minute = 0;        // 0-59
  int hour = 0;          // 0-23
  int day_of_month = 1;  // 1-31
  int month = 1;         // 1-12
  int day_of_week = 0;   // 0 Sunday to 6
};

// The local time fields of `instant` shifted by `offset_seconds`.
ScheduleTime schedule_time_of(std::int64_t instant, int offset_seconds);

class CronSchedule {
 public:
  // Reads the five fields; false (with the reason in `error`) for anything
  // else: a wrong field count, a name not in the lists, a "/0" step, an
  // empty item, stray characters, a number out of its field's range.
  bool parse(std::string_view text, std::string& error);
  bool enabled() const { return enabled_; }
  void disable() { enabled_ = false; }
  // The five fields after name translation.
  const std::array<std::string, 5>& fields() const { return texts_; }

  bool matches(const ScheduleTime& time) const;
  // True when `time` is in another minute than the last check
  // (`minute_stamp`: minutes since 1970 of the local time) and matches.
  bool due(std::int64_t minute_stamp, const ScheduleTime& time);

 private:
  struct Item {
    int low = 0;
    int high = 0;
    int step = 1;
  };
  bool enabled_ = false;
  std::array<std::string, 5> texts_;
  std::array<std::vector<Item>, 5> items_;
  std::optional<std::int64_t> last_minute_;
};

}  // namespace kestrune::exchange::backup
