// The signal thread and the fatal-signal handler.
#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace kestrune::platform {

namespace {

std::atomic<SignalCallback> g_callback{nullptr};
std::atomic<bool> g_thread_started{false};
int (*g_log_descriptor)() = nullptr;
std::atomic<FatalDump> g_fatal_dump{nullptr};

// Two buffers so a change never leaves the handler a half-written name.
char g_pid_paths[2][4096];
std::atomic<int> g_pid_index{-1};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Async-signal-safe decimal text.
std::size_t put_number(char* out, long value) {
  char digits[24];
  std::size_t n = 0;
  bool negative = value < 0;
  unsigned long v = negative ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::size_t at = 0;
  if (negative) out[at++] = '-';
  while (n > 0) out[at++] = digits[--n];
  return at;
}

void append(char* buffer, std::size_t& at, std::size_t cap, const char* text) {
  while (*text != '\0' && at + 1 < cap) buffer[at++] = *text++;
}

void remove_pid_file_if_ours() {
  int index = g_pid_index.load();
  if (index < 0) return;
  const char* path = g_pid_paths[index];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char content[32] = {};
  ssize_t n = read(fd, content, sizeof content - 1);
  close(fd);
  if (n <= 0) return;
  char mine[24];
  std::size_t length = put_number(mine, static_cast<long>(getpid()));
  std::size_t i = 0;
  while (i < length && i < static_cast<std::size_t>(n) && content[i] == mine[i]) ++i;
  bool same = i == length && (i == static_cast<std::size_t>(n) || content[i] < '0' || content[i] > '9');
  if (same) unlink(path);
}

// "<pid file>.crash" holding the signal number: the next start sends the
// crash report, which cannot be sent from inside the handler.
void write_crash_marker(int signal_number) {
  int index = g_pid_index.load();
  if (index < 0) return;
  char path[4200];
  std::size_t at = 0;
  append(path, at, sizeof path, g_pid_paths[index]);
  append(path, at, sizeof path, kCrashMarkerSuffix);
  path[at] = '\0';
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char number[24];
  std::size_t length = put_number(number, signal_number);
  ssize_t ignored = ::write(fd, number, length);
  (void)ignored;
  close(fd);
}

void write_line(int fd, const char* line, std::size_t length) {
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line, length);
  (void)ignored;
}

// The two lines the run loop writes for a fatal signal, with the error label
// of the main log (the date needs calls a handler may not make): who got it,
// and what it was.
void fatal_handler(int signal_number) {
  const int fd = g_log_descriptor != nullptr ? g_log_descriptor() : -1;
  char line[160];
  std::size_t at = 0;
  append(line, at, sizeof line, "Error: Detected Signal '");
  at += put_number(line + at, signal_number);
  append(line, at, sizeof line, "'... PID=");
  at += put_number(line + at, static_cast<long>(getpid()));
  append(line, at, sizeof line, ":");
  at += put_number(line + at, static_cast<long>(gettid()));
  append(line, at, sizeof line, "\n");
  write_line(fd, line, at);
  write_line(STDERR_FILENO, line, at);
  at = 0;
  if (signal_number == SIGSEGV) {
    append(line, at, sizeof line, "Error: Detected Signal '");
    at += put_number(line + at, signal_number);
    append(line, at, sizeof line, "'... Segmentation violation\n");
  } else {
    append(line, at, sizeof line, "Error: Detected Unknown Signal '");
    at += put_number(line + at, signal_number);
    append(line, at, sizeof line, "'\n");
  }
  write_line(fd, line, at);
  write_line(STDERR_FILENO, line, at);
  if (FatalDump dump = g_fatal_dump.load(); dump != nullptr && fd >= 0) dump(fd);
  write_crash_marker(signal_number);
  remove_pid_file_if_ours();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  _exit(128 + signal_number);
}

void wait_for_signals() {
  sigset_t set = stop_signals();
  for (;;) {
    int number = 0;
    if (sigwait(&set, &number) != 0) continue;
    SignalCallback callback = g_callback.load();
    if (callback != nullptr) callback(number);
  }
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool start_signal_thread(SignalCallback callback) {
  g_callback.store(callback);
  if (g_thread_started.exchange(true)) return true;
  // The thread lives as long as the process: a signal may come at any time,
  // including during clean-up after the last run.
  std::thread(wait_for_signals).detach();
  return true;
}

void install_fatal_handlers(int (*log_descriptor)()) {
  g_log_descriptor = log_descriptor;
  struct sigaction action {};
  action.sa_handler = fatal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int number : {SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGABRT}) sigaction(number, &action, nullptr);
}

void set_fatal_dump(FatalDump dump) { g_fatal_dump.store(dump); }

std::size_t signal_safe_decimal(char* out, long value) { return put_number(out, value); }

void set_fatal_pid_file(std::string_view path) {
  if (path.empty() || path.size() >= sizeof g_pid_paths[0]) {
    g_pid_index.store(-1);
    return;
  }
  int next = g_pid_index.load() == 0 ? 1 : 0;
  std::memcpy(g_pid_paths[next], path.data(), path.size());
  g_pid_paths[next][path.size()] = '\0';
  g_pid_index.store(next);
}

}  // namespace kestrune::platform
