// Time record, date pattern language, date parser and timing marks. Calendar
// fields are computed from UTC seconds with plain integer arithmetic, so no
// call here depends on the process's TZ or on a non-reentrant conversion.
#include "foundation/date_time.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/local_zone.h"

namespace kestrune::foundation {
namespace {

// The weekday field indexes this table and the long one below, so Sunday must stay first in both.
constexpr const char* kShortWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
// time_format and time_rfc822 print these names and month_number compares input with them, so a
// change here alters writing and reading together. Each entry needs at least three characters.
constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonths[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

// The zone names the server knows. Offsets are standard minutes; the daylight
// flag adds an hour. The first row with a matching abbreviation wins.
struct ZoneRow {
  // Must be lower case, because zone_offset folds its text to lower case before comparing.
  const char* name;
  bool daylight;
  int minutes;
};
// "edt" is stored as -300 with the daylight flag, so zone_offset computes (-300 + 60) * 60 =
// -14400 seconds. A minutes value that already held the daylight hour would count it twice.
constexpr ZoneRow kZones[] = {
    {"idlw", false, -720}, {"nt", false, -660},   {"hst", false, -600},  {"hdt", true, -600},
    {"hast", false, -600}, {"hadt", true, -600},  {"cat", false, -600},  {"yst", false, -540},
    {"ydt", true, -540},   {"akst", false, -540}, {"akdt", true, -540},  {"pst", false, -480},
    {"pdt", true, -480},   {"mst", false, -420},  {"mdt", true, -420},   {"cst", false, -360},
    {"cdt", true, -360},   {"est", false, -300},  {"edt", true, -300},   {"pkt", false, -300},
    {"act", false, -300},  {"acst", true, -300},  {"amt", false, -240},  {"amst", true, -240},
    {"sat", false, -240},  {"bot", false, -240},  {"ast", false, -240},  {"adt", true, -240},
    {"nft", false, -150},  {"ndt", true, -150},   {"gst", false, -180},  {"brt", false, -180},
    {"brst", true, -180},  {"art", false, -180},  {"at", false, -120},   {"fnt", false, -120},
    {"fnst", true, -120},  {"wat", false, -60},   {"gmt", false, 0},     {"z", false, 0},
    {"ut", false, 0},      {"utc", false, 0},     {"cut", false, 0},     {"wet", false, 0},
    {"west", true, 0},     {"bst", true, 0},      {"mez", false, 60},    {"mezt", true, 60},
    {"cet", false, 60},    {"ces", true, 60},     {"cest", true, 60},    {"met", false, 60},
    {"fwt", false, 60},    {"fst", true, 60},     {"eet", false, 120},   {"eest", false, 120},
    {"sast", false, 120},  {"bt", false, 180},    {"msk", false, 180},   {"msd", true, 180},
    {"eat", false, 180},   {"it", false, 210},    {"zp4", false, 240},   {"zp5", false, 300},
    {"ist", false, 330},   {"zp6", false, 360},   {"novst", false, 360}, {"nst", false, 390},
    {"sst", false, 420},   {"tst", false, 420},   {"javt", false, 420},  {"cct", false, 480},
    {"wast", false, 480},  {"wadt", true, 480},   {"hkt", false, 480},   {"sgt", false, 480},
    {"pht", false, 480},   {"myt", false, 480},   {"jst", false, 540},   {"kst", false, 540},
    {"kdt", true, 540},    {"cast", false, 570},  {"cadt", true, 570},   {"east", false, 600},
    {"eadt", true, 600},   {"chst", true, 600},   {"idle", false, 720},  {"nzst", false, 720},
    {"nzdt", true, 720},
};
// Adding or dropping a row stops the build until this count is changed too, which catches an
// accidental edit of the table.
static_assert(sizeof(kZones) / sizeof(kZones[0]) == 89);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months of the previous year, which puts the leap day at the very
  // end of the counted year. No later step then needs a leap-year test.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to get the floor.
  // That keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Months are renumbered from March = 0, and (153 * month + 2) / 5 gives the days before each
  // one: 0 for March, 31 for April, 61 for May. For 5 January 2007 the month is 10, so doy is 306
  // + 5 - 1 = 310.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and 1
  // January 1970. For 5 January 2007 this gives 5 * 146097 + 2501 - 719468 = 13518.
  return era * 146097 + doe - 719468;
}

// Calendar view of a display time. The month counts from 1 here, while DateParts and month_number
// count from 0, so name table lookups subtract one.
struct Fields {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int weekday;      // 0 Sunday
  int day_of_year;  // from 0
};

Fields fields_from_seconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Moves a negative remainder into the previous day: -1 becomes day -1 with 86399 seconds left,
  // which is 23:59:59 on 31 December 1969.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  Fields f{};
  // From here the steps of days_from_civil run backwards, again with a year that starts in March.
  // Both functions must keep the same epoch shift and era length, or dates would not survive a
  // round trip.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out of the day count before dividing by 365. For day 13518, doe is 2501
  // and (2501 - 1) / 365 gives year 6 of the era, leaving doy 310.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so one is added back: 6 + 5 * 400 + 1
  // = 2007.
  f.year = yoe + era * 400 + (f.month <= 2);
  f.hour = static_cast<int>(rest / 3600);
  f.minute = static_cast<int>(rest / 60 % 60);
  f.second = static_cast<int>(rest % 60);
  // Adding 11 is adding 4 for Thursday plus 7 to keep the sum positive, since days % 7 can be as
  // low as -6. Day 13518 leaves 1, and (1 + 11) % 7 = 5 is Friday.
  f.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  f.day_of_year = static_cast<int>(days - days_from_civil(f.year, 1, 1));
  return f;
}

// Years past 9999 are no date anyone shows; refusing them keeps every field
// within the widths the patterns promise.
constexpr std::int64_t kLastConvertible = 253402300799;  // 9999-12-31 23:59:59

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal and is
  // never read past its end.
  return text.substr(0, prefix.size()) == prefix;
}

