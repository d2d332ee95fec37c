// Linux TCP calls behind the channel: getaddrinfo, poll, accept4 and
// MSG_NOSIGNAL, with every descriptor close-on-exec.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::platform {
namespace {

// Owns the list getaddrinfo allocates and frees it on every return path. The sockaddr pointers
// inside it are valid only while this object lives, so it must outlast the loops that bind or
// connect. A copy would free the list twice.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// Both IPv4 and IPv6 results are allowed, in the order getaddrinfo ranks them. Failures come back
// as getaddrinfo's own codes rather than errno, so callers report step kResolve with error 0.
bool resolve(std::string_view host, int port, bool passive, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG leaves out families for which this host has no address configured, sparing the
  // connect loop hopeless attempts.
  hints.ai_flags = passive ? AI_PASSIVE : AI_ADDRCONFIG;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  return getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(), port_text.c_str(), &hints, &out.head) == 0;
}

// Numeric text without the port; empty for a family other than IPv4 or IPv6.
std::string address_text(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses. Their last four bytes, 12 to
    // 15, are the IPv4 address, so such a peer gets the same text as on a plain IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// Runs socket, bind and listen for one address. On failure the result names the step that failed
// with its errno, and no descriptor stays open; on success the caller owns the socket.
SocketResult listen_on(const sockaddr* address, socklen_t length, int family, int backlog, bool dual_stack) {
  SocketResult result;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {kNoSocket, SocketStep::kSocket, errno};
  int yes = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (dual_stack) {
    int no = 0;
    // Set explicitly because the default is a system setting; with it off, the one IPv6 socket
    // takes IPv4 connections too. It must come before bind.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  if (bind(fd, address, length) != 0) {
    // errno is saved before close, which may overwrite it.
    result = {kNoSocket, SocketStep::kBind, errno};
    ::close(fd);
    return result;
  }
  if (::listen(fd, backlog) != 0) {
    result = {kNoSocket, SocketStep::kListen, errno};
    ::close(fd);
    return result;
  }
  result.socket = fd;
  return result;
}

}  // namespace

// An empty address listens on all interfaces, preferably through one dual-stack socket. Otherwise
// the resolved addresses are tried in order and the first that listens wins, so a name with
// several addresses still gets one listener. If none works, the last failure is returned.
SocketResult tcp_listen(std::string_view address, int port, int backlog) {
  if (backlog <= 0) backlog = SOMAXCONN;
  if (address.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    SocketResult result = listen_on(reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, backlog, true);
    // IPv4 is tried only when an IPv6 socket could not be created at all. A bind failure such as
    // EADDRINUSE is returned as it is, since the port itself is the problem.
    if (result.socket != kNoSocket || result.failed_step != SocketStep::kSocket) return result;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<uint16_t>(port));
    return listen_on(reinterpret_cast<sockaddr*>(&any4), sizeof any4, AF_INET, backlog, false);
  }
  AddressList list;
  if (!resolve(address, port, true, list)) return {kNoSocket, SocketStep::kResolve, 0};
  SocketResult result{kNoSocket, SocketStep::kResolve, 0};
  for (addrinfo* item = list.head; item != nullptr; item = item->ai_next) {
    result = listen_on(item->ai_addr, item->ai_addrlen, item->ai_family, backlog, false);
    if (result.socket != kNoSocket) break;
  }
  return result;
}

