// The keyed rewrite of a settings file: the setup pages replace the lines of
// chosen keys and keep every other byte of the file as it was.
//
// The one idea: the file is cut into units the way the settings loader reads
// it (a setting with its continuation lines is one unit; comments, empty
// lines and section lines are units of their own), and a save only ever
// swaps whole units. Order, comments, line ends, tabs and long lines of the
// untouched units survive byte for byte, and a key inside a "vhost"/"vagent"
// section is never taken for the same key outside it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

struct SettingsUnit {
  std::string_view text;  // the unit's bytes: its lines, continuations and line ends
  std::string_view name;  // the setting's name; "" for comments and empty lines
  bool setting = false;   // a setting line (not a comment, empty or section line)
  bool in_section = false;  // inside a "vhost"/"vagent" section (up to its "vend")
  bool ends_line = false;   // the unit's last line has its line end
};

// The units of `text` in file order; concatenated they give `text` again.
std::vector<SettingsUnit> settings_units(std::string_view text);

// The value of a setting unit as the loader reads it: after the name and the
// blanks that follow it, continuations joined (" /" dropped, the next line's
// leading tabs removed), trailing blanks removed.
std::string unit_value(const SettingsUnit& unit);

// The words of a unit's value, split at blanks and tabs.
std::vector<std::string> unit_words(const SettingsUnit& unit);

// A setting unit of the all-hosts part whose name is `key` (any case).
bool unit_is_key(const SettingsUnit& unit, std::string_view key);

// One group of a save: the keys whose units it replaces and its new lines
// (without line ends; each is written with CR LF).
struct KeyedGroup {
  std::vector<std::string> keys;
  std::vector<std::string> lines;
};

// The group's first unit in the file is replaced by its new lines, its later
// units are dropped, and a group without any unit appends its lines at the
// end (in the order of `groups`). A last line without line end gets one
// before anything is appended, and lines appended while the file ends inside
// a section are preceded by "vend", so they apply to every host.
std::string keyed_rewrite(std::string_view text, std::span<const KeyedGroup> groups);

// Writes appended lines after `out` (the file as rewritten so far) the way
// keyed_rewrite does: a missing last line end and an open section closed
// first.
void append_lines(std::string& out, const std::vector<std::string>& lines, bool ends_in_section);

// True when the units end inside an open section.
bool ends_in_section(const std::vector<SettingsUnit>& units);

}  // namespace kestrune::web
