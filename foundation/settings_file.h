// Which settings file this run was started from. Start-up remembers the path
// of the file it loaded; the web setup pages write their changes back to it.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::foundation {

// Remembers the full path of the settings file (a trailing ".tmp", left by
// a load that fell back to an interrupted save's copy, is dropped).
void remember_settings_file(std::string_view path);
// The remembered path, with ".ini" appended when the file's own name has no
// dot; "" before start-up remembered one.
std::string remembered_settings_file();

}  // namespace kestrune::foundation
