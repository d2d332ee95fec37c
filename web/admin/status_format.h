// The small texts the status pages show: counters, dates, elapsed times and
// the schema field descriptions, and the row helpers every status block
// uses. Kept apart from the handlers so each rule is one testable function.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "web/template/block_table.h"

namespace kestrune::schema {
struct SchemaField;
}

namespace kestrune::web {

class TemplateEngine;
class VariableSet;

// The exact decimal text of the three-part counter.
std::string counter_text(std::uint64_t value);
// "dd/mm/yy HR:MMpm" in the display zone.
std::string status_date(std::time_t instant);
// "HR:MM:SSpm" in the display zone.
std::string status_time_of_day(std::time_t instant);

// "Yet to do" for 0 or less; "in %dsec" ahead; "%dsec", "%.1fmin" or
// "%.1fhour" past.
std::string elapsed_text(std::int64_t instant, std::int64_t now);

// The field's flag words without the first blank ("SINGLE HIDDEN3 CODE_SSHA").
std::string field_extra_text(const schema::SchemaField& field);
// "Binary", "String", ... "Time"; "Unknown" for another code.
std::string_view field_type_text(int type);

// A "%d:%d" thread identity: two decimal numbers, the first above 0.
bool identity_text_valid(std::string_view text);

// Row helpers: an empty value removes the variable.
void set_or_remove(VariableSet& variables, std::string_view name, std::string_view value);
void expand_row(TemplateEngine& engine, const BlockCall& call);

}  // namespace kestrune::web
