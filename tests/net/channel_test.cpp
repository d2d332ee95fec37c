// Channel behaviour over socket pairs and loopback: line assembly, the line
// cap, time-outs, closed peers, complete writes under back-pressure, the
// trace format and listening on every address.
#include "net/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket_trace.h"
#include "net/tls.h"

namespace kestrune::net {
namespace {

// Joins two Unix stream sockets: one end is wrapped in the Channel under test, the other stays a
// raw descriptor, so a test decides which bytes arrive and when the far side goes away. The
// Channel is handed its own end; this struct owns the peer descriptor.
struct Pair {
  std::unique_ptr<Channel> ours;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = Channel::adopt(fds[0]);
    peer = fds[1];
  }
  ~Pair() { close_peer(); }
  // For short texts only. The blocking write runs on the test's own thread, so bytes beyond what
  // the socket can hold would wait for a reader that has not started; the larger texts below are
  // moved with a second thread.
  void send(std::string_view bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The -1 lets a test close the peer early and the destructor call this again without closing a
  // descriptor number that may have been reused.
  void close_peer() {
    if (peer != -1) ::close(peer);
    peer = -1;
  }
};

TEST(ChannelLines, HandsOutWholeLinesAndKeepsTheRest) {
  struct Case {
    std::vector<std::string> packets;
    std::vector<std::string> lines;
  };
  // A stream socket keeps no packet borders, so the lines must come out the same however the
  // pieces arrive. In the third case both carriage returns before the line feed are dropped, and
  // the lone line feed is an empty line, which is not the same as no line.
  const std::vector<Case> cases = {
      {{"one\ntwo\nthr", "ee\n"}, {"one", "two", "three"}},
      {{"crlf\r\n"}, {"crlf"}},
      {{"many ends\r\r\n", "\n"}, {"many ends", ""}},
      {{"a", "b", "c\n"}, {"abc"}},
  };
  for (const Case& c : cases) {
    Pair pair;
    for (const std::string& packet : c.packets) pair.send(packet);
    for (const std::string& expected : c.lines) {
      auto line = pair.ours->read_line(true);
      ASSERT_TRUE(line.has_value()) << expected;
      EXPECT_EQ(*line, expected);
    }
    EXPECT_EQ(pair.ours->buffered(), 0u);
  }
}

TEST(ChannelLines, HalfLineWaitsForItsLineFeed) {
  Pair pair;
  // Without a time-out the second read would block for good, since "sec" has no line feed yet.
  pair.ours->set_timeout(0, 20000);
  pair.send("first\nsec");
  EXPECT_EQ(pair.ours->read_line(true).value_or("?"), "first");
  // A time-out must not split the half line into a line of its own.
  EXPECT_FALSE(pair.ours->read_line(true).has_value());
  EXPECT_EQ(pair.ours->read_status(), kReadTimeout);
  pair.send("ond\n");
  EXPECT_EQ(pair.ours->read_line(true).value_or("?"), "second");
}

TEST(ChannelLines, UnterminatedLastLineIsHandedOutOnceWhenPeerCloses) {
  Pair pair;
  pair.send("last words");
  pair.close_peer();
  EXPECT_EQ(pair.ours->read_line(true).value_or("?"), "last words");
  EXPECT_FALSE(pair.ours->read_line(true).has_value());
  // Status 0 means the stream has ended, which tells this missing line apart from one that is
  // merely late (kReadTimeout).
  EXPECT_EQ(pair.ours->read_status(), 0);
}

TEST(ChannelLines, BytewiseLeavesTheRestInTheSocket) {
  Pair pair;
  pair.send("line\nbinary");
  EXPECT_EQ(pair.ours->read_line_bytewise(true).value_or("?"), "line");
  // Nothing buffered means that "binary" is still in the socket, where code that reads the
  // descriptor directly could find it.
  EXPECT_EQ(pair.ours->buffered(), 0u);
  char rest[6];
  EXPECT_EQ(pair.ours->chan_read(rest, 6, true), 6);
  EXPECT_EQ(std::string(rest, 6), "binary");
}

TEST(ChannelLines, LineCapStopsAnEndlessLine) {
  Pair pair;
  // The flood is 4096 bytes over the cap and has no line feed. It needs its own thread because the
  // send can block until the channel drains the socket.
  std::thread sender([&] {
    std::string flood(kMaxLineLength + 4096, 'x');
    ::send(pair.peer, flood.data(), flood.size(), MSG_NOSIGNAL);
  });
  EXPECT_FALSE(pair.ours->read_line(true).has_value());
  EXPECT_NE(pair.ours->last_error().find("Line too long"), std::string::npos);
  sender.join();
}

TEST(ChannelLines, LongLineUnderTheCapIsWhole) {
  Pair pair;
  std::string line(kMaxLineLength - 10, 'y');
  std::thread sender([&] {
    std::string bytes = line + "\n";
    ::send(pair.peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
  auto got = pair.ours->read_line(true);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, line);
}

TEST(ChannelRead, TimeOutIsMinusTwoAndClosedPeerIsZero) {
  Pair pair;
  pair.ours->set_timeout(0, 10000);
  char byte;
  EXPECT_EQ(pair.ours->read_some(&byte, 1, true), kReadTimeout);
  EXPECT_EQ(pair.ours->last_error(), "setting timeout failed (0/10000)");
  EXPECT_EQ(pair.ours->chan_read(&byte, 1, true), kReadTimeout);
  pair.close_peer();
  EXPECT_EQ(pair.ours->read_some(&byte, 1, true), 0);
  EXPECT_EQ(pair.ours->read_some(&byte, 1, false), 0);
}

TEST(ChannelRead, ExactReadServesBufferFirstAndCountsBytes) {
  Pair pair;
  pair.send("ab\ncdefgh");
  EXPECT_EQ(pair.ours->read_line(true).value_or("?"), "ab");
  char out[4];
  ASSERT_EQ(pair.ours->chan_read(out, 4, true), 4);
  EXPECT_EQ(std::string(out, 4), "cdef");
  // Counts what was taken from the socket, not what was handed out: the line used 3 bytes and the
  // exact read 4, yet all 9 have arrived and "gh" is still buffered.
  EXPECT_EQ(pair.ours->bytes_in(), 9u);
  EXPECT_EQ(pair.ours->chan_read(nullptr, 4, true), 0);
  EXPECT_EQ(pair.ours->last_error(), "Invalid Data variable in 'chan_read'");
}

TEST(ChannelWrite, SendsEveryByteWhenThePeerReadsSlowly) {
  Pair pair;
  int size = 64 * 1024;
  setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::string payload(3 * 1024 * 1024, '\0');
  // The i / 251 term shifts the pattern so that it does not simply repeat every 256 bytes: byte 0
  // is 0 and byte 256 is 1 (1792 + 1, cut to 8 bits). A lost or doubled block therefore shows up
  // in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      ssize_t got = ::read(pair.peer, chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
  });
  EXPECT_EQ(pair.ours->write_text(payload, true), 1);
  EXPECT_EQ(pair.ours->bytes_out(), payload.size());
  // Closing gives the reader its end of stream; without it the read would block and the join never
  // return.
  pair.ours->close();
  reader.join();
  EXPECT_TRUE(received == payload) << received.size();
}

TEST(ChannelWrite, EdgeCases) {
  Channel closed;
  // An empty write succeeds even without a socket, so length is judged before the connection.
  EXPECT_EQ(closed.write("", 0, true), 1);
  EXPECT_EQ(closed.write("x", 1, true), 0);
  EXPECT_EQ(closed.last_error(), "Socket Not Open");
  Pair pair;
  EXPECT_EQ(pair.ours->write(nullptr, 3, true), 0);
  EXPECT_EQ(pair.ours->last_error(), "Trying to Send Invalid Data");
  pair.close_peer();
  // A vanished peer is a failed write, never a signal that ends the process.
  std::string big(1 << 20, 'z');
  EXPECT_EQ(pair.ours->write_text(big, false), 0);
  EXPECT_EQ(pair.ours->last_error(), "net_write failed to write data correctly.");
}

TEST(ChannelTls, RefusalsSayWhy) {
  // The server context is shared by the process, so any set-up left by another test has to go
  // first.
  tls_server_clear();
  Pair pair;
  EXPECT_FALSE(pair.ours->tls_accept());
  EXPECT_EQ(pair.ours->last_error(), "TLS is not set up (tls_cert_file, tls_key_file)");
  EXPECT_FALSE(pair.ours->tls_active());
  EXPECT_FALSE(pair.ours->tls_connect());

  struct Case {
    TlsFiles files;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {{"", "k", ""}, "missing setting 'tls_cert_file'"},
      {{"c", "", ""}, "missing setting 'tls_key_file'"},
      {{"/nonexistent.crt", "/nonexistent.key", ""}, "tls_cert_file '/nonexistent.crt' cannot be used: "},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(tls_load_server_context(c.files, error), nullptr);
    // Searching backwards from position 0 is a prefix test; the reason after the colon is left
    // open.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
  }
}

std::string temp_dir() {
  char pattern[] = "/tmp/kestrune-channel-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made == nullptr ? std::string("/tmp") : std::string(made);
}

TEST(SocketTrace, RecordsSentAndReceivedBytesEscaped) {
  // Escapes are three decimal digits in angle brackets. The brackets themselves are escaped too
  // (60 and 62), so a literal one cannot be mistaken for an escape, while bytes above 127 pass
  // through.
  EXPECT_EQ(trace_escape("<b>\r\x7f\xe9"), "<060>b<062><013><127>\xe9");
  std::string dir = temp_dir();
  ASSERT_TRUE(open_trace(dir, "trace.txt", true));
  int socket;
  {
    // The pair must end before close_trace(), because destroying its channel writes the closing
    // record expected below.
    Pair pair;
    socket = pair.ours->socket();
    ASSERT_EQ(pair.ours->write_text("<b>\r", true), 1);
    pair.send("hi\n");
    EXPECT_EQ(pair.ours->read_line(true).value_or("?"), "hi");
  }
  close_trace();
  std::ifstream in(dir + "/trace.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The size counts raw bytes: the 4 sent here take 16 characters once escaped.
  std::string expected = "{" + std::to_string(socket) + "}{size=4} <-- '<060>b<062><013>'\r\n" + "{" +
                         std::to_string(socket) + "} --> {3/0}'hi<010>'\r\n" + "\r\nClosing Connection: {" +
                         std::to_string(socket) + "}\r\n";
  EXPECT_EQ(text.str(), expected);
  std::remove((dir + "/trace.txt").c_str());
  ::rmdir(dir.c_str());
}

int free_port() {
  // Starting from the process id spreads test processes over different ports: id 12345 tries
  // 32345, then 32352. The probe lets go of its port on return, and 0 means none was found.
  for (int port = 20000 + getpid() % 20000; port < 65000; port += 7) {
    Channel probe;
    if (probe.listen("ALL", port, 5)) return port;
  }
  return 0;
}

TEST(ChannelListen, AllAcceptsOnEveryLoopbackAddress) {
  int port = free_port();
  ASSERT_GT(port, 0);
  Channel listener;
  ASSERT_TRUE(listener.listen("all", port, 5)) << listener.last_error();
  std::vector<std::string> hosts = {"127.0.0.1"};
  Channel probe6;
  // Adds the IPv6 loopback only where this machine can connect to it.
  if (probe6.open("::1", port, 2)) hosts.push_back("::1");
  probe6.close();
  if (hosts.size() > 1) {
    auto drop = listener.accept();
  }
  for (const std::string& host : hosts) {
    Channel client;
    ASSERT_TRUE(client.open(host, port, 2)) << host << ": " << client.last_error();
    ASSERT_EQ(listener.wait_readable(2, 0), 1);
    auto served = listener.accept();
    ASSERT_NE(served, nullptr) << listener.last_error();
    EXPECT_EQ(served->remote_address(), host);
    EXPECT_EQ(served->local_address(), host);
    EXPECT_EQ(client.write_text("ping\n", true), 1);
    EXPECT_EQ(served->read_line(true).value_or("?"), "ping");
  }
}

TEST(ChannelListen, RefusesBadArgumentsAndBusyPorts) {
  Channel channel;
  EXPECT_FALSE(channel.listen("", 389, 5));
  EXPECT_EQ(channel.last_error(), "Could not open net -- no IP Address");
  EXPECT_FALSE(channel.listen("127.0.0.1", 0, 5));
  EXPECT_EQ(channel.last_error(), "Could not open net -- no Port");
  EXPECT_FALSE(channel.open("127.0.0.1", 0, 1));
  EXPECT_EQ(channel.last_error(), "Could not open net -- no Port");
  int port = free_port();
  ASSERT_GT(port, 0);
  Channel first;
  // Stays open to the end of the test, which keeps the port busy for the second channel.
  ASSERT_TRUE(first.listen("127.0.0.1", port, 5));
  Channel second;
  EXPECT_FALSE(second.listen("127.0.0.1", port, 5));
  EXPECT_EQ(second.last_error(), "Connection to Socket Failed.");
  // The "invalid" top-level domain is reserved and never resolves.
  EXPECT_FALSE(second.listen("no-such-host.invalid", port, 5));
  EXPECT_EQ(second.last_error(), "gethostbyname failed. {no-such-host.invalid}");
}

}  // namespace
}  // namespace kestrune::net
