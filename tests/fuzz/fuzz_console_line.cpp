// Manager console lines from a client: any bytes, split into lines, are
// answered with exactly one final "+OK"/"-ERR" line each (informational "*"
// lines before it), logged in or not, and never crash the dispatcher.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/console/console_commands.h"
#include "core/run_state.h"
#include "foundation/ini_store.h"
#include "net/channel.h"

namespace {

using namespace kestrune;

// Takes everything the console wrote so far; counts its final lines.
int final_lines(int fd) {
  static std::string pending;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending.append(buffer, static_cast<std::size_t>(n));
  int finals = 0;
  std::size_t end;
  while ((end = pending.find("\r\n")) != std::string::npos) {
    if (pending[0] == '+' || pending[0] == '-') ++finals;
    else if (pending[0] != '*') std::abort();
    pending.erase(0, end + 2);
  }
  return finals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static foundation::IniStore settings;
  static int fds[2] = {-1, -1};
  static net::Connection* connection = nullptr;
  if (connection == nullptr) {
    settings.load_table(true);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    connection = new net::Connection();
    connection->channel = net::Channel::adopt(fds[0]);
    connection->settings = &settings;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool logged_in : {false, true}) {
    core::ConsoleSession session{*connection, nullptr, logged_in};
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, std::min<std::size_t>(end - start, core::kConsoleLineMax));
      core::console_dispatch(session, line);
      if (final_lines(fds[1]) != 1) std::abort();
      start = end + 1;
    }
    connection->stop_word = 0;
  }
  // RELOAD and SHUTDOWN only set the run state; nothing here serves.
  core::run_state().stop = 0;
  return 0;
}
