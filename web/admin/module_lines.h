// A "module" line taken apart into its words: type, address, port, time-out,
// maximum connections, identifier and allow list (the identifier is the
// line's seventh word counting the key, the allow list its eighth).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

struct ModuleLine {
  std::string type;
  std::string address;
  long port = 0;
  long timeout = 0;
  long max = 0;
  std::string id;                    // "" when the line has none
  std::optional<std::string> allow;  // the allow list, when the line has one
  std::vector<std::string> extra;    // words after the allow list, kept as they are
};

// The words of a module value (the text after "module"), split at blanks and
// tabs; numbers that are missing or not decimal read as 0.
ModuleLine parse_module_value(std::string_view value);

// "module type address port timeout max id[ allow][ extra...]".
std::string format_module_line(const ModuleLine& line);

// The port a new module of `type` gets when the form names none: 389 for
// "ldap", 6680 for "http" and 6670 for any other type (any case).
long default_module_port(std::string_view type);

inline constexpr long kDefaultModuleTimeout = 3600;
inline constexpr long kDefaultModuleMax = 50;

// True when `word` can stand as one word of a module line (not empty, no
// blank, tab, CR, LF or NUL).
bool is_module_word(std::string_view word);

}  // namespace kestrune::web
