// Mirror protocol lines from a peer: any bytes, split into lines, get
// answers that are only "+", "-" or "*" lines, in every login state, and
// never crash the dispatcher. The same lines read as a partner's answers
// (STATS rows, lines of a grabbed last-writers file) parse or are refused,
// never taken half.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/ini_store.h"
#include "net/connection.h"
#include "replication/crc_report.h"
#include "replication/mirror_server.h"
#include "replication/write_stamps.h"

namespace {

using namespace kestrune;

// Takes everything written so far; every line must be a protocol answer.
int answer_lines(int fd) {
  static std::string pending;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending.append(buffer, static_cast<std::size_t>(n));
  int lines = 0;
  std::size_t end;
  while ((end = pending.find("\r\n")) != std::string::npos) {
    if (pending[0] != '+' && pending[0] != '-' && pending[0] != '*') std::abort();
    ++lines;
    pending.erase(0, end + 2);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fds[2] = {-1, -1};
  static net::Connection* connection = nullptr;
  if (connection == nullptr) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    connection = new net::Connection();
    connection->channel = net::Channel::adopt(fds[0]);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (unsigned state : {0u, 1u, 7u, 15u}) {
    replication::MirrorSession session(*connection, nullptr);
    session.state = state;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, std::min<std::size_t>(end - start, 4096));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      replication::mirror_dispatch(session, line);
      if (state == 0) {
        if (auto row = replication::parse_checksum_row(line); row && row->count < 0) std::abort();
        if (auto stamp = replication::parse_stamp_line(line)) {
          if (stamp->key.empty() || stamp->stamp.tag.empty() || stamp->stamp.when < 0) std::abort();
        }
      }
      if (answer_lines(fds[1]) < 1) std::abort();
      start = end + 1;
    }
  }
  return 0;
}
