// The server-stop hook: how code below core (the store finding a bin that
// failed its check after a change) asks the running server to stop. Only
// core owns the run loop's stop flag, and nothing may include core, so core
// installs a handler here at start-up and everyone else calls through it.
#pragma once

#include <functional>
#include <string_view>

namespace kestrune::foundation {

// Called with a one-line reason from whichever thread found the fatal
// condition; it must only set flags and log (the run loop does the rest).
using ServerStopHandler = std::function<void(std::string_view reason)>;

// Installs (or, with an empty handler, removes) the handler; the previous
// one is returned so tests can put it back.
ServerStopHandler set_server_stop_handler(ServerStopHandler handler);

// Asks the server to stop. False when no handler is installed (one-shot
// tools and tests without a run loop): the caller's own failure result is
// then all that reports the condition.
bool request_server_stop(std::string_view reason);

}  // namespace kestrune::foundation
