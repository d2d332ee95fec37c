// The connection thread of the "manager" module type: greets, reads one
// command line at a time with a one-second time-out (so a stop request is
// noticed while the client is silent) and hands each line to the dispatcher.
// Its close is the acknowledged stop of net/connection.h; every wait on
// either side of that handshake is bounded.
#pragma once

#include "net/connection.h"

namespace kestrune::core {

void manager_connection_thread(net::Connection& connection);

}  // namespace kestrune::core
