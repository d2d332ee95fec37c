// Command line splitting for the manager console and the mirror protocol.
#include "foundation/command_words.h"

namespace kestrune::foundation {

// Splits a command line in two steps that share one CommandWords. The first step cuts off the
// command at the first space and keeps the rest as text; the second cuts that rest into words and
// can be repeated with another limit, since it leaves the rest unchanged. A line that starts with
// a space therefore has an empty command.
void parse_command(CommandWords& words, std::string_view line) {
  words = CommandWords{};
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    words.command = std::string(line);
    return;
  }
  words.command = std::string(line.substr(0, space));
  std::size_t start = line.find_first_not_of(' ', space);
  if (start != std::string_view::npos) words.rest = std::string(line.substr(start));
}

namespace {
// One word from `pos`; returns the position after it.
std::size_t take_word(std::string_view text, std::size_t pos, std::string& word) {
  // `pos` must lie on a character of the text; split_words makes sure of it by skipping spaces
  // first.
  const char open = text[pos];
  if (open == '"') {
    std::size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) close = text.size();
    word = std::string(text.substr(pos + 1, close - pos - 1));
    // The word ends at the closing quote even without a space after it: "a b"c gives a b, and then
    // c.
    return close < text.size() ? close + 1 : close;
  }
  if (open == '(' || open == '[') {
    const char close_char = open == '(' ? ')' : ']';
    int depth = 0;
    std::size_t i = pos;
    for (; i < text.size(); ++i) {
      // Only the bracket kind that opened the group is counted. "(a(b)c)" gives "a(b)c", without
      // the outer pair.
      if (text[i] == open) ++depth;
      else if (text[i] == close_char && --depth == 0) break;
    }
    // An unclosed group runs to the end of the line.
    std::size_t end = i < text.size() ? i : text.size();
    word = std::string(text.substr(pos + 1, end - pos - 1));
    return i < text.size() ? i + 1 : i;
  }
  std::size_t end = text.find(' ', pos);
  if (end == std::string_view::npos) end = text.size();
  word = std::string(text.substr(pos, end - pos));
  return end;
}
}  // namespace

void split_words(CommandWords& words, int n) {
  words.words.clear();
  words.remainder.clear();
  const std::string_view text(words.rest);
  if (n == 0) {
    if (!text.empty()) words.words.push_back(words.rest);
    return;
  }
  // The negation is done in long long because the smallest int has no positive counterpart.
  const std::size_t limit = static_cast<std::size_t>(n > 0 ? n : -static_cast<long long>(n));
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) return;
    // Checked after the spaces are skipped, so trailing spaces never count as a remainder. With "a
    // b  c d", 2 gives a and b with remainder "c d", while -2 gives the three words a, b and "c
    // d".
    if (words.words.size() == limit) break;
    std::string word;
    pos = take_word(text, pos, word);
    words.words.push_back(std::move(word));
  }
  if (n > 0) words.remainder = std::string(text.substr(pos));
  else words.words.push_back(std::string(text.substr(pos)));
}

}  // namespace kestrune::foundation
