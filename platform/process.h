// Child processes with pipes: start a program from an argument vector, feed
// its standard input, read its standard output and error without blocking,
// and end it. The process object the shell back end and the templates use
// sits on top of this in the foundation.
//
// The one idea: a child never sees more of the server than it is given. It
// starts with no shell, its own process group, an empty signal mask, default
// signal dispositions, only the environment it is handed and no descriptor
// but its three pipes; ending it always reaps it, so no zombie is left.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrune::platform {

struct ChildProcess {
  int pid = -1;
  int input_fd = -1;   // write end of the child's standard input
  int output_fd = -1;  // read end of its standard output
  int error_fd = -1;   // read end of its standard error
  bool reaped = false;
  int exit_status = -1;  // from waitpid once reaped
};

// Starts `arguments[0]` (looked up on the server's PATH when it holds no
// "/") with `environment` entries "NAME=value". `working_directory` empty:
// the server's own. False with `error_number` set (ENOENT, EACCES, ENOTDIR,
// ...) when the program cannot be started; nothing is left open then.
bool start_child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::string& working_directory, ChildProcess& child, int& error_number);

// One read from a child's pipe, waiting at most `wait_ms` for data. Returns
// the byte count (> 0), 0 when the pipe is closed (end of file), -2 when no
// data arrived in time, -1 on error with errno set.
long read_child_pipe(int fd, void* buffer, std::size_t size, int wait_ms);

// Writes every byte to the child's input, waiting at most `wait_ms` in all
// for room; false (errno set, ETIMEDOUT when the child stopped reading) when
// it could not. Never raises SIGPIPE.
bool write_child_pipe(int fd, const void* data, std::size_t size, int wait_ms);

// Closes the child's input so it sees end of file.
void close_child_input(ChildProcess& child);

// True once the child has exited (reaped, status kept); waits at most
// `wait_ms` (0: only looks).
bool child_has_exited(ChildProcess& child, int wait_ms);

// Ends the child: SIGTERM to its process group, SIGKILL after `grace_ms`,
// reaps it and closes every pipe. Safe to call twice.
void end_child(ChildProcess& child, int grace_ms);

// The server's own environment value of `name`, or empty when unset.
std::string environment_value(const char* name);

}  // namespace kestrune::platform