// The format must hold exactly one conversion and it must take a long long; the parameter type
// widens the int fields to match "%lld".
void append_number(std::string& out, const char* format, long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

// Midnight and noon both become 12, and 19 becomes 7.
int hour12(int hour) {
  int h = hour % 12;
  return h == 0 ? 12 : h;
}

// Relaxed access is enough because the offset is a single value that publishes no other data;
// readers need only an untorn int.
std::atomic<int> g_display_offset{0};

}  // namespace

TimeRecord time_now(std::string_view zone) {
  TimeRecord record;
  record.instant = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  record.offset = zone.empty() ? 0 : zone_offset(zone);
  return record;
}

TimeRecord time_now_display() {
  TimeRecord record = time_now();
  record.offset = display_zone_offset();
  return record;
}

void time_set(TimeRecord& record, std::int64_t instant, std::string_view zone) {
  record.instant = instant;
  record.offset = zone.empty() ? 0 : zone_offset(zone);
}

void set_display_zone(std::string_view zone_text) {
  // The text is resolved once here, so readers only load a number. A text that zone_offset cannot
  // read selects UTC.
  g_display_offset.store(zone_offset(zone_text), std::memory_order_relaxed);
}

int display_zone_offset() { return g_display_offset.load(std::memory_order_relaxed); }

int month_number(std::string_view text) {
  // Only three characters are compared, so "January" and "JAN" both give 0. A shorter text is
  // refused before the loop indexes it.
  if (text.size() < 3) return -1;
  for (int i = 0; i < 12; ++i) {
    bool same = true;
    for (int k = 0; k < 3; ++k) {
      // The casts matter: passing a negative char to tolower is undefined, and input bytes above
      // 127 can be negative.
      if (std::tolower(static_cast<unsigned char>(text[k])) !=
          std::tolower(static_cast<unsigned char>(kShortMonths[i][k]))) {
        same = false;
        break;
      }
    }
    if (same) return i;
  }
  return -1;
}

