// The Linux service layer: detached start, stop by SIGTERM with a bounded
// wait, and notify-socket reports. The start waits for the pid file rather
// than trusting the fork, so "-start" answers only once the server is really
// there, and a second "-start" finds it.
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/system_info.h"

namespace kestrune::platform {
namespace {

constexpr std::chrono::milliseconds kPollStep{50};

int pid_in_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return 0;
  return std::atoi(line.c_str());
}

// The child side of the detached start: only async-signal-safe calls
// between fork and exec, since the parent has other threads.
[[noreturn]] void exec_detached(const char* program, char* const* argv) {
  setsid();
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  // Nothing of the starter (its log file, sockets) stays open in the server.
  close_range(STDERR_FILENO + 1, ~0U, 0);
  // The starter's blocked stop signals must not be inherited: the new
  // server blocks them itself for its signal thread.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  execv(program, argv);
  _exit(127);
}

}  // namespace

bool service_dispatch(std::string_view, ServiceMain) { return false; }

int service_running_pid(const std::string& pid_file) {
  int pid = pid_in_file(pid_file);
  return pid > 0 && process_is_running(pid) ? pid : 0;
}

bool service_start(std::string_view service_name, const ServiceCommand& command, std::string& error,
                   std::chrono::milliseconds limit) {
  const std::string name(service_name);
  if (service_running_pid(command.pid_file) > 0) {
    error = "The " + name + " service is running already";
    return false;
  }
  std::vector<std::string> texts;
  texts.push_back(command.program);
  texts.insert(texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t child = fork();
  if (child < 0) {
    error = "StartService " + name + " " + std::strerror(errno);
    return false;
  }
  if (child == 0) exec_detached(command.program.c_str(), argv.data());

  auto waited = std::chrono::milliseconds(0);
  for (;;) {
    if (pid_in_file(command.pid_file) == child) return true;
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      error = "StartService " + name + " the server ended at start-up with status " + std::to_string(code) +
              (code == 127 ? " (could not run " + command.program + ")" : " (see its log)");
      return false;
    }
    if (waited >= limit) {
      error = "StartService " + name + " no pid file " + command.pid_file + " after " +
              std::to_string(limit.count() / 1000) + " seconds";
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
    waited += kPollStep;
  }
}

bool service_stop(const std::string& pid_file, std::chrono::milliseconds limit) {
  int pid = service_running_pid(pid_file);
  if (pid == 0) return true;
  if (kill(pid, SIGTERM) != 0) return errno == ESRCH;
  auto waited = std::chrono::milliseconds(0);
  while (process_is_running(pid)) {
    if (waited >= limit) return false;
    std::this_thread::sleep_for(kPollStep);
    waited += kPollStep;
  }
  return true;
}

bool service_notify(std::string_view state) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || socket_path[0] == '\0') return false;
  std::size_t length = std::strlen(socket_path);
  sockaddr_un address{};
  if ((socket_path[0] != '/' && socket_path[0] != '@') || length >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                        address_length);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace kestrune::platform
