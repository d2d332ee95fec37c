// The word-aware cut of `lchop`: a text shortened to a number of display
// characters without breaking an entity or a double-byte pair, cut at the
// last word break where that loses little, and marked with "...".
#pragma once

#include <string>
#include <string_view>

namespace kestrune::web {

// At most `count` display characters ("&lt;", "&gt;" and the references
// "&#34;", "&#3A;", "&#58;", "&#23;" count as one; so does a double-byte
// pair). A negative count cuts at a word and adds no "..." when
// `negative_cuts_words`, and counts as 0 otherwise. The result is
// HTML-escaped with line breaks removed.
std::string lchop_text(std::string_view text, long count, bool negative_cuts_words);

}  // namespace kestrune::web
