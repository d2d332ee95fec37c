// Channel: every TCP endpoint of the server, listening or connected. A socket
// with a time-out, a read buffer for line protocols, byte counters, cached
// address texts and the last error text that callers put into their own log
// lines. All protocols read and write through it.
//
// Reads return a positive byte count, 0 for a closed or failed connection (the
// error text says which), or kReadTimeout when the time-out passed, so protocol
// loops can keep waiting on time-outs and end on closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::net {

class TlsSession;

inline constexpr int kReadTimeout = -2;
inline constexpr int kDefaultTimeoutSeconds = 30;
// Longest line a line read assembles; a peer that sends more without a line
// feed is cut off instead of growing the buffer without end.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;
// Longest a TLS handshake may take, whatever the channel's read time-out.
inline constexpr int kTlsHandshakeSeconds = 30;

// Starts the socket layer for a run: 1 when ready. Kept so the run loop's
// start-up reads as it always has; Linux needs no library start.
int start_network();

class Channel {
 public:
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Outgoing connection; `host` is kept (lower-cased) as the remote address.
  bool open(std::string_view host, int port, int timeout_seconds);
  // "ALL" (any case) binds every local address.
  bool listen(std::string_view address, int port, int backlog);
  // One waiting connection as a new channel with the default time-out, or
  // null with this channel's error text set.
  std::unique_ptr<Channel> accept();
  bool close();
  // Takes ownership of an already connected socket (a socketpair in tests,
  // or a socket handed over by another layer).
  static std::unique_ptr<Channel> adopt(int socket);
  bool is_open() const { return socket_ != -1; }

  // 1 readable, 2 writable, -1 error, 0 time-out.
  int wait_ready(int seconds, int microseconds);
  // 1 readable, -1 error, 0 time-out.
  int wait_readable(int seconds, int microseconds);

  bool set_blocking(bool blocking);
  bool set_no_delay(bool no_delay);
  // A negative time-out waits without limit.
  void set_timeout(int seconds, int microseconds);
  int timeout_seconds() const { return timeout_seconds_; }

  // Sends all `length` bytes: 1 when every byte went out, 0 (or -1 when the
  // wait itself failed) otherwise; a partial send is a failure.
  int write(const void* bytes, long length, bool wait = true);
  int write_text(std::string_view bytes, bool wait = true) {
    return write(bytes.data(), static_cast<long>(bytes.size()), wait);
  }

  // At most `size` bytes: count, 0 closed/failed, kReadTimeout.
  int read_some(void* buffer, long size, bool wait);
  // Exactly `length` bytes (buffered bytes first): length, 0, kReadTimeout.
  int chan_read(void* destination, long length, bool wait);

  // One line without its trailing carriage returns and line feeds. When the
  // peer closes, what is buffered is handed out once, then none. On a
  // time-out none is returned and the partial line stays buffered for the
  // next call (read_status() tells the two apart). A line longer than
  // kMaxLineLength fails the read and drops the buffer.
  std::optional<std::string> read_line(bool wait = true);
  // The same, receiving one byte per call so nothing after the line is taken
  // from the socket (for handing the socket to another reader).
  std::optional<std::string> read_line_bytewise(bool wait = true);
  // Result of the last receive made by a read: count, 0 or kReadTimeout.
  int read_status() const { return read_status_; }
  // Bytes received but not yet handed out.
  std::size_t buffered() const { return buffer_.size(); }

  const std::string& local_address();
  const std::string& remote_address();
  int local_port() const;
  const std::string& last_error() const { return last_error_; }

  std::uint64_t bytes_in() const { return bytes_in_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_out() const { return bytes_out_.load(std::memory_order_relaxed); }

  // Wakes a thread blocked on this channel from another thread: its reads and
  // writes fail at once. The socket stays open until its owner closes it.
  void interrupt();

  // TLS hooks. tls_accept runs the server handshake with the process-wide
  // certificate (net/tls.h) within kTlsHandshakeSeconds; afterwards every
  // read and write of the channel goes through TLS. False with the reason
  // in last_error(); the channel should then be closed. Bytes already
  // buffered by a line read would be lost to the handshake, so they make it
  // fail. tls_connect runs the client handshake with the process-wide
  // client context (net/tls.h) on a connection this channel opened, checking
  // the peer's certificate against `host`, or the host given to open() when
  // it is empty.
  bool tls_accept();
  bool tls_connect(std::string_view host = {});
  bool tls_active() const { return tls_ != nullptr; }

  int socket() const { return socket_; }

 private:
  int receive(void* buffer, long size, bool wait);
  int receive_tls(void* buffer, long size, bool wait);
  int write_tls(const char* bytes, long length);
  // Waits for what the TLS session asked for; false when that wait failed
  // or timed out (error text set).
  bool wait_for_tls(int timeout_ms);
  // Runs a started session's handshake to its end within kTlsHandshakeSeconds.
  bool tls_handshake(std::unique_ptr<TlsSession> session);
  // The checks that both handshakes make first.
  bool tls_can_start();
  std::optional<std::string> read_line_with(long chunk, bool wait);
  void set_error_from(int error);
  void set_timeout_error();

  int socket_ = -1;
  std::string local_address_;
  std::string remote_address_;
  std::string last_error_;
  std::string buffer_;
  int timeout_seconds_ = kDefaultTimeoutSeconds;
  int timeout_microseconds_ = 0;
  int read_status_ = 0;
  std::unique_ptr<TlsSession> tls_;
  std::atomic<std::uint64_t> bytes_in_{0};
  std::atomic<std::uint64_t> bytes_out_{0};
};

}  // namespace kestrune::net