int zone_offset(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  // A plus and then a minus may both be present, and the minus decides. One space after the sign
  // is also skipped.
  if (pos < text.size() && text[pos] == '+') ++pos;
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  if (pos < text.size() && text[pos] == ' ') ++pos;
  std::string_view rest = text.substr(pos);
  if (rest.empty()) return 0;
  int seconds = 0;
  if (std::isdigit(static_cast<unsigned char>(rest[0]))) {
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // Reads the leading digits and stops at the first other character, so text behind the last
    // part of a colon form does not spoil it.
    auto number = [&](std::string_view s) {
      int v = 0;
      for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        v = v * 10 + (c - '0');
        if (v > 100000) break;
      }
      return v;
    };
    if (rest.find(':') != std::string_view::npos) {
      // hh:mm[:ss]
      int parts[3] = {0, 0, 0};
      std::size_t start = 0;
      for (int i = 0; i < 3 && start <= rest.size(); ++i) {
        std::size_t colon = rest.find(':', start);
        parts[i] = number(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                              : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
      }
      seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    } else if (digits == 4) {
      // Only leading digits were counted, so text after them is ignored. "0530" gives 5 * 3600 +
      // 30 * 60 = 19800.
      seconds = number(rest.substr(0, 2)) * 3600 + number(rest.substr(2, 2)) * 60;
    } else if (digits == 2) {
      seconds = number(rest.substr(0, 2)) * 3600;
    } else if (digits == 3) {
      // "530": one hour digit and two minute digits, the only reading that
      // keeps "+530" and "+0530" the same zone.
      seconds = number(rest.substr(0, 1)) * 3600 + number(rest.substr(1, 2)) * 60;
    } else {
      // Other digit counts have no hour and minute reading here, so the result is zero.
      return 0;
    }
  } else {
    // A name ends at the first character that cannot be part of one, so a
    // trailing line end or comment does not hide it.
    std::size_t end = 0;
    while (end < rest.size() && std::isalnum(static_cast<unsigned char>(rest[end]))) ++end;
    std::string_view name = rest.substr(0, end);
    if (name.empty()) return 0;
    if (name.size() == 1) {
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      if (c >= 'A' && c <= 'I') seconds = -(c - 'A' + 1) * 3600;
      else if (c >= 'K' && c <= 'M') seconds = -(c - 'K' + 10) * 3600;
      else if (c >= 'N' && c <= 'Y') seconds = (c - 'N' + 1) * 3600;
      else seconds = 0;
    } else {
      std::string lower;
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seconds = 0;
      // A name that matches no row leaves the offset at 0, which callers cannot tell apart from a
      // real UTC zone.
      for (const ZoneRow& row : kZones) {
        if (lower == row.name) {
          seconds = (row.minutes + (row.daylight ? 60 : 0)) * 60;
          break;
        }
      }
    }
  }
  // The sign is applied last, so it covers the minutes as well: "-03:30" becomes -(10800 + 1800) =
  // -12600.
  return negative ? -seconds : seconds;
}

