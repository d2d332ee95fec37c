// Schedule fields; see cron_schedule.h.
#include "exchange/backup/cron_schedule.h"

#include <cctype>
#include <ctime>

#include "foundation/strings.h"

namespace kestrune::exchange::backup {
namespace {

// Parses a five-field schedule and tells whether a given local minute matches it. parse() turns
// names into numbers, then splits each field at commas into items of low, high and step, checked
// against kFields. matches() compares a ScheduleTime, as made by schedule_time_of, with those
// items, and due() adds the enabled check and the memory of the last minute asked about. The order
// of kFields, items_, texts_ and the values in matches() must stay the same, since one index
// serves them all.
struct FieldRange {
  const char* name;
  int low;
  int high;
};
// "*" covers each field's whole range; day of week accepts 7 for Sunday too.
constexpr FieldRange kFields[5] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day of month", 1, 31}, {"month", 1, 12}, {"day of week", 0, 7}};

struct Name {
  const char* text;
  int value;
};
// One list serves all fields, so a name gives the same number wherever it stands.
constexpr Name kNames[] = {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5},  {"sat", 6},
                           {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6},  {"jul", 7},
                           {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};

// Names become numbers; false for a name not in the list.
bool translate_names(std::string_view field, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < field.size();) {
    if (!std::isalpha(static_cast<unsigned char>(field[i]))) {
      out.push_back(field[i++]);
      continue;
    }
    // A whole run of letters is looked up at once, so "mon-fri" becomes "1-5" while "monday" is
    // refused.
    std::size_t end = i;
    while (end < field.size() && std::isalpha(static_cast<unsigned char>(field[end]))) ++end;
    const std::string_view word = field.substr(i, end - i);
    bool found = false;
    for (const Name& name : kNames) {
      if (foundation::equals_ignore_case(word, name.text)) {
        out += std::to_string(name.value);
        found = true;
        break;
      }
    }
    if (!found) return false;
    i = end;
  }
  return true;
}

bool read_number(std::string_view text, int& value) {
  // At most four digits keep the value at 9999 or below, so the sum can't overflow an int.
  if (text.empty() || text.size() > 4) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Empty parts are kept, so "1,,2" gives an empty middle item that read_number then refuses. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

}  // namespace

ScheduleTime schedule_time_of(std::int64_t instant, int offset_seconds) {
  // The offset is added first and the sum read as UTC, which keeps the process's own time zone out
  // of it. Instant 0 with offset 3600 gives 01:00 on 1 January, a Thursday: {0, 1, 1, 1, 4}.
  const std::time_t shifted = static_cast<std::time_t>(instant + offset_seconds);
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  return {parts.tm_min, parts.tm_hour, parts.tm_mday, parts.tm_mon + 1, parts.tm_wday};
}

bool CronSchedule::parse(std::string_view text, std::string& error) {
  // Disabled until all fields are read, so a failed parse leaves the schedule off, even though
  // earlier fields may already hold the new items.
  enabled_ = false;
  last_minute_.reset();
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.size() != 5) {
    error = "expected 5 fields (minute hour day-of-month month day-of-week), found " + std::to_string(words.size());
    return false;
  }
  for (std::size_t f = 0; f < 5; ++f) {
    const FieldRange& range = kFields[f];
    std::string translated;
    if (!translate_names(words[f], translated)) {
      error = std::string("unknown name in the ") + range.name + " field '" + std::string(words[f]) + "'";
      return false;
    }
    items_[f].clear();
    for (std::string_view item_text : split(translated, ',')) {
      auto bad = [&](const char* why) {
        error = std::string(why) + " in the " + range.name + " field '" + std::string(words[f]) + "'";
        return false;
      };
      const std::vector<std::string_view> step_parts = split(item_text, '/');
      if (step_parts.size() > 2) return bad("more than one step");
      Item item{range.low, range.high, 1};
      if (step_parts.size() == 2 && (!read_number(step_parts[1], item.step) || item.step == 0)) {
        return bad("a step must be a number above 0");
      }
      const std::string_view span = step_parts[0];
      if (span != "*") {
        const std::vector<std::string_view> ends = split(span, '-');
        if (ends.size() > 2 || !read_number(ends[0], item.low)) return bad("not a number or range");
        item.high = item.low;
        if (ends.size() == 2 && !read_number(ends[1], item.high)) return bad("not a number or range");
        // "5/15" means from 5 to the end of the range, every 15.
        if (ends.size() == 1 && step_parts.size() == 2) item.high = range.high;
        // Ranges don't wrap around: "fri-sun" becomes "5-0" and is refused, while "fri-7" covers
        // Friday to Sunday.
        if (item.low < range.low || item.high > range.high || item.low > item.high) return bad("out of range");
      }
      items_[f].push_back(item);
    }
    texts_[f] = translated;
  }
  enabled_ = true;
  return true;
}

// All five fields must match, both day fields included: "0 0 13 * fri" holds only at midnight on a
// Friday the 13th. enabled_ is not looked at here; due() does that.
bool CronSchedule::matches(const ScheduleTime& time) const {
  const int values[5] = {time.minute, time.hour, time.day_of_month, time.month, time.day_of_week};
  for (std::size_t f = 0; f < 5; ++f) {
    bool any = false;
    for (const Item& item : items_[f]) {
      auto hit = [&](int value) {
        // Steps count from the item's low end, not from zero: minute "5/15" hits 5, 20, 35 and 50.
        return value >= item.low && value <= item.high && (value - item.low) % item.step == 0;
      };
      // Sunday arrives as 0 but may be written as 7, so it is tried as both. "5-7" misses 0 and
      // hits 7.
      if (hit(values[f]) || (f == 4 && values[f] == 0 && hit(7))) any = true;
    }
    if (!any) return false;
  }
  return true;
}

bool CronSchedule::due(std::int64_t minute_stamp, const ScheduleTime& time) {
  if (!enabled_) return false;
  if (last_minute_ && *last_minute_ == minute_stamp) return false;
  // The minute is remembered before matching, so a later call in the same minute is false whatever
  // the first one returned. A minute in which nobody calls is not made up for.
  last_minute_ = minute_stamp;
  return matches(time);
}

}  // namespace kestrune::exchange::backup
