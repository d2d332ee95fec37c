// PROCESS, KILL and ADMIN: the console's view of the modules and their
// connections. Each works on copies: the active list copied under
// LDAP_A_MODULE, each connection list under LDAP_S_MODULE. The records are
// shared pointers, so none is freed while the console uses it, and no lock is
// held while the console writes to its client or a close operation waits for
// a thread (a KILL of another console waits for that thread's answer, and
// the thread's end needs LDAP_S_MODULE).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/console/console_commands.h"
#include "foundation/date_time.h"
#include "foundation/named_locks.h"

namespace kestrune::core {
namespace {

using ConnectionRef = std::shared_ptr<net::Connection>;

struct Target {
  std::shared_ptr<Module> module;
  ConnectionRef connection;
};

ModuleList active_modules(ConsoleSession& session) {
  return session.modules != nullptr ? modules_snapshot(*session.modules) : ModuleList{};
}

std::vector<std::string> failed_lines(ConsoleSession& session) {
  if (session.modules == nullptr) return {};
  foundation::NamedLockGuard guard(foundation::kLockActiveModule);
  return session.modules->failed;
}

// The identity text is written once by the connection's own thread before
// it sets the running flag; before that there is none to read.
std::string identity_of(const net::Connection& connection) {
  return connection.running.load() != 0 ? connection.identity : std::string();
}

std::vector<Target> connections_with_identity(ConsoleSession& session, std::string_view identity) {
  std::vector<Target> found;
  for (const auto& module : active_modules(session)) {
    for (const auto& connection : module->connection_snapshot()) {
      if (identity_of(*connection) == identity) found.push_back({module, connection});
    }
  }
  return found;
}

[[gnu::format(printf, 2, 3)]] void append_line(std::string& out, const char* format, ...) {
  char line[1024];
  va_list values;
  va_start(values, format);
  int length = std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  if (length > 0) out.append(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
}

void append_connections(std::string& out, const Module& module, const net::Connection& requester) {
  const std::vector<ConnectionRef> connections = module.connection_snapshot();
  if (connections.empty()) return;
  const char* dashes = "*      --------------------------------------------------------------\r\n";
  out.append(dashes);
  out.append("*      TID       RemoteIP        State                 IN         OUT\r\n");
  for (const auto& connection : connections) {
    const std::string identity = identity_of(*connection);
    const std::string in = connection->channel ? std::to_string(connection->channel->bytes_in()) : "0";
    const std::string out_bytes = connection->channel ? std::to_string(connection->channel->bytes_out()) : "0";
    // The identity keeps its 12 columns but is never cut: with the large
    // process ids of Linux a cut one could not be given to KILL or ADMIN.
    const char* format = connection.get() == &requester ? "*   >%12s  %15s  %-16s  %10s  %10s\r\n"
                                                         : "*    %12s  %15s  %-16s  %10s  %10s\r\n";
    append_line(out, format, identity.c_str(), connection->remote.c_str(), connection->status().c_str(), in.c_str(),
                out_bytes.c_str());
  }
  out.append(dashes);
}

}  // namespace

void console_process(ConsoleSession& session, const foundation::CommandWords&) {
  const ModuleList modules = active_modules(session);
  const std::vector<std::string> failed = failed_lines(session);
  std::string out;
  out.append("*  Type           Listern on     Max  Started           Connected\r\n");
  out.append("*  --------------------------------------------------------------\r\n");
  for (const auto& module : modules) {
    const foundation::TimeRecord started{static_cast<std::int64_t>(module->start_time),
                                         foundation::display_zone_offset()};
    const std::string when = foundation::time_format(started, foundation::kStatusDatePattern);
    append_line(out, "* %7s %15s:%4d  %3d  %16s  %s\r\n", module->type.c_str(), module->address.c_str(),
                module->port, module->max_connections.load(), when.c_str(),
                std::to_string(module->accepted.load()).c_str());
    append_connections(out, *module, session.connection);
  }
  if (!failed.empty()) {
    out.append("*--------------------------------------------------------------------\r\n");
    append_line(out, "* Failed Modules {%d}\r\n", static_cast<int>(failed.size()));
    for (const std::string& line : failed) append_line(out, "*      %s\r\n", line.c_str());
  }
  out.append("+OK Process\r\n");
  session.connection.write_text(out);
}

// A console that kills its own connection ends it at once: the close sees
// its own thread and does not wait for an answer only that thread can give.
void console_kill(ConsoleSession& session, const foundation::CommandWords& words) {
  const std::string identity = words.word(0) != nullptr ? *words.word(0) : std::string();
  std::vector<Target> targets;
  if (console_is_identity(identity)) targets = connections_with_identity(session, identity);
  if (targets.empty()) {
    session.connection.print("-ERR Invalid Thread ID {%s}\r\n", identity.c_str());
    return;
  }
  for (const Target& target : targets) {
    if (target.module->ops.close != nullptr) target.module->ops.close(*target.connection);
  }
  session.connection.write_text("+OK Thread ID Killed\r\n");
}

void console_admin(ConsoleSession& session, const foundation::CommandWords& words) {
  const std::string identity = words.word(0) != nullptr ? *words.word(0) : std::string();
  const std::string command = words.word(1) != nullptr ? *words.word(1) : std::string();
  std::vector<Target> targets;
  if (console_is_identity(identity)) targets = connections_with_identity(session, identity);
  bool processed = false;
  for (const Target& target : targets) {
    if (target.module->ops.process == nullptr) continue;
    target.module->ops.process(*target.connection, session.connection, command);
    processed = true;
  }
  if (processed) {
    session.connection.write_text("+OK Thread ADMIN cmd processed\r\n");
  } else if (!targets.empty()) {
    session.connection.write_text("-ERR Thread does not support ADMIN\r\n");
  } else {
    session.connection.print("-ERR Invalid Thread ID {%s}\r\n", identity.c_str());
  }
}

}  // namespace kestrune::core
