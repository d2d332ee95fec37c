// The console client. It talks to 127.0.0.1 whatever address the module
// binds, as the console is a local door.
#include "core/console/console_client.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/ini_store.h"
#include "foundation/strings.h"
#include "net/channel.h"

namespace kestrune::core {
namespace {

constexpr int kConnectSeconds = 20;
// A reply line may be slow (an import reports as it goes, a RELOAD answers
// at once); a server that says nothing for this long is taken as gone.
constexpr int kReplySeconds = 120;

// The port of the first "module" line whose type begins with "manager".
std::optional<int> manager_port(const foundation::IniStore& settings) {
  for (const std::string& line : settings.values("module")) {
    foundation::TokenCursor cursor(line);
    std::optional<std::string_view> type = foundation::split_token(cursor, " \t");
    // The length test keeps out words shorter than "manager", while longer ones that start with it
    // pass, in any letter case.
    if (!type || foundation::compare_bounded_ignore_case(*type, "manager", 7) != 0 || type->size() < 7) continue;
    // The second word is read only to move the cursor on: in "manager all 6626 3600 2" this drops
    // "all", and the next call yields "6626".
    foundation::split_token(cursor, " \t");
    std::optional<std::string_view> port = foundation::split_token(cursor, " \t");
    // The first manager line decides: when it has no port the search ends here, and later manager
    // lines are not tried.
    if (!port) return std::nullopt;
    return std::atoi(std::string(*port).c_str());
  }
  return std::nullopt;
}

void print_missing_settings(std::FILE* out) {
  std::fprintf(out, "- Missing ini setting:\n");
  std::fprintf(out, "To make this work you need to have the following %s.ini settings\n", "kestrune");
  std::fprintf(out, "\t\tmodule manager all 6626 3600 2\n");
  std::fprintf(out, "\t\tmanagers_password <password>\n");
  std::fprintf(out, "without these this command will not work.\n");
}

// The empty test must come first, as front() on an empty string is undefined; a blank reply line
// therefore counts as neither "+" nor "-".
bool begins_with(const std::string& line, char c) { return !line.empty() && line.front() == c; }

}  // namespace

// Makes the same tests on the settings as console_client does before connecting, so the two must
// change together. Nothing is contacted here.
bool console_configured(const foundation::IniStore& settings) {
  std::optional<std::string> password = settings.get("managers_password");
  return manager_port(settings).has_value() && password && !password->empty();
}

ConsoleClientResult console_client(const foundation::IniStore& settings, std::string_view command, std::FILE* out) {
  if (command.empty() || command == "\r\n") {
    std::fprintf(out, "- Please Enter a valid Command\n");
    return ConsoleClientResult::kRefused;
  }
  std::optional<int> port = manager_port(settings);
  std::optional<std::string> password = settings.get("managers_password");
  // An empty password counts as a missing one, matching console_login, which refuses every login
  // while the expected password is empty.
  if (!port || !password || password->empty()) {
    print_missing_settings(out);
    return ConsoleClientResult::kNoSettings;
  }
  net::Channel channel;
  if (!channel.open("127.0.0.1", *port, kConnectSeconds)) {
    std::fprintf(out, "- Failed to connect to Manager module at: 127.0.0.1:%d\n", *port);
    return ConsoleClientResult::kUnreachable;
  }
  channel.set_timeout(kReplySeconds, 0);
  // The greeting has to be read before LOGIN is sent; left in the stream, its "+" line would be
  // taken for the answer to the login.
  std::optional<std::string> greeting = channel.read_line();
  if (!greeting) {
    std::fprintf(out, "- Did not get managers response?\n");
    return ConsoleClientResult::kUnreachable;
  }
  if (!begins_with(*greeting, '+')) {
    std::fprintf(out, "- Unexpected managers response? {%s}\n", greeting->c_str());
    return ConsoleClientResult::kRefused;
  }
  if (channel.write_text("LOGIN " + *password + "\r\n") != 1) {
    std::fprintf(out, "- Failed to send LOGIN\n");
    return ConsoleClientResult::kRefused;
  }
  // Waiting for this answer means the command is sent only after the login was accepted.
  std::optional<std::string> login = channel.read_line();
  if (!login || !begins_with(*login, '+')) {
    std::fprintf(out, "- Managers Password Failed. {%s}\n", login ? login->c_str() : "");
    return ConsoleClientResult::kRefused;
  }
  if (channel.write_text(command) != 1) {
    // Cutting at the first line end keeps the message on one line: "RELOAD\r\n" is shown as
    // "RELOAD". Without a line end the whole command is kept.
    const std::string text(command.substr(0, command.find_first_of("\r\n")));
    std::fprintf(out, "- Failed to send CMD: {%s} {%s}\n", text.c_str(), channel.last_error().c_str());
    return ConsoleClientResult::kRefused;
  }
  for (;;) {
    std::optional<std::string> line = channel.read_line();
    // The command has already been sent, so kRefused from here doesn't prove that the server left
    // it undone.
    if (!line) {
      std::fprintf(out, "- Unexpected end of data from manager\n");
      return ConsoleClientResult::kRefused;
    }
    // Printing comes before the tests so that the closing line is shown too. For "* NONE" and then
    // "+OK Stats", both are printed and the second ends the loop with kDone.
    std::fprintf(out, "%s\n", line->c_str());
    if (begins_with(*line, '+')) return ConsoleClientResult::kDone;
    if (begins_with(*line, '-')) return ConsoleClientResult::kRefused;
  }
}

}  // namespace kestrune::core