// Tries each resolved address until one connects and returns that socket in blocking mode. A
// positive timeout applies to each address separately: with 5 seconds and three silent addresses
// the call can take about 15. Zero or less leaves the wait to the kernel. If all fail, the last
// error is returned.
SocketResult tcp_connect(std::string_view host, int port, int timeout_seconds) {
  AddressList list;
  if (!resolve(host, port, false, list)) return {kNoSocket, SocketStep::kResolve, 0};
  SocketResult result{kNoSocket, SocketStep::kResolve, 0};
  for (addrinfo* item = list.head; item != nullptr; item = item->ai_next) {
    int fd = socket(item->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result = {kNoSocket, SocketStep::kSocket, errno};
      continue;
    }
    int error = 0;
    if (timeout_seconds > 0) {
      // A blocking connect cannot be given a limit here, so the socket is made non-blocking and
      // the wait moves to poll.
      socket_set_blocking(fd, false, error);
      if (connect(fd, item->ai_addr, item->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          int ready = socket_poll(fd, PollFor::kWrite, timeout_seconds * 1000, error);
          socklen_t length = sizeof error;
          // Writable only means the attempt has finished, so SO_ERROR decides whether it
          // succeeded. The call also overwrites the EINPROGRESS still held in error.
          if (ready == 2 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            error = 0;
          } else if (ready == 0) {
            error = ETIMEDOUT;
          } else if (error == 0) {
            // Keeps a failed wait that left no code from passing as success in the checks below.
            error = ECONNREFUSED;
          }
        }
      }
      // Callers get an ordinary blocking socket; if the mode cannot be restored, error is set and
      // the address counts as failed.
      if (error == 0) socket_set_blocking(fd, true, error);
    } else if (connect(fd, item->ai_addr, item->ai_addrlen) != 0) {
      error = errno;
    }
    if (error == 0) return {fd, SocketStep::kDone, 0};
    ::close(fd);
    result = {kNoSocket, SocketStep::kConnect, error};
  }
  return result;
}

int tcp_accept(int listener, int& error) {
  for (;;) {
    // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it starts out
    // blocking; close-on-exec is set atomically, leaving no gap for a fork in another thread.
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    error = errno;
    return kNoSocket;
  }
}

// May send fewer bytes than asked, so the caller must continue from the returned count.
// MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and dont_wait affects this call
// alone, not the socket's mode.
long socket_send(int socket, const void* bytes, std::size_t length, bool dont_wait, int& error) {
  for (;;) {
    ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    error = errno;
    return -1;
  }
}

// 0 means the peer closed its side in order (or size was 0); -1 with EAGAIN means nothing has
// arrived yet under dont_wait.
long socket_receive(int socket, void* buffer, std::size_t size, bool dont_wait, int& error) {
  for (;;) {
    ssize_t got = recv(socket, buffer, size, dont_wait ? MSG_DONTWAIT : 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    error = errno;
    return -1;
  }
}

// Returns 1 for readable, 2 for writable, 0 for a timeout and -1 with error set. When both
// directions are asked for and both are ready, readable wins. A signal restarts the wait with the
// full timeout.
int socket_poll(int socket, PollFor what, int timeout_ms, int& error) {
  short events = what == PollFor::kRead ? POLLIN : (what == PollFor::kWrite ? POLLOUT : (POLLIN | POLLOUT));
  pollfd item{socket, events, 0};
  int count;
  do {
    count = poll(&item, 1, timeout_ms);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    error = errno;
    return -1;
  }
  if (count == 0) return 0;
  // Checked before readiness, so a broken socket is reported as an error even if data is waiting.
  // Reading SO_ERROR also clears it, which is why the code is passed on here.
  if ((item.revents & (POLLERR | POLLNVAL)) != 0) {
    int socket_error = 0;
    socklen_t length = sizeof socket_error;
    getsockopt(socket, SOL_SOCKET, SO_ERROR, &socket_error, &length);
    error = socket_error != 0 ? socket_error : ((item.revents & POLLNVAL) != 0 ? EBADF : ECONNRESET);
    return -1;
  }
  // A hung-up peer reads as readable: the read then sees the close.
  if (what != PollFor::kWrite && (item.revents & (POLLIN | POLLHUP)) != 0) return 1;
  if ((item.revents & POLLOUT) != 0) return 2;
  if ((item.revents & POLLHUP) != 0) {
    error = EPIPE;
    return -1;
  }
  return 0;
}

// Fills ready with positions in sockets, not descriptors: if only the third socket has an event,
// ready holds 2. Returns their number, 0 on timeout.
int socket_poll_many(const std::vector<int>& sockets, int timeout_ms, std::vector<std::size_t>& ready,
                     int& error) {
  ready.clear();
  std::vector<pollfd> items;
  items.reserve(sockets.size());
  for (int fd : sockets) items.push_back(pollfd{fd, POLLIN, 0});
  int count;
  do {
    count = poll(items.data(), items.size(), timeout_ms);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    error = errno;
    return -1;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Error and hang-up events count as ready too, so the caller's next accept or read meets the
    // failure.
    if (items[i].revents != 0) ready.push_back(i);
  }
  return static_cast<int>(ready.size());
}

bool socket_set_blocking(int socket, bool blocking, int& error) {
  int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) {
    error = errno;
    return false;
  }
  // The other status flags are kept, since F_SETFL replaces them all together.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(socket, F_SETFL, flags) != 0) {
    error = errno;
    return false;
  }
  return true;
}

