// posix_spawn with file actions rather than fork: the child is made in one
// step (no window where a forked copy of a many-threaded server runs), and
// closefrom keeps every descriptor the server holds away from it.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrune::platform {
namespace {

// Starts a program with pipes on its standard input, output and error, exchanges bytes with it
// under time limits, and ends it. start_child() fills a ChildProcess with the pid and the server's
// non-blocking pipe ends; the pipe functions work on those descriptors, and end_child() stops and
// reaps the process and closes them. The reaped flag, shared by child_has_exited() and
// end_child(), keeps a pid from being waited for or signalled once the system may have reused it.
// Closed descriptors are set to -1, which makes closing them again harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct PipePair {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_both() {
    close_fd(read_end);
    close_fd(write_end);
  }
};

// The pointers borrow from texts, which must stay unchanged while they are in use. The closing
// null is the end mark that argv and envp need.
std::vector<char*> pointers_of(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Runs the posix_spawn call with the child's ends of the pipes on 0, 1, 2.
int spawn_with_pipes(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::string& working_directory, int child_in, int child_out, int child_err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, child_in, 0);
  posix_spawn_file_actions_adddup2(&actions, child_out, 1);
  posix_spawn_file_actions_adddup2(&actions, child_err, 2);
  // Has to follow the three dup2 actions, which run in the order added; closing first would take
  // away the pipe ends they copy.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());

  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  // A child inherits the signal mask and ignored signals across exec. Without this reset it would
  // start with SIGPIPE ignored, as start_child() sets it here, and with whatever the calling
  // thread blocks.
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  // Group 0 means a new group numbered like the child's pid, which lets end_child() signal the
  // child's own children through the negative pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = pointers_of(arguments);
  std::vector<char*> envp = pointers_of(environment);
  int result = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

}  // namespace

bool start_child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::string& working_directory, ChildProcess& child, int& error_number) {
  // A child that exits before it read its input must fail the write with
  // EPIPE, not end the server: the server ignores SIGPIPE, and so does any
  // other process that starts children through here.
  static const bool ignoring = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoring;
  // Overwrites the descriptors without closing them, so an earlier child in this object must have
  // been ended first.
  child = ChildProcess{};
  error_number = 0;
  if (arguments.empty() || arguments[0].empty()) {
    error_number = ENOENT;
    return false;
  }
  PipePair input, output, error;
  if (!input.open() || !output.open() || !error.open()) {
    // Read before the closes, which could change it. Pairs that were never opened still hold -1
    // and are skipped.
    error_number = errno;
    input.close_both();
    output.close_both();
    error.close_both();
    return false;
  }
  pid_t pid = -1;
  int result =
      spawn_with_pipes(arguments, environment, working_directory, input.read_end, output.write_end, error.write_end, pid);
  // The server must drop its copies of the child's ends: while it held a write end, reading the
  // output would never reach end of file, and while it held the read end, writing to a dead child
  // would not give EPIPE.
  close_fd(input.read_end);
  close_fd(output.write_end);
  close_fd(error.write_end);
  if (result != 0) {
    error_number = result;
    input.close_both();
    output.close_both();
    error.close_both();
    return false;
  }
  child.pid = pid;
  child.input_fd = input.write_end;
  child.output_fd = output.read_end;
  child.error_fd = error.read_end;
  ::fcntl(child.input_fd, F_SETFL, ::fcntl(child.input_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(child.output_fd, F_SETFL, ::fcntl(child.output_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(child.error_fd, F_SETFL, ::fcntl(child.error_fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// Returns the number of bytes read, 0 when every write end is closed, -1 with errno on an error,
// and -2 when nothing arrived within wait_ms.
long read_child_pipe(int fd, void* buffer, std::size_t size, int wait_ms) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, wait_ms);
    if (ready == 0) return -2;
    if (ready < 0 && errno != EINTR) return -1;
    wait_ms = 0;  // data or hang-up is there: the next read says which
  }
}

bool write_child_pipe(int fd, const void* data, std::size_t size, int wait_ms) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  // One deadline covers the whole buffer: with wait_ms 1000 and 400 ms gone, the next poll waits
  // at most 600. On false, part of the data may already have been sent.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // SIGPIPE is ignored process-wide; a closed reader gives EPIPE here.
    ssize_t sent = ::write(fd, bytes, size);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd watch{fd, POLLOUT, 0};
      // The test for no time left comes first, because poll() takes a negative timeout as waiting
      // forever.
      if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) == 0) {
        errno = ETIMEDOUT;
        return false;
      }
      continue;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The child sees end of file on its standard input once the pipe is drained.
void close_child_input(ChildProcess& child) { close_fd(child.input_fd); }

bool child_has_exited(ChildProcess& child, int wait_ms) {
  if (child.reaped) return true;
  if (child.pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as exited with status -1.
    // Otherwise exit_status holds the raw waitpid() value, to be taken apart with the WIFEXITED
    // family.
    if (done == child.pid || (done < 0 && errno == ECHILD)) {
      child.reaped = true;
      child.exit_status = done == child.pid ? status : -1;
      return true;
    }
    // Tested after waitpid(), so a wait_ms of 0 still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void end_child(ChildProcess& child, int grace_ms) {
  // Closing the input first lets a child that reads to end of file finish by itself.
  close_fd(child.input_fd);
  if (child.pid > 0 && !child.reaped) {
    if (!child_has_exited(child, 0)) {
      ::kill(-child.pid, SIGTERM);
      ::kill(child.pid, SIGTERM);
      if (!child_has_exited(child, grace_ms)) {
        ::kill(-child.pid, SIGKILL);
        ::kill(child.pid, SIGKILL);
        int status = 0;
        // Blocks until the child is reaped, which leaves no zombie; SIGKILL cannot be caught or
        // ignored.
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.reaped = true;
        child.exit_status = status;
      }
    }
  }
  // Kept open until now so that the child's last writes during the grace time do not hit a closed
  // pipe.
  close_fd(child.output_fd);
  close_fd(child.error_fd);
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one look the same to the caller.
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace kestrune::platform
