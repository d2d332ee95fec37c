// Service dispatch and control on Linux: refused, so supervisors manage the
// server as a plain process (stop it with SIGTERM).
#include "platform/service.h"

namespace kestrune::platform {

bool service_dispatch(std::string_view, ServiceMain) { return false; }

bool service_control(std::string_view, ServiceAction, std::string& error) {
  error = "no service manager on this system: use the system's supervisor (systemctl) or send SIGTERM";
  return false;
}

}  // namespace kestrune::platform
