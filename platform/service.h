// The service layer on Linux. There is no service control manager: a
// supervisor (systemd) runs the program as an ordinary foreground process,
// so the dispatcher always refuses and a run without arguments is a console
// run. What the command line asks of "the service" is done on the process
// the pid file names: -start runs the server detached (own session, standard
// streams on /dev/null) and waits for it to write the pid file; -shutdown
// sends SIGTERM to the pid in the file and waits for it to end. State reports
// go to systemd through the notify socket ($NOTIFY_SOCKET), the one-datagram
// protocol, so no library is needed and a run outside systemd sends nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

using ServiceMain = void (*)(int argc, char** argv);

// Hands control to the operating system's service dispatcher. Always false:
// the process was not started by a service manager that takes it over.
bool service_dispatch(std::string_view service_name, ServiceMain main);

// How to start the server detached, and the pid file it writes.
struct ServiceCommand {
  std::string program;                 // full path of the executable
  std::vector<std::string> arguments;  // after the program name
  std::string pid_file;
};

// The pid on the pid file's first line when that process is alive, else 0.
int service_running_pid(const std::string& pid_file);

// Starts the server detached unless the pid file names a live process
// ("The %s service is running already"). True once the new process has
// written its pid into the file; false with the reason in `error` when it was
// refused, could not be started or ended before writing the file within
// `limit`.
bool service_start(std::string_view service_name, const ServiceCommand& command, std::string& error,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

// Sends SIGTERM to the process the pid file names and waits up to `limit`
// for it to end. True when it ended or none was running; false when it is
// still running after the wait or the signal could not be sent.
bool service_stop(const std::string& pid_file, std::chrono::milliseconds limit = std::chrono::seconds(60));

// One state report to systemd ("READY=1", "RELOADING=1", "STOPPING=1",
// "STATUS=..."), sent as one datagram to $NOTIFY_SOCKET. False when no
// notify socket is set or the send failed; callers go on either way.
bool service_notify(std::string_view state);

}  // namespace kestrune::platform
