// The built-in functions of the template language and their table. Each
// handler gets its arguments as written (groups already expanded) and applies
// the variable-or-literal rule itself where its row says so.
#include "web/template/template_functions.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "foundation/date_time.h"
#include "foundation/strings.h"
#include "foundation/translations.h"
#include "web/template/engine_state.h"
#include "web/template/escapes.h"
#include "web/template/template_includes.h"
#include "web/template/text_cut.h"

namespace kestrune::web {

namespace {

using foundation::compare_bounded_ignore_case;
using foundation::equals_ignore_case;
using foundation::find_ignore_case;

// ---- Helpers -----------------------------------------------------------------

// The decimal value as the pages mean it: leading number, 0 for none, held
// within int so that sums cannot overflow.
long decimal(std::string_view text) {
  const std::string copy(text);
  long long value = std::strtoll(copy.c_str(), nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<long>(value);
}

bool begins_with_digit(std::string_view text) {
  return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

// Ordering without letter case, for iflower and ifgreater.
int compare_text_ignore_case(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(foundation::ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(foundation::ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Numbers first; equal numbers are compared as text unless both are numbers.
int compare_values(std::string_view a, std::string_view b) {
  const long x = decimal(a);
  const long y = decimal(b);
  if (x != y) return x < y ? -1 : 1;
  if (begins_with_digit(a) && begins_with_digit(b)) return 0;
  return compare_text_ignore_case(a, b);
}

TagValue value(FunctionCall& call, std::size_t index) {
  return call.state.value_of(call.arguments[index]);
}

const std::string& written(FunctionCall& call, std::size_t index) {
  return call.arguments[index].text;
}

// Value of the variable named by the argument as written.
std::optional<TagValue> variable(FunctionCall& call, std::size_t index) {
  const Variable* found = call.state.variables->find(written(call, index));
  if (found == nullptr || !found->value) return std::nullopt;
  return TagValue{*found->value, found->origin == VariableOrigin::kForm};
}

void put(FunctionCall& call, std::string_view text, bool from_form = false) {
  if (from_form) call.state.frame->from_form = true;
  call.state.emit(text);
}

// ---- Conditions --------------------------------------------------------------

bool fn_none(FunctionCall&) { return true; }
bool fn_ifdef(FunctionCall& c) { return c.state.variables->contains(written(c, 0)); }
bool fn_ifndef(FunctionCall& c) { return !c.state.variables->contains(written(c, 0)); }
bool fn_ifempty(FunctionCall& c) {
  auto found = variable(c, 0);
  return !found || found->text.empty();
}
bool fn_ifnempty(FunctionCall& c) { return !fn_ifempty(c); }
bool fn_ifinstr(FunctionCall& c) {
  return find_ignore_case(value(c, 0).text, value(c, 1).text) != std::string_view::npos;
}
bool fn_iflower(FunctionCall& c) { return compare_values(value(c, 0).text, value(c, 1).text) < 0; }
bool fn_ifgreater(FunctionCall& c) { return compare_values(value(c, 0).text, value(c, 1).text) > 0; }
bool fn_ifequal(FunctionCall& c) { return equals_ignore_case(value(c, 0).text, value(c, 1).text); }
bool fn_ifnequal(FunctionCall& c) { return !fn_ifequal(c); }

// ---- Variables ---------------------------------------------------------------

bool fn_define(FunctionCall& c) {
  const TagValue assigned = value(c, 1);
  // A value that came from the request stays request data under its new
  // name, so it can never name an include or switch an engine control.
  const bool from_form = assigned.from_form || c.arguments[0].from_form;
  c.state.variables->set_with_origin(written(c, 0), assigned.text,
                                     from_form ? VariableOrigin::kForm : VariableOrigin::kProgram);
  return true;
}

bool fn_undef(FunctionCall& c) {
  c.state.variables->remove(written(c, 0));
  return true;
}

bool fn_env(FunctionCall& c) {
  if (const char* text = std::getenv(written(c, 0).c_str())) put(c, text);
  return true;
}

bool fn_build(FunctionCall& c) {
  const TagValue name = c.state.capture_body(*c.node.body);
  if (const Variable* found = c.state.variables->find(name.text); found && found->value)
    put(c, *found->value, found->origin == VariableOrigin::kForm);
  return true;
}

bool fn_string(FunctionCall& c) {
  auto found = variable(c, 0);
  put(c, std::to_string(found ? found->text.size() : 0));
  return true;
}

// ---- Translations ------------------------------------------------------------

bool fn_lang(FunctionCall& c) {
  if (auto found = variable(c, 0))
    put(c, html_escape(foundation::lang_get(found->text), true), found->from_form);
  return true;
}

bool fn_lang_str(FunctionCall& c) {
  put(c, html_escape(foundation::lang_get(written(c, 0)), true), c.arguments[0].from_form);
  return true;
}

// ---- Cutting -----------------------------------------------------------------

void chop(FunctionCall& c, const TagValue& text) {
  constexpr long kLimit = 1023;
  long count = decimal(value(c, 1).text);
  count = std::clamp(count, 0L, kLimit);
  std::string_view shown = text.text;
  if (static_cast<long>(shown.size()) > count) shown = shown.substr(0, count);
  put(c, html_escape(shown, true), text.from_form);
}

bool fn_chop(FunctionCall& c) {
  if (auto found = variable(c, 0)) chop(c, *found);
  return true;
}

bool fn_chop_str(FunctionCall& c) {
  chop(c, c.arguments[0]);
  return true;
}

bool fn_lchop(FunctionCall& c) {
  if (auto found = variable(c, 0))
    put(c, lchop_text(found->text, decimal(value(c, 1).text), true), found->from_form);
  return true;
}

bool fn_lchop_str(FunctionCall& c) {
  put(c, lchop_text(written(c, 0), decimal(value(c, 1).text), false), c.arguments[0].from_form);
  return true;
}

// ---- Escapes -----------------------------------------------------------------

template <std::string (*Escape)(std::string_view)>
bool escaped_value(FunctionCall& c) {
  const TagValue shown = value(c, 0);
  put(c, Escape(shown.text), shown.from_form);
  return true;
}

template <std::string (*Escape)(std::string_view, bool), bool kRemoveBreaks>
bool escaped_value_breaks(FunctionCall& c) {
  const TagValue shown = value(c, 0);
  put(c, Escape(shown.text, kRemoveBreaks), shown.from_form);
  return true;
}

template <std::string (*Escape)(std::string_view, bool)>
bool escaped_written(FunctionCall& c) {
  put(c, Escape(written(c, 0), true), c.arguments[0].from_form);
  return true;
}

bool fn_is_checked(FunctionCall& c) {
  if (text_is_true(value(c, 0).text) == 1) put(c, "checked");
  return true;
}

bool fn_divide(FunctionCall& c) {
  auto found = variable(c, 1);
  if (!found) return true;
  const std::string prefix = html_escape(value(c, 0).text, true);
  std::string out;
  for (char character : found->text) {
    out += foundation::string_format("<img border=\"0\" src=\"%s%03d.gif\">", prefix.c_str(),
                                     static_cast<int>(static_cast<signed char>(character)));
  }
  put(c, out);
  return true;
}

// ---- Arithmetic and dates ----------------------------------------------------

bool has_k(std::string_view text) { return text.find_first_of("kK") != std::string_view::npos; }

template <int kSign>
bool arithmetic(FunctionCall& c) {
  const std::string a = value(c, 0).text;
  const std::string b = value(c, 1).text;
  const long long result = static_cast<long long>(decimal(a)) + kSign * static_cast<long long>(decimal(b));
  put(c, std::to_string(result) + (has_k(a) || has_k(b) ? "k" : ""));
  return true;
}

std::string dated(FunctionCall& c, const foundation::TimeRecord& record, std::size_t pattern_index) {
  if (auto pattern = c.state.variables->get(written(c, pattern_index)))
    return foundation::time_format(record, *pattern);
  return foundation::time_rfc822(record);
}

bool fn_cvt_date(FunctionCall& c) {
  const TagValue date = value(c, 0);
  foundation::TimeRecord record;
  if (!foundation::time_parse(record, date.text)) {
    // An unreadable date is shown as it is rather than as 1 January 1970.
    put(c, html_escape(date.text, true), date.from_form);
    return true;
  }
  put(c, html_escape(dated(c, record, 1), true));
  return true;
}

bool fn_date_today(FunctionCall& c) {
  foundation::TimeRecord record = foundation::time_now();
  if (auto zone = c.state.variables->get("timezone")) record.offset = foundation::zone_offset(*zone);
  else record.offset = foundation::display_zone_offset();
  if (auto shift = c.state.variables->get("time_offset")) record.instant += decimal(*shift);
  put(c, html_escape(dated(c, record, 0), true));
  return true;
}

bool fn_black_sheep(FunctionCall& c) {
  put(c, "have you any wool");
  return true;
}

// ---- The table ---------------------------------------------------------------

using K = FunctionKind;

constexpr std::array<FunctionRow, 45> kFunctions{{
    {"endif", 0, K::kEndif, fn_none},
    {"else", 0, K::kElse, fn_none},
    {"ifdef", 1, K::kCondition, fn_ifdef},
    {"ifndef", 1, K::kCondition, fn_ifndef},
    {"ifempty", 1, K::kCondition, fn_ifempty},
    {"ifnempty", 1, K::kCondition, fn_ifnempty},
    {"ifinstr", 2, K::kCondition, fn_ifinstr},
    {"iflower", 2, K::kCondition, fn_iflower},
    {"ifequal", 2, K::kCondition, fn_ifequal},
    {"ifnequal", 2, K::kCondition, fn_ifnequal},
    {"ifgreater", 2, K::kCondition, fn_ifgreater},
    {"define", 2, K::kOutput, fn_define},
    {"undef", 1, K::kOutput, fn_undef},
    {"include", 1, K::kOutput, fn_include},
    {"just_include", 1, K::kOutput, fn_just_include},
    {"write_include", 1, K::kOutput, fn_write_include},
    {"do", 0, K::kCollect, fn_do},
    {"env", 1, K::kOutput, fn_env},
    {"build", 0, K::kCollect, fn_build},
    {"lang", 1, K::kOutput, fn_lang},
    {"lang_str", 1, K::kOutput, fn_lang_str},
    {"string", 1, K::kOutput, fn_string},
    {"divide", 2, K::kOutput, fn_divide},
    {"chop", 2, K::kOutput, fn_chop},
    {"lchop", 2, K::kOutput, fn_lchop},
    {"chop_str", 2, K::kOutput, fn_chop_str},
    {"lchop_str", 2, K::kOutput, fn_lchop_str},
    {"is_checked", 1, K::kOutput, fn_is_checked},
    {"java_text", 1, K::kOutput, escaped_value<identifier_escape>},
    {"message_text", 1, K::kOutput, escaped_value<script_string_escape>},
    {"href_text", 1, K::kOutput, escaped_value<url_encode>},
    {"wysiwyg", 1, K::kOutput, escaped_value<editor_escape>},
    {"html_text", 1, K::kOutput, escaped_value_breaks<html_escape, true>},
    {"html_line", 1, K::kOutput, escaped_value_breaks<html_escape, false>},
    {"html_str", 1, K::kOutput, escaped_written<html_escape>},
    {"wml_text", 1, K::kOutput, escaped_value_breaks<wml_escape, true>},
    {"wml_line", 1, K::kOutput, escaped_value_breaks<wml_escape, false>},
    {"wml_br_text", 1, K::kOutput, escaped_value_breaks<wml_markup, true>},
    {"wml_br_line", 1, K::kOutput, escaped_value_breaks<wml_markup, false>},
    {"wml_str", 1, K::kOutput, escaped_written<wml_escape>},
    {"add", 2, K::kOutput, arithmetic<1>},
    {"sub", 2, K::kOutput, arithmetic<-1>},
    {"cvt_date", 2, K::kOutput, fn_cvt_date},
    {"date_today", 1, K::kOutput, fn_date_today},
    {"black_sheep", 0, K::kOutput, fn_black_sheep},
}};

// `std_fn_hash`: letters a-z give 0-25, digits 26-35, anything else 36.
constexpr int function_bucket(char first) {
  const char c = (first >= 'A' && first <= 'Z') ? static_cast<char>(first + 32) : first;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  return 36;
}

constexpr int kBuckets = 37;

struct FunctionIndex {
  std::array<std::array<std::int8_t, kFunctions.size()>, kBuckets> rows{};
  std::array<std::int8_t, kBuckets> counts{};
};

constexpr FunctionIndex build_index() {
  FunctionIndex index;
  for (std::size_t row = 0; row < kFunctions.size(); ++row) {
    const int bucket = function_bucket(kFunctions[row].name[0]);
    index.rows[bucket][index.counts[bucket]++] = static_cast<std::int8_t>(row);
  }
  return index;
}

// Built by the compiler: nothing to set up, nothing two threads could race on.
constexpr FunctionIndex std_fn_hash = build_index();

}  // namespace

int find_function(std::string_view name) {
  if (name.empty()) return -1;
  const int bucket = function_bucket(name[0]);
  for (int i = 0; i < std_fn_hash.counts[bucket]; ++i) {
    const int row = std_fn_hash.rows[bucket][i];
    if (equals_ignore_case(kFunctions[row].name, name)) return row;
  }
  return -1;
}

const FunctionRow& function_row(int row) { return kFunctions[row]; }

std::size_t function_count() { return kFunctions.size(); }

}  // namespace kestrune::web
