// Time record and date patterns: every date the server shows or stores goes
// through one record (an instant in UTC seconds plus the zone offset it is
// shown in) and one pattern language, so log lines, status pages, directory
// timestamps and mail headers agree. Every conversion here is reentrant and
// hands its result to the caller; nothing lives in a shared buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::foundation {

struct TimeRecord {
  std::int64_t instant = 0;  // seconds since 1 January 1970 UTC
  int offset = 0;            // seconds east of UTC used for display
};

// Patterns the rest of the server writes dates with. Stored and protocol
// timestamps use the 24-hour hour: a 12-hour hour there would store 19:32 as
// 0732 and make afternoon changes sort before morning ones.
inline constexpr const char* kLogDatePattern = "dd HR:MM:SS";
inline constexpr const char* kStatusDatePattern = "dd/mm/yy HR:MMpm";
inline constexpr const char* kDirectoryTimestampPattern = "yyyymmddHHMMZ";
inline constexpr const char* kGeneralizedTimePattern = "yyyymmddHHMMSS.0Z";
inline constexpr const char* kMailDatePattern = "wkd, d mon yyyy HH:MM:SS TIMEZONE";

// The current instant with the offset of `zone` (0 when empty).
TimeRecord time_now(std::string_view zone = {});
// The current instant shown in the process-wide display zone (the "timezone"
// setting); module, connection and status times use this.
TimeRecord time_now_display();
void time_set(TimeRecord& record, std::int64_t instant, std::string_view zone);
inline std::int64_t time_display_seconds(const TimeRecord& record) {
  return record.instant + record.offset;
}

// Offset in seconds of a zone text: "+0530", "-03:30", "05", "ist", "N", ...
// 0 for what cannot be read.
int zone_offset(std::string_view text);
// 0..11 when the first three characters name a short month (any case), else -1.
int month_number(std::string_view text);

// Expands the date pattern tokens ("dd", "HR", "pm", "yyyy", "TIMEZONE", ...)
// at the record's display time; "Invalid Time" for a negative display time.
std::string time_format(const TimeRecord& record, std::string_view pattern);

// Reads a date in the common textual forms (ISO, RFC 822, ctime, the compact
// directory form). On failure returns false and leaves the record zero.
bool time_parse(TimeRecord& record, std::string_view text);

// "Fri, 05 Jan 2007 19:32:21 GMT" or "... +0530"; "Invalid Date" when the
// time cannot be converted.
std::string time_rfc822(const TimeRecord& record);

// "%+03d%02d" with the machine's own offset from UTC, computed once.
std::string local_zone_text();

// The display zone: start-up sets it from the "timezone" setting once per
// run; readers on any thread see either the old or the new value.
void set_display_zone(std::string_view zone_text);
int display_zone_offset();

// Elapsed and CPU timers behind the "TIMESTAMP" debug lines of start-up.
// The writer takes a printf format, as the log writers do (log_debug).
using TimingWriter = void (*)(const char* format, ...);

class TimingMarks {
 public:
  TimingMarks() = default;
  TimingMarks(const TimingMarks&) = delete;
  TimingMarks& operator=(const TimingMarks&) = delete;

  // Remembers the start, takes the first mark and keeps the writer.
  void start(TimingWriter writer);
  // Writes one "TIMESTAMP: %s %s" line; does nothing before start.
  void mark();

  // Exposed for tests and status pages.
  double total_cpu_seconds() const { return total_cpu_; }
  double total_elapsed_seconds() const { return total_elapsed_; }
  double largest_interval_seconds() const { return largest_interval_; }

 private:
  TimingWriter writer_ = nullptr;
  std::int64_t start_ms_ = 0;
  std::int64_t last_ms_ = 0;
  double last_cpu_ = 0;
  double total_cpu_ = 0;
  double total_elapsed_ = 0;
  double largest_interval_ = 0;
};

// "%d:%02d:%02d.%03d" (hours, minutes, seconds, milliseconds).
std::string timing_text(std::int64_t milliseconds);

}  // namespace kestrune::foundation
