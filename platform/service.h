// The service manager on Linux. A service supervisor (systemd) starts the
// program as an ordinary foreground process, so the dispatcher always
// refuses and a run without arguments is a console run; service control
// from the command line is refused with a reason.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::platform {

using ServiceMain = void (*)(int argc, char** argv);

// Hands control to the operating system's service dispatcher. Always false:
// the process was not started by a service manager that takes it over.
bool service_dispatch(std::string_view service_name, ServiceMain main);

enum class ServiceAction { kStart, kStop };

// Asks the service manager to start or stop `service_name`; false with the
// reason in `error` when refused.
bool service_control(std::string_view service_name, ServiceAction action, std::string& error);

}  // namespace kestrune::platform
