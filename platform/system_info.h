// Facts about the machine and the program: host name, the program's full
// path and base name, the operating system's name for banners, and the
// system folder that holds the fallback settings file.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::platform {

// gethostname, or "" when it fails.
std::string host_name();
// The running executable from /proc/self/exe; `argv0` when that fails.
std::string program_path(std::string_view argv0);
// The text after the last "/".
std::string program_base_name(std::string_view path);
// "Linux 6.1.0-..." from uname; "Linux" when uname fails.
std::string operating_system_name();
// The folder searched for the settings file when the -path/current folder
// has none.
inline constexpr const char* kSystemSettingsDirectory = "/etc/kestrune/";
// The current directory, or "" when it cannot be read.
std::string current_directory();

}  // namespace kestrune::platform

namespace kestrune::platform {

// True when a process with this id exists (even one owned by another user)
// and has not ended (an unreaped zombie counts as ended).
bool process_is_running(int pid);
// This process's id.
int current_process_id();

}  // namespace kestrune::platform
