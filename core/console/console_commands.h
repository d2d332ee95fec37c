// The manager console's commands: one constexpr table of rows (name, how the
// rest of the line is split, what the command needs) and one dispatcher that
// checks the flags, so no handler repeats the login check. Replies begin
// with "+OK" or "-ERR"; informational lines begin with "*".
#pragma once

#include <string_view>

#include "core/modules.h"
#include "foundation/command_words.h"
#include "net/connection.h"

namespace kestrune::core {

// The stop word EXIT leaves on its own connection: not 1 (a closer waiting
// for an answer) and not -1 (a closer that is done), so the thread neither
// answers nor waits for a closer that never comes.
inline constexpr int kConsoleExitWord = 2;

// Longest command line the console reads; the rest of a longer one is cut.
inline constexpr std::size_t kConsoleLineMax = 1023;

// The state of one console connection (the connection's private data).
struct ConsoleSession {
  net::Connection& connection;
  // The modules the server is serving; null outside a serving run.
  ModuleSet* modules = nullptr;
  bool logged_in = false;
};

using ConsoleHandler = void (*)(ConsoleSession& session, const foundation::CommandWords& words);

enum ConsoleFlag : unsigned {
  kConsoleNeedsLogin = 1u << 0,
  // The words are secret: the log shows the command word only.
  kConsoleSecretWords = 1u << 1,
};

struct ConsoleCommand {
  std::string_view name;  // compared without regard to case
  int split;              // the word count given to split_words
  unsigned flags;
  ConsoleHandler handler;
};

// The row of `name` (any case), or null.
const ConsoleCommand* console_find_command(std::string_view name);

// Runs one command line: unknown commands and missing logins are answered
// here; otherwise the status becomes "CMD - <command>" and the handler runs.
void console_dispatch(ConsoleSession& session, std::string_view line);

// "%d:%d" with both numbers present: the thread identity texts KILL and
// ADMIN take.
bool console_is_identity(std::string_view text);

// The handlers that list and act on the modules' connections
// (console_process.cpp).
void console_process(ConsoleSession& session, const foundation::CommandWords& words);
void console_kill(ConsoleSession& session, const foundation::CommandWords& words);
void console_admin(ConsoleSession& session, const foundation::CommandWords& words);

// IMPORT (console_import.cpp): the file must lie in the work area or the
// folder of the setting "import_path".
void console_import(ConsoleSession& session, const foundation::CommandWords& words);

// MIRROR: the partners, their queues and last delivery passes; GRAB <tag>:
// a replica grab from that partner (console_mirror.cpp).
void console_mirror(ConsoleSession& session, const foundation::CommandWords& words);
void console_grab(ConsoleSession& session, const foundation::CommandWords& words);

// BACKUP NOW | LIST | DELETE <folder> | RESTORE <folder> (console_backup.cpp).
void console_backup(ConsoleSession& session, const foundation::CommandWords& words);

}  // namespace kestrune::core