// With no_delay set, small writes go out at once instead of being gathered by Nagle's algorithm.
bool socket_set_no_delay(int socket, bool no_delay, int& error) {
  int value = no_delay ? 1 : 0;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    error = errno;
    return false;
  }
  return true;
}

// Ends both directions but keeps the descriptor, so a thread blocked in a receive wakes up and the
// number cannot be reused until it is closed.
void socket_shutdown(int socket) { shutdown(socket, SHUT_RDWR); }

bool socket_close(int socket, int& error) {
  // Shutdown acts on the connection itself, even if another descriptor still refers to it, whereas
  // close drops just this one. Its result is ignored because an unconnected socket, such as a
  // listener, may refuse it.
  shutdown(socket, SHUT_RDWR);
  if (::close(socket) != 0) {
    error = errno;
    return false;
  }
  return true;
}

std::string socket_local_address(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return address_text(storage);
}

std::string socket_peer_address(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return address_text(storage);
}

// After listening on port 0 this gives the port the kernel chose; 0 means it could not be
// determined.
int socket_local_port(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

// Conditions that may pass by waiting; ENOTCONN is among them, so an unconnected socket is also
// reported as worth retrying.
bool socket_error_is_retry(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == ENOTCONN;
}

std::string socket_error_text(int error) {
  struct Row {
    int error;
    const char* text;
  };
  // errno values paired with the texts the server has always reported for
  // the matching socket-library failures; log readers and the status pages
  // know these words.
  static constexpr Row kTexts[] = {
      {EINTR, "The (blocking) call was canceled via WSACancelBlockingCall."},
      {EACCES, "The requested address is a broadcast address, but the appropriate flag was not set."},
      {EFAULT, "The buf argument is not in a valid part of the user address space."},
      {EINVAL, "The socket has not been bound with bind."},
      {EAGAIN, "The socket is marked as non-blocking and the requested operation would block."},
      {EINPROGRESS, "A blocking Windows Sockets operation is in progress."},
      {EALREADY, "A blocking Windows Sockets operation is in progress."},
      {ENOTSOCK, "The descriptor is not a socket."},
      {EBADF, "The descriptor is not a socket."},
      {EDESTADDRREQ, "DestAddrReq"},
      {EMSGSIZE,
       "The socket is of type SOCK_DGRAM, and the datagram is larger than the maximum supported by the Windows "
       "Sockets implementation."},
      {EOPNOTSUPP, "MSG_OOB was specified, but the socket is not of type SOCK_STREAM."},
      {EADDRINUSE, "Address in use"},
      {EADDRNOTAVAIL, "Address not avail"},
      {ENETDOWN, "The Windows Sockets implementation has detected that the network subsystem has failed."},
      {ENETUNREACH, "Network Unreachable"},
      {ENETRESET, "The connection must be reset because the Windows Sockets implementation dropped it."},
      {ECONNABORTED, "The virtual circuit was aborted due to timeout or other failure."},
      {ECONNRESET, "The virtual circuit was reset by the remote side."},
      {ENOBUFS, "The Windows Sockets implementation reports a buffer deadlock."},
      {ENOTCONN, "The socket is not connected."},
      {ESHUTDOWN,
       "The socket has been shutdown; it is not possible to sendln on a socket after shutdown has been invoked "
       "with how set to 1 or 2."},
      {EPIPE,
       "The socket has been shutdown; it is not possible to sendln on a socket after shutdown has been invoked "
       "with how set to 1 or 2."},
      {ETOOMANYREFS, "Too many refs."},
      {ETIMEDOUT, "Timedout"},
      {ECONNREFUSED, "Connection Refused"},
      {ENAMETOOLONG, "Name too long"},
      {EHOSTDOWN, "Host down"},
      {EHOSTUNREACH, "Host Unreachable"},
      {ENOTEMPTY, "Not Empty"},
  };
  // The two names share one value on Linux; the mapping keeps the lookup right where they differ,
  // as the table lists only EAGAIN.
  if (error == EWOULDBLOCK) error = EAGAIN;
  for (const Row& row : kTexts) {
    if (row.error == error) return row.text;
  }
  return "Unexpected error in Network";
}

}  // namespace kestrune::platform
