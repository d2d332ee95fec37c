// CommandWords: the split of a console or protocol command line into its
// command and words. Quoted words keep their spaces, and parenthesised or
// bracketed groups stay one word (nesting counted), because the manager and
// mirror commands carry DNs and filters as single arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {

struct CommandWords {
  std::string command;  // the line up to the first space
  std::string rest;     // what follows the spaces after the command
  std::vector<std::string> words;
  std::string remainder;  // what split_words(n > 0) left unsplit

  // Word `index`, or nullptr when there is none.
  const std::string* word(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= words.size()) return nullptr;
    return &words[static_cast<std::size_t>(index)];
  }
  int count() const { return static_cast<int>(words.size()); }
  void free() { *this = CommandWords{}; }
};

// Sets command and rest; clears words and remainder.
void parse_command(CommandWords& words, std::string_view line);

// Splits rest into words. n > 0: at most n words, the remainder left in
// `remainder`; n < 0: at most -n words and the remainder added as one last
// word; n = 0: the whole rest is one word.
void split_words(CommandWords& words, int n);

}  // namespace kestrune::foundation
