// Module lines taken apart and written again (see module_lines.h).
#include "web/admin/module_lines.h"

#include "foundation/strings.h"

namespace kestrune::web {
namespace {

long decimal(std::string_view word) {
  long number = 0;
  if (word.empty() || word.size() > 10) return 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace

ModuleLine parse_module_value(std::string_view value) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == '\r' || value[at] == '\n')) ++at;
    std::size_t end = at;
    while (end < value.size() && value[end] != ' ' && value[end] != '\t' && value[end] != '\r' && value[end] != '\n') {
      ++end;
    }
    if (end > at) words.emplace_back(value.substr(at, end - at));
    at = end;
  }
  ModuleLine line;
  auto word = [&](std::size_t n) { return n < words.size() ? words[n] : std::string(); };
  line.type = word(0);
  line.address = word(1);
  line.port = decimal(word(2));
  line.timeout = decimal(word(3));
  line.max = decimal(word(4));
  line.id = word(5);
  if (words.size() > 6) line.allow = words[6];
  for (std::size_t n = 7; n < words.size(); ++n) line.extra.push_back(words[n]);
  return line;
}

std::string format_module_line(const ModuleLine& line) {
  std::string text = "module " + line.type + " " + line.address + " " + std::to_string(line.port) + " " +
                     std::to_string(line.timeout) + " " + std::to_string(line.max) + " " + line.id;
  if (line.allow) {
    text += " " + *line.allow;
    for (const std::string& word : line.extra) text += " " + word;
  }
  return text;
}

long default_module_port(std::string_view type) {
  if (foundation::equals_ignore_case(type, "ldap")) return 389;
  if (foundation::equals_ignore_case(type, "http")) return 6680;
  return 6670;
}

bool is_module_word(std::string_view word) {
  return !word.empty() && word.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

}  // namespace kestrune::web