std::string time_format(const TimeRecord& record, std::string_view pattern) {
  const std::int64_t display = time_display_seconds(record);
  // Refusing negative times also keeps the year at 1970 or later, so the two-digit year tokens
  // never see a negative remainder.
  if (display < 0 || display > kLastConvertible) return "Invalid Time";
  const Fields f = fields_from_seconds(display);
  std::string out;
  out.reserve(pattern.size() + 16);
  std::size_t i = 0;
  // At each position the first matching test wins, so a longer token must be tested before any
  // shorter one that begins it: "month" before "mon" before "m", "yyyy" before "yy" before "y".
  // Otherwise "yyyy" would print as two two-digit years. Unmatched characters are copied, which is
  // how the "Z" of the timestamp patterns gets through, but a literal d, m, y, H, M or S is
  // expanded.
  while (i < pattern.size()) {
    std::string_view at = pattern.substr(i);
    char c = at[0];
    if (c == ' ' || c == ',' || c == '-' || c == '|') {
      out += c;
      i += 1;
    } else if (starts_with(at, "TIMEZONE")) {
      if (record.offset == 0) {
        out += "GMT";
      } else {
        // Sign and absolute minutes, so -00:30 is "-0030" and not "+00-30".
        int minutes = std::abs(record.offset) / 60;
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%c%02d%02d", record.offset < 0 ? '-' : '+',
                      minutes / 60, minutes % 60);
        out += buffer;
      }
      i += 8;
    } else if (starts_with(at, "HH")) {
      // HH is the 24-hour hour and HR the 12-hour one, so 19:32 gives "19" and "07". HR needs the
      // pm token beside it to be unambiguous.
      append_number(out, "%02lld", f.hour);
      i += 2;
    } else if (starts_with(at, "HR")) {
      append_number(out, "%02lld", hour12(f.hour));
      i += 2;
    } else if (starts_with(at, "hr")) {
      append_number(out, "%lld", hour12(f.hour));
      i += 2;
    } else if (starts_with(at, "pm")) {
      out += f.hour < 12 ? "am" : "pm";
      i += 2;
    } else if (starts_with(at, "MM")) {
      append_number(out, "%02lld", f.minute);
      i += 2;
    } else if (starts_with(at, "SS")) {
      append_number(out, "%02lld", f.second);
      i += 2;
    } else if (c == 'H') {
      append_number(out, "%lld", f.hour);
      i += 1;
    } else if (c == 'M') {
      append_number(out, "%lld", f.minute);
      i += 1;
    } else if (c == 'S') {
      append_number(out, "%lld", f.second);
      i += 1;
    } else if (starts_with(at, "weekday")) {
      out += kWeekdays[f.weekday];
      i += 7;
    } else if (starts_with(at, "month")) {
      out += kMonths[f.month - 1];
      i += 5;
    } else if (starts_with(at, "yyyy")) {
      append_number(out, "%04lld", f.year);
      i += 4;
    } else if (starts_with(at, "wkd")) {
      out += kShortWeekdays[f.weekday];
      i += 3;
    } else if (starts_with(at, "mon")) {
      out += kShortMonths[f.month - 1];
      i += 3;
    } else if (starts_with(at, "mm")) {
      append_number(out, "%02lld", f.month);
      i += 2;
    } else if (starts_with(at, "yy")) {
      append_number(out, "%02lld", f.year % 100);
      i += 2;
    } else if (starts_with(at, "dd")) {
      append_number(out, "%02lld", f.day);
      i += 2;
    } else if (starts_with(at, "dy")) {
      // Counts from 0, so 1 January prints as "00"; later days widen to three digits from day 100
      // on.
      append_number(out, "%02lld", f.day_of_year);
      i += 2;
    } else if (c == 'm') {
      append_number(out, "%lld", f.month);
      i += 1;
    } else if (c == 'y') {
      // Single y prints the full year from 2000 on and two digits before: 2007 gives "2007", 1999
      // gives "99".
      if (f.year >= 2000) append_number(out, "%lld", f.year);
      else append_number(out, "%02lld", f.year % 100);
      i += 1;
    } else if (c == 'd') {
      append_number(out, "%lld", f.day);
      i += 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

std::string time_rfc822(const TimeRecord& record) {
  const std::int64_t display = time_display_seconds(record);
  if (display < 0 || display > kLastConvertible) return "Invalid Date";
  const Fields f = fields_from_seconds(display);
  char buffer[80];
  if (record.offset == 0) {
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %lld %02d:%02d:%02d GMT",
                  kShortWeekdays[f.weekday], f.day, kShortMonths[f.month - 1],
                  static_cast<long long>(f.year), f.hour, f.minute, f.second);
  } else {
    // Sign, then hours and minutes of the absolute offset: "-0330", "-0030".
    int minutes = std::abs(record.offset) / 60;
    // Hours and minutes are packed into one decimal number: 330 minutes become 5 * 100 + 30 = 530,
    // printed as "0530".
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %lld %02d:%02d:%02d %c%04d",
                  kShortWeekdays[f.weekday], f.day, kShortMonths[f.month - 1],
                  static_cast<long long>(f.year), f.hour, f.minute, f.second,
                  record.offset < 0 ? '-' : '+', minutes / 60 * 100 + minutes % 60);
  }
  return buffer;
}

