// The console command table and its dispatcher, with the handlers that need
// no module walk: LOGIN, RELOAD, SHUTDOWN, SPAWN, STATS, EXIT. LOGIN is the
// one door: its password is compared in full and in constant time, every
// failure counts against the password-guess limit of the module, and the
// password never reaches a log line.
#include "core/console/console_commands.h"

#include <array>
#include <cctype>

#include "core/run_state.h"
#include "core/spawn_self_test.h"
#include "foundation/log.h"
#include "foundation/password_schemes.h"
#include "foundation/sha1.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "ldap/service/ldap_connection.h"

namespace kestrune::core {
namespace {

std::string_view digest_view(const foundation::Sha1Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The digests have one length whatever the passwords', so the time taken
// tells neither the password's length nor how much of it was right.
bool same_password(std::string_view given, std::string_view expected) {
  const foundation::Sha1Digest a = foundation::sha1_digest(given);
  const foundation::Sha1Digest b = foundation::sha1_digest(expected);
  return foundation::constant_time_equal(digest_view(a), digest_view(b)) && given.size() == expected.size();
}

void console_login(ConsoleSession& session, const foundation::CommandWords& words) {
  net::Connection& connection = session.connection;
  const std::string* given = words.word(0);
  const std::optional<std::string> expected = connection.setting("managers_password");
  const bool match = given != nullptr && expected && !expected->empty() && same_password(*given, *expected);
  // A blocked address is refused even with the right password, or the
  // limit would only slow a guesser down until the right guess.
  const bool admitted =
      connection.check_password(match ? net::PasswordOutcome::kSuccess : net::PasswordOutcome::kFailure);
  if (match && admitted) {
    session.logged_in = true;
    foundation::log_info("Manager:%s: Logged In (remote=%s)", connection.identity.c_str(), connection.remote.c_str());
    connection.write_text("+OK Logged In\r\n");
    return;
  }
  foundation::log_info("Manager:%s: Login failed%s (remote=%s)", connection.identity.c_str(),
                       admitted ? "" : ", password guesses blocked", connection.remote.c_str());
  connection.write_text("-ERR Invalid username/password\r\n");
}

void console_reload(ConsoleSession& session, const foundation::CommandWords&) {
  request_stop(kRestartReload);
  session.connection.write_text("+OK Server Reloading\r\n");
}

void console_shutdown(ConsoleSession& session, const foundation::CommandWords&) {
  request_stop(kRestartNone);
  session.connection.write_text("+OK Server Shutting Down\r\n");
}

// The spawn self-test ends the serving run.
void console_spawn(ConsoleSession& session, const foundation::CommandWords&) {
  // The test writes to the server's own console. The server then stops
  // through its ordinary stop, not an abrupt exit, so nothing of the
  // store's clean-up is skipped.
  int result = run_spawn_self_test();
  session.connection.write_text(result == 0 ? "+OK Finished\r\n" : "-ERR Failed to spawn the self-test\r\n");
  request_stop(kRestartNone);
}

// The store dump without pausing any connection. Every line goes out as an
// informational "* " line: the dump's own dashed lines would otherwise read
// as an "-ERR" reply to a client that stops at the first "-".
void console_stats(ConsoleSession& session, const foundation::CommandWords& words) {
  const std::string dump = ldap::ldap_stats_text(words.words);
  std::string reply;
  if (dump.empty()) reply = "* NONE\r\n";
  std::size_t start = 0;
  while (start < dump.size()) {
    std::size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    std::string_view line(dump.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    reply.append("* ").append(line).append("\r\n");
    start = end + 1;
  }
  reply.append("+OK Stats\r\n");
  session.connection.write_text(reply);
}

void console_exit(ConsoleSession& session, const foundation::CommandWords&) {
  session.connection.write_text("+OK QUIT\r\n");
  int running = 0;
  // When a closer got here first (1), the thread answers it instead.
  session.connection.stop_word.compare_exchange_strong(running, kConsoleExitWord);
}

constexpr unsigned kLogin = kConsoleNeedsLogin;

// "ADMIN" keeps its command text whole: -1 splits one word and adds the rest
// as a last word.
constexpr std::array kConsoleCommands{
    ConsoleCommand{"LOGIN", 2, kConsoleSecretWords, console_login},
    ConsoleCommand{"PROCESS", 0, kLogin, console_process},
    ConsoleCommand{"KILL", 1, kLogin, console_kill},
    ConsoleCommand{"ADMIN", -1, kLogin, console_admin},
    ConsoleCommand{"IMPORT", 1, kLogin, console_import},
    ConsoleCommand{"BACKUP", -1, kLogin, console_backup},
    ConsoleCommand{"MIRROR", 0, kLogin, console_mirror},
    ConsoleCommand{"GRAB", 1, kLogin, console_grab},
    ConsoleCommand{"RELOAD", 0, kLogin, console_reload},
    ConsoleCommand{"SHUTDOWN", 0, kLogin, console_shutdown},
    ConsoleCommand{"SPAWN", 0, kLogin, console_spawn},
    ConsoleCommand{"STATS", 10, kLogin, console_stats},
    ConsoleCommand{"EXIT", 0, 0, console_exit},
    ConsoleCommand{"QUIT", 0, 0, console_exit},
};

}  // namespace

const ConsoleCommand* console_find_command(std::string_view name) {
  for (const ConsoleCommand& row : kConsoleCommands) {
    if (foundation::equals_ignore_case(row.name, name)) return &row;
  }
  return nullptr;
}

bool console_is_identity(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != colon && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void console_dispatch(ConsoleSession& session, std::string_view line) {
  net::Connection& connection = session.connection;
  foundation::CommandWords words;
  foundation::parse_command(words, line);
  const ConsoleCommand* row = console_find_command(words.command);
  // An unknown line may be a password typed without its LOGIN: only its
  // first word is logged, as for the secret commands.
  const bool whole_line = row != nullptr && (row->flags & kConsoleSecretWords) == 0;
  const std::string shown(whole_line ? line : std::string_view(words.command));
  foundation::log_debug("Got command (%s)\n", shown.c_str());
  if (row == nullptr) {
    connection.print("-ERR Unknown Command {%s}\r\n", words.command.c_str());
    return;
  }
  if ((row->flags & kConsoleNeedsLogin) != 0 && !session.logged_in) {
    connection.write_text("-ERR Please login\r\n");
    return;
  }
  foundation::split_words(words, row->split);
  const std::string status = "CMD - " + words.command;
  connection.set_status(status);
  foundation::thread_set_status("%s", status.c_str());
  row->handler(session, words);
}

}  // namespace kestrune::core
