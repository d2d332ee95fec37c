// The command line's side of the manager console: finds the manager module's
// port and the managers' password in the settings, connects to 127.0.0.1,
// logs in, sends one command and prints every reply line up to the final
// "+" or "-" line. "-import" and "-reload" talk to a running server this way.
#pragma once

#include <cstdio>
#include <string_view>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::core {

enum class ConsoleClientResult {
  kDone,         // the server answered the command with "+"
  kRefused,      // the server answered with "-", or the login failed
  kNoSettings,   // no manager module line or no managers_password
  kUnreachable,  // no console answered at the port (no server running)
};

// `command` carries its own "\r\n". Everything is printed to `out`.
ConsoleClientResult console_client(const foundation::IniStore& settings, std::string_view command, std::FILE* out);

// True when the settings name a manager module and the managers' password,
// so a running server can be reached through its console.
bool console_configured(const foundation::IniStore& settings);

}  // namespace kestrune::core
