// The server-stop hook; see server_stop.h. The handler is copied under the
// guard and called outside it, so a handler that logs (and so may take the
// log's lock) never runs under this module's lock.
#include "foundation/server_stop.h"

#include <mutex>
#include <utility>

namespace kestrune::foundation {

namespace {

std::mutex& guard() {
  static std::mutex mutex;
  return mutex;
}

ServerStopHandler& installed() {
  static ServerStopHandler handler;
  return handler;
}

}  // namespace

ServerStopHandler set_server_stop_handler(ServerStopHandler handler) {
  std::lock_guard<std::mutex> hold(guard());
  std::swap(installed(), handler);
  return handler;
}

bool request_server_stop(std::string_view reason) {
  ServerStopHandler handler;
  {
    std::lock_guard<std::mutex> hold(guard());
    handler = installed();
  }
  if (!handler) return false;
  handler(reason);
  return true;
}

}  // namespace kestrune::foundation
