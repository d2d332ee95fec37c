// The settings file cut into units and rewritten by key (see keyed_rewrite.h).
#include "web/admin/keyed_rewrite.h"

#include "foundation/strings.h"

namespace kestrune::web {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The loader's name ends at a blank, CR or LF.
bool ends_name(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

// One physical line of `text` from `at`, its line end ("\n", "\r\n") included.
std::string_view line_at(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.substr(at) : text.substr(at, end - at + 1);
}

std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The loader skips lines that begin with CR, LF or "#".
bool is_skipped_line(std::string_view line) {
  return line.empty() || line.front() == '\r' || line.front() == '\n' || line.front() == '#';
}

std::string_view name_of(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  std::size_t end = at;
  while (end < line.size() && !ends_name(line[end])) ++end;
  return line.substr(at, end - at);
}

// What follows the name and its blanks, line end removed.
std::string_view value_of(std::string_view line) {
  line = without_line_end(line);
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  while (at < line.size() && !ends_name(line[at])) ++at;
  while (at < line.size() && is_blank(line[at])) ++at;
  return line.substr(at);
}

// Where the last physical line of `text` begins.
std::size_t last_line_start(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const std::size_t end = body.rfind('\n');
  return end == std::string_view::npos ? 0 : end + 1;
}

bool continues(std::string_view value) { return value.size() >= 2 && value.substr(value.size() - 2) == " /"; }

bool is_section_start(std::string_view name) {
  return foundation::equals_ignore_case(name, "vhost") || foundation::equals_ignore_case(name, "vagent");
}

bool is_directive(std::string_view name) {
  return is_section_start(name) || foundation::equals_ignore_case(name, "vend") ||
         foundation::equals_ignore_case(name, "vhost_match") || foundation::equals_ignore_case(name, "vagent_match") ||
         foundation::equals_ignore_case(name, "vagent_reverse");
}

}  // namespace

std::vector<SettingsUnit> settings_units(std::string_view text) {
  std::vector<SettingsUnit> units;
  bool in_section = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    std::string_view line = line_at(text, at);
    at += line.size();
    SettingsUnit unit;
    if (!is_skipped_line(line)) {
      unit.name = name_of(without_line_end(line));
      if (!unit.name.empty() && unit.name.front() != '#') {
        // Continuation lines belong to the setting, whatever they hold.
        std::string_view value = value_of(line);
        while (continues(value) && at < text.size()) {
          line = line_at(text, at);
          at += line.size();
          value = without_line_end(line);
        }
        if (is_directive(unit.name)) {
          if (is_section_start(unit.name)) in_section = true;
          if (foundation::equals_ignore_case(unit.name, "vend")) in_section = false;
          unit.in_section = in_section;
        } else {
          unit.setting = true;
          unit.in_section = in_section;
        }
      } else {
        unit.name = {};
      }
    }
    if (!unit.setting) unit.in_section = in_section;
    unit.text = text.substr(start, at - start);
    unit.ends_line = !unit.text.empty() && unit.text.back() == '\n';
    units.push_back(unit);
  }
  return units;
}

std::string unit_value(const SettingsUnit& unit) {
  std::string_view rest = unit.text;
  std::string_view line = line_at(rest, 0);
  std::string value(value_of(line));
  rest.remove_prefix(line.size());
  while (continues(value) && !rest.empty()) {
    line = line_at(rest, 0);
    rest.remove_prefix(line.size());
    std::string_view more = without_line_end(line);
    while (!more.empty() && more.front() == '\t') more.remove_prefix(1);
    value.resize(value.size() - 2);
    value += more;
  }
  while (!value.empty() && is_blank(value.back())) value.pop_back();
  return value;
}

std::vector<std::string> unit_words(const SettingsUnit& unit) {
  std::vector<std::string> words;
  const std::string value = unit_value(unit);
  std::size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && is_blank(value[at])) ++at;
    std::size_t end = at;
    while (end < value.size() && !is_blank(value[end])) ++end;
    if (end > at) words.emplace_back(value.substr(at, end - at));
    at = end;
  }
  return words;
}

bool unit_is_key(const SettingsUnit& unit, std::string_view key) {
  return unit.setting && !unit.in_section && foundation::equals_ignore_case(unit.name, key);
}

bool ends_in_section(const std::vector<SettingsUnit>& units) { return !units.empty() && units.back().in_section; }

void append_lines(std::string& out, const std::vector<std::string>& lines, bool in_section) {
  if (lines.empty()) return;
  // A last setting that ends in " /" would take the first new line as its
  // continuation: an empty line ends it first.
  const std::vector<SettingsUnit> units = settings_units(out);
  const bool dangling = !units.empty() && !units.back().name.empty() &&
                        continues(without_line_end(line_at(units.back().text, last_line_start(units.back().text))));
  if (!out.empty() && out.back() != '\n') out += kLineEnd;
  if (dangling) out += kLineEnd;
  if (in_section) {
    out += "vend";
    out += kLineEnd;
  }
  for (const std::string& line : lines) {
    out += line;
    out += kLineEnd;
  }
}

std::string keyed_rewrite(std::string_view text, std::span<const KeyedGroup> groups) {
  const std::vector<SettingsUnit> units = settings_units(text);
  std::vector<bool> seen(groups.size(), false);
  std::string out;
  out.reserve(text.size());
  for (const SettingsUnit& unit : units) {
    std::size_t group = groups.size();
    for (std::size_t g = 0; g < groups.size() && group == groups.size(); ++g) {
      for (const std::string& key : groups[g].keys) {
        if (unit_is_key(unit, key)) {
          group = g;
          break;
        }
      }
    }
    if (group == groups.size()) {
      out += unit.text;
      continue;
    }
    if (seen[group]) continue;
    seen[group] = true;
    // A replaced last line without line end: the new lines bring their own.
    if (!out.empty() && out.back() != '\n') out += kLineEnd;
    for (const std::string& line : groups[group].lines) {
      out += line;
      out += kLineEnd;
    }
  }
  std::vector<std::string> appended;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!seen[g]) appended.insert(appended.end(), groups[g].lines.begin(), groups[g].lines.end());
  }
  append_lines(out, appended, ends_in_section(units));
  return out;
}

}  // namespace kestrune::web
