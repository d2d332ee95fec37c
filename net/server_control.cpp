// The slot of the installed server control; see server_control.h.
#include "net/server_control.h"

#include <atomic>

namespace kestrune::net {

namespace {
std::atomic<ServerControl*> installed{nullptr};
}

ServerControl* install_server_control(ServerControl* control) { return installed.exchange(control); }

ServerControl* server_control() { return installed.load(); }

}  // namespace kestrune::net
