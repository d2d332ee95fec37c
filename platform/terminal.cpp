// termios raw key reads with a line fallback.
#include "platform/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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

namespace {

constexpr std::size_t kLongestAnswer = 250;

// One answer: a line of standard input (at most 250 characters kept, the
// rest of the line consumed), or with a terminal the one key typed (Enter
// being the empty answer). Nothing at the end of input.
std::optional<std::string> read_answer() {
  if (isatty(STDIN_FILENO)) {
    int key = read_key();
    if (key < 0) return std::nullopt;
    std::fputc('\n', stdout);
    if (key == '\n' || key == '\r') return std::string();
    return std::string(1, static_cast<char>(key));
  }
  std::string line;
  int c = std::getchar();
  if (c == EOF) return std::nullopt;
  while (c != '\n' && c != EOF) {
    if (line.size() < kLongestAnswer) line.push_back(static_cast<char>(c));
    c = std::getchar();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool ask_yes_no(const char* question, bool default_yes) {
  while (true) {
    std::fputs(question, stdout);
    std::fflush(stdout);
    std::optional<std::string> answer = read_answer();
    if (!answer) return false;
    if (answer->empty()) return default_yes;
    if (*answer == "q" || *answer == "Q") {
      std::fputs("\n\nAborting Installation..\n", stdout);
      std::fflush(stdout);
      std::exit(1);
    }
    const char first = (*answer)[0];
    if (first == 'y' || first == 'Y') return true;
    if (first == 'n' || first == 'N') return false;
  }
}

}  // namespace kestrune::platform
