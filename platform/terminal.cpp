// termios raw key reads with a line fallback.
#include "platform/terminal.h"

#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace kestrune::platform {

namespace {
// Swallows the rest of the line so that a later question does not read leftovers: "yes\n" returns
// 'y' and drops "es\n". An empty line returns its '\n', and the loop does not run.
int read_line_key() {
  int first = std::getchar();
  if (first == EOF) return -1;
  int c = first;
  while (c != '\n' && c != EOF) c = std::getchar();
  return first;
}
}  // namespace

int read_key() {
  if (!isatty(STDIN_FILENO)) return read_line_key();
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return read_line_key();
  termios raw = saved;
  // ISIG stays set, so Ctrl-C still interrupts the program while it waits.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // One byte at least and no timer: read() blocks until a key arrives.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return read_line_key();
  unsigned char c = 0;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
  // The terminal is always handed back in the state it was found.
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return n == 1 ? c : -1;
}

bool ask_yes_no(const char* question) {
  while (true) {
    std::fputs(question, stdout);
    std::fflush(stdout);
    int key = read_key();
    if (key >= 0 && isatty(STDIN_FILENO)) std::fputc('\n', stdout);
    // End of input must leave the loop, or the question would repeat forever.
    if (key < 0) return false;
    if (key == 'y' || key == 'Y') return true;
    if (key == 'n' || key == 'N') return false;
  }
}

}  // namespace kestrune::platform
