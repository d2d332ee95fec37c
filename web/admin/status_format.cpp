// The texts of the status pages; see status_format.h.
#include "web/admin/status_format.h"

#include <cctype>
#include <cstdio>

#include "foundation/date_time.h"
#include "foundation/large_counter.h"
#include "schema/schema.h"
#include "store/bin_status.h"
#include "web/template/template_engine.h"
#include "web/template/variable_set.h"

namespace kestrune::web {
namespace {

// Both page formats go through this helper, so they differ only in their pattern. The record pairs
// the instant with the display zone's offset, which is looked up on every call.
std::string display_time(std::time_t instant, std::string_view pattern) {
  foundation::TimeRecord record;
  record.instant = static_cast<std::int64_t>(instant);
  record.offset = foundation::display_zone_offset();
  return foundation::time_format(record, pattern);
}

bool all_digits(std::string_view text) {
  // Nine digits at most keeps the number within 999999999, which fits even a 32-bit long, so the
  // conversion in identity_text_valid cannot overflow. Empty text is refused here because the loop
  // below would accept it.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    // The cast matters because isdigit is undefined for negative values, which a plain char above
    // 127 can have.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string counter_text(std::uint64_t value) {
  foundation::LargeCounter counter;
  counter.add(static_cast<std::int64_t>(value));
  return counter.text();
}

std::string status_date(std::time_t instant) { return display_time(instant, foundation::kStatusDatePattern); }
std::string status_time_of_day(std::time_t instant) { return display_time(instant, "HR:MM:SSpm"); }

std::string elapsed_text(std::int64_t instant, std::int64_t now) {
  if (instant <= 0) return "Yet to do";
  char text[64];
  // An instant equal to now gives 0 here and falls through to the past branch, which prints
  // "0sec".
  const std::int64_t ahead = instant - now;
  if (ahead >= 1) {
    std::snprintf(text, sizeof text, "in %dsec", static_cast<int>(ahead));
    return text;
  }
  const std::int64_t past = -ahead;
  // The largest unit is tested first. With 5400 seconds past the text is "1.5hour", with 90 it is
  // "1.5min", and with 59 it is "59sec".
  if (past >= 3600) {
    std::snprintf(text, sizeof text, "%.1fhour", static_cast<double>(past) / 3600.0);
  } else if (past < 60) {
    std::snprintf(text, sizeof text, "%dsec", static_cast<int>(past));
  } else {
    std::snprintf(text, sizeof text, "%.1fmin", static_cast<double>(past) / 60.0);
  }
  return text;
}

std::string field_extra_text(const schema::SchemaField& field) {
  struct Flag {
    std::uint32_t bit;
    const char* text;
  };
  // Only the first coding that is set is named: a field is coded one way.
  static constexpr Flag kCodings[] = {{schema::kFlagCodedSsha, " CODE_SSHA"},
                                      {schema::kFlagCodedSha, " CODE_SHA"},
                                      {schema::kFlagCodedCrypt, " CODE_CRYPT"},
                                      {schema::kFlagCodedMd5, " CODE_MD5"}};
  std::string extra;
  if (field.flags & schema::kFlagSingleValue) extra += " SINGLE";
  if (field.flags & schema::kFlagMatchCase) extra += " MATCH_CASE";
  if (field.hidden() > 0) extra += " HIDDEN" + std::to_string(field.hidden());
  // The table order decides which coding wins: a field with both the SSHA and the MD5 flag shows
  // CODE_SSHA.
  for (const Flag& coding : kCodings) {
    if (field.flags & coding.bit) {
      extra += coding.text;
      break;
    }
  }
  if (field.flags & schema::kFlagAdminMod) extra += " ADMIN";
  if (field.flags & schema::kFlagSystemMod) extra += " SYSTEM";
  if (field.match) extra += " MATCH(" + *field.match + ")";
  // Each word was added with a leading blank, so one character is cut. The empty case is kept
  // apart because substr(1) on an empty string throws.
  return extra.empty() ? extra : extra.substr(1);
}

std::string_view field_type_text(int type) { return store::field_type_name(type); }

bool identity_text_valid(std::string_view text) {
  // The split is at the first colon, so "12:34:5" leaves "34:5" as the second part and fails the
  // digit test.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view process = text.substr(0, colon);
  const std::string_view thread = text.substr(colon + 1);
  // The digit tests must come before stol, which throws on text without a number. "0:7" passes
  // them and is refused by the last test, while "7:0" is accepted.
  return all_digits(process) && all_digits(thread) && std::stol(std::string(process)) > 0;
}

void set_or_remove(VariableSet& variables, std::string_view name, std::string_view value) {
  // One variable set serves all rows of a block, so a value left from the previous row would show
  // again in this one unless it is removed.
  if (value.empty()) {
    variables.remove_exact(name);
  } else {
    variables.set(name, value);
  }
}

void expand_row(TemplateEngine& engine, const BlockCall& call) {
  if (call.body) engine.expand_body(*call.body);
}

}  // namespace kestrune::web