std::string local_zone_text() {
  // The static's initializer runs once even with concurrent first callers. A later change of the
  // machine's offset, such as a daylight switch, is not seen until the process restarts.
  static const std::string text = [] {
    const int offset = platform::local_offset_seconds(time_now().instant);
    const int minutes = std::abs(offset) / 60;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%c%02d%02d", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return std::string(buffer);
  }();
  return text;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading sign and digits; digits past the ninth are ignored so no text can
// overflow the result. False when no digit starts the text.
bool read_int(std::string_view text, int& value) {
  std::size_t i = 0;
  bool negative = false;
  // Consumes the sign whichever it is, and remembers only whether it was a minus.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size() || !is_digit(text[i])) return false;
  long long v = 0;
  for (int count = 0; i < text.size() && is_digit(text[i]); ++i, ++count) {
    if (count < 9) v = v * 10 + (text[i] - '0');
  }
  value = static_cast<int>(negative ? -v : v);
  return true;
}

// The clock rules of the zone offsets: h:m[:s] with colons, otherwise four
// digits hhmm or two digits hh.
bool read_clock(std::string_view token, int& hour, int& minute, int& second) {
  if (token.empty() || !is_digit(token[0])) return false;
  // Clears earlier values so parts absent from the token read as zero. A later failure can leave
  // some of them filled, so callers must not use them after false.
  hour = minute = second = 0;
  if (token.find(':') != std::string_view::npos) {
    int* parts[3] = {&hour, &minute, &second};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      std::size_t colon = token.find(':', start);
      std::string_view part = token.substr(start, colon == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : colon - start);
      if (!read_int(part, *parts[i])) return i > 1;  // "hh:mm" without seconds is fine
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else {
    std::size_t digits = 0;
    while (digits < token.size() && is_digit(token[digits])) ++digits;
    if (digits == 4) {
      hour = (token[0] - '0') * 10 + (token[1] - '0');
      minute = (token[2] - '0') * 10 + (token[3] - '0');
    } else if (digits == 2) {
      hour = (token[0] - '0') * 10 + (token[1] - '0');
    } else {
      return false;
    }
  }
  // Second 60 is accepted for leap seconds; finish then carries it into the next minute.
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

// Two-digit years below 50 fall in the 2000s and the others in the 1900s. Values from 100 to 200
// are taken as years counted from 1900, so 107 becomes 2007, and larger ones stand as written.
int full_year(int value) {
  if (value < 50) return 2000 + value;
  if (value <= 200) return 1900 + value;
  return value;
}

bool is_number(std::string_view token) {
  std::size_t i = (!token.empty() && (token[0] == '-' || token[0] == '+')) ? 1 : 0;
  return i < token.size() && is_digit(token[i]);
}

// Runs of delimiters count as one, so no empty field is returned. The fields are views into the
// given text and are valid only as long as it is.
std::vector<std::string_view> split_fields(std::string_view text, std::string_view delimiters) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && delimiters.find(text[i]) != std::string_view::npos) ++i;
    std::size_t start = i;
    while (i < text.size() && delimiters.find(text[i]) == std::string_view::npos) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

struct DateParts {
  // Year, month and day start at -1 so that finish rejects a date whose parser did not set them.
  // Time and zone default to midnight UTC.
  int year = -1;
  int month = -1;  // 0..11
  int day = -1;
  int hour = 0, minute = 0, second = 0;
  int zone = 0;
};

bool finish(TimeRecord& record, const DateParts& p) {
  // The parsers pass month_number's -1 along unchecked in places and rely on this test to refuse
  // an unknown month name.
  if (p.year < 0 || p.month < 0 || p.month > 11 || p.day < 1 || p.day > 31) return false;
  if (p.year > 9999) return false;
  int zone = p.zone;
  // A correction past 27 hours is no zone at all; the parts are taken as UTC.
  if (zone > 97200 || zone < -97200) zone = 0;
  // The parts are local time, so the zone is subtracted to get the instant and kept as the offset.
  // 19:32:21 with +0530 is stored as 14:02:21 UTC and displays as 19:32:21 again.
  const std::int64_t local = days_from_civil(p.year, p.month + 1, p.day) * 86400 +
                             p.hour * 3600 + p.minute * 60 + p.second;
  record.instant = local - zone;
  record.offset = zone;
  return true;
}

bool parse_iso(std::string_view text, DateParts& p) {
  // year "-" month "-" day ["T" or " " time]
  int values[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dash = text.find('-', start);
    std::string_view part = text.substr(start, i < 2 ? dash - start : std::string_view::npos);
    if ((i < 2 && dash == std::string_view::npos) || !read_int(part, values[i]) || values[i] < 0)
      return false;
    start = dash + 1;
  }
  // The written month counts from 1, so it is lowered by one to fit DateParts.
  p.year = full_year(values[0]);
  p.month = values[1] - 1;
  p.day = values[2];
  // The shortest date with a four-digit year, "2007-1-5", fills positions 0 to 7, so a separator
  // cannot come before 8. Without one the time stays at midnight.
  std::size_t t = text.find_first_of("Tt ", 8);
  if (t != std::string_view::npos) {
    if (!read_clock(text.substr(t + 1), p.hour, p.minute, p.second)) return false;
  }
  p.zone = 0;
  return true;
}

bool parse_dashed(std::string_view text, DateParts& p) {
  std::vector<std::string_view> fields = split_fields(text, " \t\r\n");
  if (fields.empty()) return false;
  std::vector<std::string_view> date = split_fields(fields[0], "-");
  if (date.size() < 3) return false;
  int day, year;
  if (!read_int(date[0], day) || !read_int(date[2], year) || year < 0) return false;
  p.day = day;
  p.month = month_number(date[1]);
  p.year = full_year(year);
  // An unreadable clock does not reject the date. It is reset to midnight UTC, because read_clock
  // may already have stored a value such as hour 25 before failing its range test.
  if (fields.size() > 1 && read_clock(fields[1], p.hour, p.minute, p.second)) {
    if (fields.size() > 2) p.zone = zone_offset(fields[2]);
  } else {
    p.hour = p.minute = p.second = 0;
    p.zone = 0;
  }
  return true;
}

bool parse_clock_first(std::string_view text, DateParts& p) {
  std::vector<std::string_view> fields = split_fields(text, " \t\r\n");
  if (fields.size() < 4) return false;
  int day, year;
  // Expects the order clock, day, month name, year, as in "19:32:21 05 Jan 2007".
  if (!read_clock(fields[0], p.hour, p.minute, p.second)) return false;
  if (!read_int(fields[1], day) || !read_int(fields[3], year) || year < 0) return false;
  p.day = day;
  p.month = month_number(fields[2]);
  p.year = full_year(year);
  return true;
}

// yyyymmddhhmm, optionally seconds and a fraction, then the zone text. The
// digits are read as text: twelve or fourteen of them overflow any int.
bool parse_compact(std::string_view token, DateParts& p) {
  std::size_t digits = 0;
  while (digits < token.size() && is_digit(token[digits])) ++digits;
  // Twelve digits are what the fixed positions below need, the last one read being index 11.
  if (digits < 12) return false;
  auto two = [&](std::size_t at) { return (token[at] - '0') * 10 + (token[at + 1] - '0'); };
  // The year has all four digits, so full_year is not applied: "200701051932Z" gives 20 * 100 + 7
  // = 2007.
  p.year = two(0) * 100 + two(2);
  p.month = two(4) - 1;
  p.day = two(6);
  p.hour = two(8);
  p.minute = two(10);
  p.second = 0;  // seconds are not read: the minute is the stored precision
  if (p.hour > 23 || p.minute > 59) return false;
  std::size_t rest = digits;
  // Steps over the fraction so that zone_offset starts at the zone: in "20070105193221.0Z" it gets
  // "Z", not ".0Z".
  if (rest < token.size() && token[rest] == '.') {
    ++rest;
    while (rest < token.size() && is_digit(token[rest])) ++rest;
  }
  p.zone = zone_offset(token.substr(rest));
  return true;
}

bool parse_words(std::string_view text, DateParts& p) {
  std::vector<std::string_view> t = split_fields(text, ", \t\r\n");
  if (t.empty()) return false;
  std::size_t i = 0;
  std::string_view skipped;
  if (!is_number(t[0]) && month_number(t[0]) < 0) skipped = t[i++];  // a weekday name
  if (i >= t.size()) return false;
  int first = 0;
  // A field without a leading number sets 0, which selects the month-first branch further down.
  if (!read_int(t[i], first)) first = 0;
  auto zones = [&](std::size_t from) {
    // Adds up to two fields, so "GMT +0530" gives 0 + 19800. A comment in parentheses such as
    // "(IST)" adds 0, because zone_offset finds no name before the bracket.
    for (std::size_t k = from; k < t.size() && k < from + 2; ++k) p.zone += zone_offset(t[k]);
  };
  // No day exceeds 100, so a larger number must be the compact form. read_int keeps nine digits,
  // so "200701051932Z" arrives here as 200701051, and parse_compact reads the text afresh.
  if (first > 100 || first < 0) return parse_compact(t[i], p);
  if (first >= 1) {
    p.day = first;
    ++i;
    if (i < t.size() && month_number(t[i]) >= 0) {
      p.month = month_number(t[i++]);
    } else if (!skipped.empty() && month_number(skipped) >= 0) {
      p.month = month_number(skipped);
    } else {
      return false;
    }
    int year;
    if (i >= t.size() || !read_int(t[i], year) || year < 0) return false;
    p.year = full_year(year);
    ++i;
    // Only a field with a colon is taken as the clock, so "05 Jan 2007 +0530" goes on to the zones
    // with the time at midnight.
    if (i < t.size() && t[i].find(':') != std::string_view::npos) {
      if (!read_clock(t[i], p.hour, p.minute, p.second)) return false;
      ++i;
    }
    zones(i);
    return true;
  }
  // Month name first: month, day, time, then year and zones, or a zone and
  // the year (ctime and some mail programs).
  p.month = month_number(t[i++]);
  int day;
  if (i >= t.size() || !read_int(t[i], day)) return false;
  p.day = day;
  ++i;
  if (i < t.size() && t[i].find(':') != std::string_view::npos) {
    if (!read_clock(t[i], p.hour, p.minute, p.second)) return false;
    ++i;
  }
  if (i >= t.size()) return false;
  int year;
  // A leading sign marks a zone, not a year. "Jan 5 19:32:21 2007" takes this branch, while "Jan 5
  // 19:32:21 -0500 2007" and "Jan 5 19:32:21 EST 2007" take the other.
  if (is_number(t[i]) && read_int(t[i], year) && year >= 0 && !(t[i][0] == '+' || t[i][0] == '-')) {
    p.year = full_year(year);
    zones(i + 1);
  } else {
    p.zone = zone_offset(t[i]);
    if (i + 1 >= t.size() || !read_int(t[i + 1], year) || year < 0) return false;
    p.year = full_year(year);
  }
  return true;
}

}  // namespace

bool time_parse(TimeRecord& record, std::string_view text) {
  // Cleared first so that the early return for blank text also leaves a zero record.
  record = TimeRecord{};
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  if (text.empty()) return false;
  DateParts parts;
  bool ok;
  // The position of the first separator chooses the parser: a dash at index 4 means a four-digit
  // year first, a dash at 1 or 2 a day first, and a colon at 1 or 2 a clock first. Everything
  // else, the compact digits included, goes to parse_words.
  if (text.size() > 4 && text[4] == '-') ok = parse_iso(text, parts);
  else if ((text.size() > 1 && text[1] == '-') || (text.size() > 2 && text[2] == '-'))
    ok = parse_dashed(text, parts);
  else if ((text.size() > 1 && text[1] == ':') || (text.size() > 2 && text[2] == ':'))
    ok = parse_clock_first(text, parts);
  else ok = parse_words(text, parts);
  if (!ok || !finish(record, parts)) {
    record = TimeRecord{};
    return false;
  }
  return true;
}

std::string timing_text(std::int64_t milliseconds) {
  // Marks come from the wall clock, which can be set back between two readings, so a negative span
  // is shown as zero.
  if (milliseconds < 0) milliseconds = 0;
  char buffer[48];
  // Hours are neither padded nor wrapped at a day: 3723004 milliseconds print as "1:02:03.004".
  std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d.%03d",
                static_cast<int>(milliseconds / 3600000), static_cast<int>(milliseconds / 60000 % 60),
                static_cast<int>(milliseconds / 1000 % 60), static_cast<int>(milliseconds % 1000));
  return buffer;
}

