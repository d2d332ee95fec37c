// The manager console's thread body.
#include "core/console/console_thread.h"

#include <chrono>
#include <thread>

#include "core/console/console_commands.h"
#include "foundation/log.h"
#include "foundation/thread_registry.h"

namespace kestrune::core {
namespace {

constexpr const char* kThreadTitle = "Main Management Thread";

void set_both_status(net::Connection& connection, const char* text) {
  connection.set_status(text);
  foundation::thread_set_status("%s", text);
}

// Either word ends the loop. ask_connections_to_stop in modules.cpp sets stop_request on each
// listed connection before it calls the module type's close.
bool keep_serving(const net::Connection& connection) {
  return connection.stop_word.load() == 0 && connection.stop_request.load() == 0;
}

}  // namespace

void manager_connection_thread(net::Connection& connection) {
  const bool registered = foundation::thread_retitle_or_register(kThreadTitle);
  ConsoleSession session{connection, modules_serving()};
  // The session lives in this stack frame, so the pointer is set back to null before the function
  // returns.
  connection.private_data = &session;
  connection.mark_started();
  connection.write_text("+OK Manager Module\r\n");
  foundation::log_info("Manager: Connected (remote=%s) (local=%s)", connection.remote_address().c_str(),
                       connection.local_address().c_str());
  connection.set_read_timeout(1, 0);
  while (keep_serving(connection)) {
    set_both_status(connection, "Waiting");
    std::optional<std::string> line = connection.read_line(kConsoleLineMax);
    if (line) {
      // A channel whose time-out is zero or less gets its one second back before the command runs,
      // so the loop can keep coming round to its look at the stop words. A positive time-out is
      // left as it is.
      if (connection.channel->timeout_seconds() <= 0) connection.set_read_timeout(1, 0);
      console_dispatch(session, *line);
      continue;
    }
    // A time-out only lets the loop look at the stop word; anything else
    // means the client has gone.
    if (connection.channel->read_status() != net::kReadTimeout) break;
  }
  foundation::log_info("Manager: Closing connection");
  // Reached whether a stop word or a lost client ended the loop.
  net::answer_closer(connection);
  connection.private_data = nullptr;
  connection.mark_shut_down();
  // Skipped when the call at the top returned false.
  if (registered) foundation::thread_unregister();
}

}  // namespace kestrune::core
