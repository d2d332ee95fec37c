// Thin TCP layer over the Linux socket calls. The channel above it speaks in
// the server's own error texts; this file is the only place that knows about
// descriptors, errno, poll() and address structures. Every descriptor is made
// close-on-exec, because the shell back end and the spawn helper start child
// programs that must not inherit client connections.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

inline constexpr int kNoSocket = -1;

// Which step of an open or listen failed; the channel turns it into its text.
enum class SocketStep { kDone, kResolve, kSocket, kConnect, kBind, kListen };

struct SocketResult {
  int socket = kNoSocket;
  SocketStep failed_step = SocketStep::kDone;
  int error = 0;  // errno of the failed call (0 for a resolve failure)
};

// Binds and listens on `address`:`port`. An empty address means every local
// address: the IPv6 wildcard accepting IPv4 too, or the IPv4 wildcard where the
// host has no IPv6. SO_REUSEADDR is set so a reload can rebind at once.
SocketResult tcp_listen(std::string_view address, int port, int backlog);

// Connects to `host`:`port`, trying each resolved address. With a time-out
// above 0 the connect waits at most that many seconds.
SocketResult tcp_connect(std::string_view host, int port, int timeout_seconds);

// Accepts one connection (close-on-exec); kNoSocket with `error` set on failure.
int tcp_accept(int listener, int& error);

// Sends at most `length` bytes without raising SIGPIPE. Returns the count
// sent, or -1 with `error` set. `dont_wait` makes this one call non-blocking.
long socket_send(int socket, const void* bytes, std::size_t length, bool dont_wait, int& error);

// Receives at most `size` bytes: >0 count, 0 peer closed, -1 with `error`.
long socket_receive(int socket, void* buffer, std::size_t size, bool dont_wait, int& error);

enum class PollFor { kRead, kWrite, kEither };

// Waits on one socket: 1 readable, 2 writable (readable wins for kEither),
// -1 error (with `error`), 0 time-out. A negative time-out waits without limit.
int socket_poll(int socket, PollFor what, int timeout_ms, int& error);

// Waits until any of `sockets` is readable or in error; `ready` gets their
// positions. Returns the number ready, 0 on time-out, -1 on failure.
int socket_poll_many(const std::vector<int>& sockets, int timeout_ms, std::vector<std::size_t>& ready,
                     int& error);

bool socket_set_blocking(int socket, bool blocking, int& error);
bool socket_set_no_delay(int socket, bool no_delay, int& error);

// Shuts both directions. Safe while another thread is blocked in a read of the
// same socket: that read then returns, which is how a closer wakes it.
void socket_shutdown(int socket);

// Shuts both directions and closes. False with `error` when close fails.
bool socket_close(int socket, int& error);

// Dotted texts of the two ends ("127.0.0.1", "::1"); an IPv4 peer reached
// through an IPv6 listener is shown in its IPv4 form, so allow lists and
// admission limits written for IPv4 still match. Empty when unknown.
std::string socket_local_address(int socket);
std::string socket_peer_address(int socket);
int socket_local_port(int socket);

// True for the results that mean "try again once the socket is ready".
bool socket_error_is_retry(int error);

// The server's text for an errno value: the socket library's own wording for
// the failures it names, "Unexpected error in Network" for any other.
std::string socket_error_text(int error);

}  // namespace kestrune::platform