namespace {
std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TimingMarks::start(TimingWriter writer) {
  // The writer must be stored before the closing mark call, which returns at once without one.
  // Calling start again resets all totals. The members have no lock, so callers must not use one
  // object from several threads at once.
  writer_ = writer;
  start_ms_ = wall_clock_ms();
  last_ms_ = start_ms_;
  last_cpu_ = platform::thread_cpu_seconds();
  total_cpu_ = 0;
  total_elapsed_ = 0;
  largest_interval_ = 0;
  mark();
}

void TimingMarks::mark() {
  if (writer_ == nullptr) return;
  const std::int64_t now_ms = wall_clock_ms();
  const double cpu_now = platform::thread_cpu_seconds();
  // Each step is measured from the previous mark, while the totals add up the steps since start.
  const double cpu_step = cpu_now - last_cpu_;
  const double elapsed_step = static_cast<double>(now_ms - last_ms_) / 1000.0;
  total_cpu_ += cpu_step;
  total_elapsed_ += elapsed_step;
  if (elapsed_step > largest_interval_) largest_interval_ = elapsed_step;
  const std::string since_start = timing_text(now_ms - start_ms_) + " (" +
                                  timing_text(now_ms - last_ms_) + ")";
  char totals[128];
  std::snprintf(totals, sizeof totals, " CPU=%0.3f ELAP=%0.3f(CPU=%0.3f ELAP=%0.3f)", total_cpu_,
                total_elapsed_, cpu_step, elapsed_step);
  // Stores the readings taken on entry, not fresh ones, so the time spent formatting and writing
  // this line counts toward the next interval.
  last_ms_ = now_ms;
  last_cpu_ = cpu_now;
  // The arguments pass through a C variadic call, so the string must go in as a char pointer; a
  // std::string would not match "%s".
  writer_("TIMESTAMP: %s %s", since_start.c_str(), totals);
}

}  // namespace kestrune::foundation
