// Channel operations over the platform socket layer, with the trace records
// and error texts the server's logs and peers' debug sessions rely on.
#include "net/channel.h"

#include "foundation/metrics.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "foundation/strings.h"
#include "net/socket_trace.h"
#include "net/tls.h"
#include "platform/sockets.h"

namespace kestrune::net {
namespace {

// Gives one object control of a TCP socket from connect, bind or accept through to close, with
// buffered reads, waits bounded by a time-out, and optional TLS. Reads take bytes from the shared
// buffer first and then go through one receive step, which polls, receives, counts and traces.
// Writes loop until every byte is out or a wait fails. Once a handshake has installed a TLS
// session, the same read and write calls branch to their TLS versions. Failures are reported by
// return value, with the reason left in the shared error text, so callers must read it before the
// next operation clears it.
constexpr int kWriteWaitRounds = 60;
// Serves as both the stack buffer size in chan_read and the cap on one receive, so the two cannot
// drift apart.
constexpr long kExactChunk = 1025;
// Any chunk size passed to read_line_with must not exceed this, because its stack buffer has
// exactly this size.
constexpr long kLineChunk = 1023;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Either part negative yields -1, the poll value for waiting without limit. Otherwise fractions of
// a millisecond are dropped: 2 s and 500000 us give 2500, while 0 s and 999 us give 0, a poll that
// does not wait.
int to_milliseconds(int seconds, int microseconds) {
  if (seconds < 0 || microseconds < 0) return -1;
  return seconds * 1000 + microseconds / 1000;
}

// Trailing carriage returns and line feeds go; the peers differ in which they send.
std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

int start_network() { return 1; }

Channel::Channel() = default;
// Dropping a channel returned by accept() or adopt() therefore also ends its TLS session and
// releases its socket.
Channel::~Channel() { close(); }

void Channel::set_error_from(int error) { last_error_ = platform::socket_error_text(error); }

// write_tls recognises a time-out by the opening words of this text, so the wording here and the
// comparison there must change together.
void Channel::set_timeout_error() {
  last_error_ = foundation::string_format("setting timeout failed (%d/%d)", timeout_seconds_, timeout_microseconds_);
}

bool Channel::open(std::string_view host, int port, int timeout_seconds) {
  last_error_.clear();
  // Any earlier connection is dropped before the port is checked, so even a refused call leaves
  // the channel closed. It must also precede the assignment of remote_address_, which close()
  // clears.
  close();
  if (port <= 0) {
    last_error_ = "Could not open net -- no Port";
    return false;
  }
  std::string name = lower(host);
  platform::SocketResult result = platform::tcp_connect(name, port, timeout_seconds);
  switch (result.failed_step) {
    case platform::SocketStep::kDone:
      break;
    case platform::SocketStep::kResolve:
      last_error_ = foundation::string_format("gethostbyname failed. {%s}", name.c_str());
      return false;
    case platform::SocketStep::kSocket:
      last_error_ = "Failed to open socket correctly.";
      return false;
    default:
      last_error_ = "Connection to Socket Failed.";
      return false;
  }
  socket_ = result.socket;
  // Keeps the name the caller gave rather than the numeric peer address; tls_connect falls back on
  // it as the name to check the certificate against.
  remote_address_ = name;
  if (trace_is_open()) {
    trace_text(
        foundation::string_format("%sConnection Made: %s:%d {%d}%s", "\r\n", name.c_str(), port, socket_, "\r\n"));
  }
  return true;
}

bool Channel::listen(std::string_view address, int port, int backlog) {
  last_error_.clear();
  close();
  if (address.empty()) {
    last_error_ = "Could not open net -- no IP Address";
    return false;
  }
  if (port <= 0) {
    last_error_ = "Could not open net -- no Port";
    return false;
  }
  // The word in any letter case becomes an empty address for tcp_listen, while the trace line
  // still shows what the caller passed.
  bool all = equals_ignore_case(address, "ALL");
  platform::SocketResult result = platform::tcp_listen(all ? std::string_view() : address, port, backlog);
  switch (result.failed_step) {
    case platform::SocketStep::kDone:
      break;
    case platform::SocketStep::kResolve:
      last_error_ = foundation::string_format("gethostbyname failed. {%s}", std::string(address).c_str());
      return false;
    case platform::SocketStep::kSocket:
      last_error_ = "Failed to open socket correctly.";
      return false;
    case platform::SocketStep::kListen:
      last_error_ = "Listen on Socket Failed.";
      return false;
    default:
      last_error_ = "Connection to Socket Failed.";
      return false;
  }
  socket_ = result.socket;
  if (trace_is_open()) {
    trace_text(foundation::string_format("%sBind Made: %s:%d {%d}%s", "\r\n", std::string(address).c_str(), port,
                                         socket_, "\r\n"));
  }
  return true;
}

std::unique_ptr<Channel> Channel::accept() {
  last_error_.clear();
  if (socket_ == -1) {
    last_error_ = "Socket Not Open";
    return nullptr;
  }
  int error = 0;
  int fd = platform::tcp_accept(socket_, error);
  if (fd == platform::kNoSocket) {
    set_error_from(error);
    return nullptr;
  }
  auto channel = std::make_unique<Channel>();
  // Only the socket is handed over. The new channel starts with the default time-out, not the
  // listener's, and its remote address is looked up on first request.
  channel->socket_ = fd;
  return channel;
}

// The returned channel closes the socket when destroyed, so the caller must not close it as well.
std::unique_ptr<Channel> Channel::adopt(int socket) {
  auto channel = std::make_unique<Channel>();
  channel->socket_ = socket;
  return channel;
}

bool Channel::close() {
  local_address_.clear();
  remote_address_.clear();
  buffer_.clear();
  if (tls_) {
    // The session has to shut down while the socket is still open, since its closing message
    // travels over that socket.
    tls_->shutdown();
    tls_.reset();
  }
  // Closing a channel that is not open succeeds, which lets open(), listen() and the destructor
  // call this without checking.
  if (socket_ == -1) return true;
  if (trace_is_open()) trace_text(foundation::string_format("%sClosing Connection: {%d}%s", "\r\n", socket_, "\r\n"));
  int error = 0;
  bool closed = platform::socket_close(socket_, error);
  // Cleared even when the close failed: the number may soon belong to another socket, and a second
  // close would hit that one.
  socket_ = -1;
  if (!closed) {
    set_error_from(error);
    return false;
  }
  return true;
}

int Channel::wait_ready(int seconds, int microseconds) {
  if (socket_ == -1) {
    last_error_ = "Socket Not Open";
    return -1;
  }
  int error = 0;
  int ready = platform::socket_poll(socket_, platform::PollFor::kEither, to_milliseconds(seconds, microseconds), error);
  if (ready < 0) set_error_from(error);
  if (ready == 0) last_error_ = "setting timeout failed";
  return ready;
}

// Only the socket is polled. Bytes already in buffer_, or held by the TLS session, do not make
// this return 1, so check buffered() first when mixing it with line reads.
int Channel::wait_readable(int seconds, int microseconds) {
  if (socket_ == -1) {
    last_error_ = "Socket Not Open";
    return -1;
  }
  int error = 0;
  int ready = platform::socket_poll(socket_, platform::PollFor::kRead, to_milliseconds(seconds, microseconds), error);
  if (ready < 0) set_error_from(error);
  if (ready == 0) last_error_ = "setting timeout failed";
  return ready;
}

bool Channel::set_blocking(bool blocking) {
  int error = 0;
  if (socket_ == -1 || !platform::socket_set_blocking(socket_, blocking, error)) {
    set_error_from(error);
    return false;
  }
  return true;
}

bool Channel::set_no_delay(bool no_delay) {
  int error = 0;
  if (socket_ == -1 || !platform::socket_set_no_delay(socket_, no_delay, error)) {
    set_error_from(error);
    return false;
  }
  return true;
}

// Takes effect from the next read or write, as each of them converts the values once when it
// starts. It also governs TLS reads and writes, but not the handshake, which has its own limit.
void Channel::set_timeout(int seconds, int microseconds) {
  timeout_seconds_ = seconds;
  timeout_microseconds_ = microseconds;
}

int Channel::write(const void* bytes, long length, bool wait) {
  // Sending nothing succeeds even on a closed channel and leaves the previous error text in place.
  if (length == 0) return 1;
  last_error_.clear();
  if (length < 0 || socket_ == -1) {
    last_error_ = "Socket Not Open";
    return 0;
  }
  if (bytes == nullptr) {
    last_error_ = "Trying to Send Invalid Data";
    return 0;
  }
  const char* next = static_cast<const char*>(bytes);
  // The record is made before sending and before encryption, so it shows the plain bytes of the
  // whole message even if the send then fails.
  if (trace_is_open()) {
    trace_bytes(foundation::string_format("{%d}{size=%ld} <-- '", socket_, length), std::string_view(next, length));
  }
  // The wait argument is not passed on: under TLS the socket is non-blocking and write_tls does
  // its own waiting.
  if (tls_) return write_tls(next, length);
  const int timeout_ms = to_milliseconds(timeout_seconds_, timeout_microseconds_);
  long remaining = length;
  // A peer that stops reading fills the socket buffer and sends go short;
  // every byte must still go out, or the peer sees a truncated message.
  // The first send is tried at once: a socket with room (nearly always, for
  // one answer) needs no poll before it. Only a send that would block waits.
  bool try_first = wait && timeout_seconds_ >= 0;
  while (remaining > 0) {
    if (try_first) {
      try_first = false;
      int error = 0;
      long sent = platform::socket_send(socket_, next, static_cast<std::size_t>(remaining), true, error);
      if (sent > 0) {
        // Relaxed order is enough because the counter only has to be exact itself; no other data
        // is published through it.
        bytes_out_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
        foundation::metrics().count_bytes_out(static_cast<std::uint64_t>(sent));
        next += sent;
        remaining -= sent;
        continue;
      }
      // Full, or failed: the waiting send below finds out and answers as ever.
    }
    // With a negative time-out this loop is skipped, and a send that reports a retry is handled
    // below by a poll without limit.
    if (wait && timeout_seconds_ >= 0) {
      // The count restarts for each send, so the limit applies to a peer that takes nothing, not
      // to the whole message. With the default 30 s time-out, 60 rounds allow 30 minutes without
      // progress.
      int rounds = 0;
      for (;;) {
        int error = 0;
        int ready = platform::socket_poll(socket_, platform::PollFor::kWrite, timeout_ms, error);
        if (ready == 2) break;
        if (ready < 0) {
          set_error_from(error);
          return -1;
        }
        if (++rounds >= kWriteWaitRounds) {
          last_error_ = "Failed to write data to socket - Timeout";
          return 0;
        }
      }
    }
    int error = 0;
    long sent = platform::socket_send(socket_, next, static_cast<std::size_t>(remaining), wait, error);
    if (sent < 0) {
      if (platform::socket_error_is_retry(error)) {
        // A non-blocking socket without the caller's wait: wait here once,
        // so a full buffer never turns into a busy loop.
        int ready = platform::socket_poll(socket_, platform::PollFor::kWrite, timeout_ms, error);
        if (ready == 2) continue;
      }
      // Reached by a real send error and also when the single wait above did not end in a writable
      // socket. Bytes sent in earlier passes stay sent, so the caller cannot simply repeat the
      // message.
      last_error_ = "net_write failed to write data correctly.";
      return 0;
    }
    bytes_out_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
    foundation::metrics().count_bytes_out(static_cast<std::uint64_t>(sent));
    next += sent;
    remaining -= sent;
  }
  return 1;
}

// Goes straight to the socket and ignores buffer_, so callers must use up buffered bytes first or
// the stream gets out of order. Each return also stores its result in read_status_, which is how a
// line reader's caller tells a time-out from a close.
int Channel::receive(void* buffer, long size, bool wait) {
  if (socket_ == -1) {
    last_error_ = "Socket Not Open";
    return read_status_ = 0;
  }
  if (tls_) return read_status_ = receive_tls(buffer, size, wait);
  const int timeout_ms = to_milliseconds(timeout_seconds_, timeout_microseconds_);
  bool retried = false;
  for (;;) {
    int error = 0;
    if (wait) {
      int ready = platform::socket_poll(socket_, platform::PollFor::kRead, timeout_ms, error);
      if (ready == 0) {
        set_timeout_error();
        return read_status_ = kReadTimeout;
      }
      if (ready < 0) {
        set_error_from(error);
        return read_status_ = 0;
      }
    }
    long got = platform::socket_receive(socket_, buffer, static_cast<std::size_t>(size), wait, error);
    if (got > 0) {
      if (trace_is_open()) {
        trace_bytes(foundation::string_format("{%d} --> {%ld/%zu}'", socket_, got, buffer_.size()),
                    std::string_view(static_cast<const char*>(buffer), got));
      }
      bytes_in_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      foundation::metrics().count_bytes_in(static_cast<std::uint64_t>(got));
      return read_status_ = static_cast<int>(got);
    }
    if (got == 0) {
      last_error_ = "unknown error detected (server closed?) 1i";
      return read_status_ = 0;
    }
    // With wait the loop goes back to the poll, so retrying cannot spin. Without wait there is no
    // poll, and only one retry is made before the error is reported.
    if (platform::socket_error_is_retry(error) && (wait || !retried)) {
      retried = true;
      continue;
    }
    set_error_from(error);
    return read_status_ = 0;
  }
}

int Channel::read_some(void* buffer, long size, bool wait) {
  last_error_.clear();
  if (buffer == nullptr || size <= 0) {
    last_error_ = "Invalid Data variable in 'chan_read_internal'";
    return 0;
  }
  // Buffered bytes are returned alone, without topping up from the socket: with 10 buffered and a
  // size of 100 the result is 10. This avoids blocking while data is already at hand.
  if (!buffer_.empty()) {
    long count = std::min<long>(size, static_cast<long>(buffer_.size()));
    std::copy_n(buffer_.data(), count, static_cast<char*>(buffer));
    buffer_.erase(0, static_cast<std::size_t>(count));
    return read_status_ = static_cast<int>(count);
  }
  return receive(buffer, size, wait);
}

int Channel::chan_read(void* destination, long length, bool wait) {
  last_error_.clear();
  if (destination == nullptr || length <= 0) {
    last_error_ = "Invalid Data variable in 'chan_read'";
    return 0;
  }
  char chunk[kExactChunk];
  while (static_cast<long>(buffer_.size()) < length) {
    // Never asks for more than is missing, so nothing beyond the requested length is taken from
    // the socket. For 3000 bytes with 100 buffered, full receives would be 1025, 1025 and 850.
    long want = std::min<long>(kExactChunk, length - static_cast<long>(buffer_.size()));
    int got = receive(chunk, want, wait);
    // What has arrived so far stays in buffer_, so after a time-out the same call can be repeated
    // and continues where it stopped.
    if (got <= 0) return got;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  std::copy_n(buffer_.data(), length, static_cast<char*>(destination));
  buffer_.erase(0, static_cast<std::size_t>(length));
  return read_status_ = static_cast<int>(length);
}

std::optional<std::string> Channel::read_line_with(long chunk_size, bool wait) {
  last_error_.clear();
  char chunk[kLineChunk];
  for (;;) {
    // The buffer is searched before receiving, so several lines that came in one chunk are handed
    // out one per call without touching the socket. An empty line yields an empty string, not
    // none.
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = strip_line_end(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      return line;
    }
    // Checked only between receives, so the buffer can reach 65536 + 1023 = 66559 bytes, and a
    // line whose end arrives in that last chunk is still returned.
    if (buffer_.size() > kMaxLineLength) {
      last_error_ = "Line too long (more than 65536 bytes without a line end)";
      buffer_.clear();
      read_status_ = 0;
      return std::nullopt;
    }
    int got = receive(chunk, chunk_size, wait);
    if (got == kReadTimeout) return std::nullopt;
    if (got <= 0) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = strip_line_end(std::move(buffer_));
      // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise the
      // last partial line might be handed out again.
      buffer_.clear();
      return line;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> Channel::read_line(bool wait) { return read_line_with(kLineChunk, wait); }

// Bytes left in buffer_ by an earlier read are still used first; only new bytes are fetched
// singly.
std::optional<std::string> Channel::read_line_bytewise(bool wait) { return read_line_with(1, wait); }

const std::string& Channel::local_address() {
  if (local_address_.empty() && socket_ != -1) local_address_ = platform::socket_local_address(socket_);
  return local_address_;
}

const std::string& Channel::remote_address() {
  // Looked up once and kept until close(). On a channel made by open() it is already filled with
  // the host name, so no lookup takes place.
  if (remote_address_.empty() && socket_ != -1) remote_address_ = platform::socket_peer_address(socket_);
  return remote_address_;
}

int Channel::local_port() const { return socket_ == -1 ? 0 : platform::socket_local_port(socket_); }

void Channel::interrupt() {
  // Shuts down without closing, so the socket number stays reserved while the other thread may
  // still be using it.
  if (socket_ != -1) platform::socket_shutdown(socket_);
}

bool Channel::wait_for_tls(int timeout_ms) {
  int error = 0;
  // TLS may need to write in order to read and the reverse, so the direction comes from the
  // session, not from the operation the caller started.
  platform::PollFor what = tls_->wait() == TlsSession::Wait::kWrite ? platform::PollFor::kWrite
                                                                    : platform::PollFor::kRead;
  int ready = platform::socket_poll(socket_, what, timeout_ms, error);
  if (ready > 0) return true;
  if (ready == 0) {
    set_timeout_error();
  } else {
    set_error_from(error);
  }
  return false;
}

// The socket stays non-blocking under TLS: a record arriving in pieces must
// never hold the thread past its time-out inside the library. A read without
// wait then waits without limit, as the plain blocking read does.
int Channel::receive_tls(void* buffer, long size, bool wait) {
  const int timeout_ms = wait ? to_milliseconds(timeout_seconds_, timeout_microseconds_) : -1;
  for (;;) {
    // Bytes the session already holds would not show up in a poll of the socket, so polling first
    // could wait for data that has already arrived.
    if (!tls_->pending()) {
      int error = 0;
      int ready = platform::socket_poll(socket_, platform::PollFor::kRead, timeout_ms, error);
      if (ready == 0) {
        set_timeout_error();
        return kReadTimeout;
      }
      if (ready < 0) {
        set_error_from(error);
        return 0;
      }
    }
    long got = tls_->read(buffer, static_cast<std::size_t>(size), last_error_);
    if (got > 0) {
      if (trace_is_open()) {
        trace_bytes(foundation::string_format("{%d} --> {%ld/%zu}'", socket_, got, buffer_.size()),
                    std::string_view(static_cast<const char*>(buffer), got));
      }
      bytes_in_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      foundation::metrics().count_bytes_in(static_cast<std::uint64_t>(got));
      return static_cast<int>(got);
    }
    if (got == 0) return 0;
    // Half a record, or a key update wanting to write: wait and go on.
    if (tls_->wait() == TlsSession::Wait::kWrite && !wait_for_tls(timeout_ms)) return 0;
  }
}

int Channel::write_tls(const char* next, long remaining) {
  const int timeout_ms = to_milliseconds(timeout_seconds_, timeout_microseconds_);
  int rounds = 0;
  while (remaining > 0) {
    long sent = tls_->write(next, static_cast<std::size_t>(remaining), last_error_);
    if (sent > 0) {
      bytes_out_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
      foundation::metrics().count_bytes_out(static_cast<std::uint64_t>(sent));
      next += sent;
      remaining -= sent;
      // Any progress resets the count, so only consecutive time-outs add up to the limit.
      rounds = 0;
      continue;
    }
    if (sent == 0) return 0;
    if (!wait_for_tls(timeout_ms)) {
      // wait_for_tls returns false for both a time-out and a failed poll, and only the error text
      // tells them apart. A time-out counts as a round; anything else ends the write with -1.
      if (last_error_.rfind("setting timeout failed", 0) != 0) return -1;
      if (++rounds >= kWriteWaitRounds) {
        last_error_ = "Failed to write data to socket - Timeout";
        return 0;
      }
    }
  }
  return 1;
}

bool Channel::tls_can_start() {
  last_error_.clear();
  if (socket_ == -1) {
    last_error_ = "Socket Not Open";
    return false;
  }
  if (tls_) {
    last_error_ = "TLS is already active on this connection";
    return false;
  }
  if (!buffer_.empty()) {
    last_error_ = "Data received before the TLS handshake";
    return false;
  }
  int error = 0;
  // The handshake must be able to return when it needs the peer, or its deadline could not be
  // enforced. The socket is not set back to blocking if the handshake later fails.
  if (!platform::socket_set_blocking(socket_, false, error)) {
    set_error_from(error);
    return false;
  }
  return true;
}

bool Channel::tls_handshake(std::unique_ptr<TlsSession> session) {
  if (!session) return false;
  // Installed before the handshake is done because wait_for_tls asks tls_ for the direction; every
  // failure below removes it again.
  tls_ = std::move(session);
  // One fixed end for all steps, on a clock that wall-time changes do not move. If earlier steps
  // used 12 of the 30 seconds, the next wait gets at most 18000 ms, so a peer sending slowly
  // cannot extend the total.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTlsHandshakeSeconds);
  for (;;) {
    int step = tls_->handshake(last_error_);
    if (step == 1) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (step == 0 || left.count() <= 0 || !wait_for_tls(static_cast<int>(left.count()))) {
      if (step != 0 && left.count() <= 0) last_error_ = "TLS handshake timed out";
      // No close alert: the handshake never finished.
      tls_.reset();
      return false;
    }
  }
}

bool Channel::tls_accept() {
  if (!tls_can_start()) return false;
  // The checks above must come first: they clear the error text and make the socket non-blocking
  // before a session is created on it.
  return tls_handshake(TlsSession::server(tls_server_context(), socket_, last_error_));
}

bool Channel::tls_connect(std::string_view host) {
  if (!tls_can_start()) return false;
  // Reads the member directly instead of calling remote_address(), so an empty host means the name
  // stored by open(), not a numeric address looked up from the socket.
  const std::string peer = host.empty() ? remote_address_ : lower(host);
  std::shared_ptr<TlsContext> context = tls_client_context(last_error_);
  return tls_handshake(TlsSession::client(std::move(context), socket_, peer, last_error_));
}

}  // namespace kestrune::net
