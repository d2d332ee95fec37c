// lchop's walk over display characters.
#include "web/template/text_cut.h"

#include <algorithm>

#include "foundation/strings.h"
#include "web/template/escapes.h"

namespace kestrune::web {

namespace {

constexpr long kCountLimit = 1019;
constexpr char kEscape = 27;
constexpr char kShiftOut = 14;
constexpr char kShiftIn = 15;

// Length of an entity that shows as one character, or 0.
std::size_t entity_length(std::string_view rest) {
  for (std::string_view entity : {"&lt;", "&gt;", "&#34;", "&#3A;", "&#58;", "&#23;"}) {
    if (rest.substr(0, entity.size()) == entity) return entity.size();
  }
  return 0;
}

}  // namespace

std::string lchop_text(std::string_view text, long count, bool negative_cuts_words) {
  bool no_ellipsis = false;
  if (count < 0) {
    no_ellipsis = negative_cuts_words;
    count = negative_cuts_words ? -count : 0;
  }
  if (count >= static_cast<long>(text.size())) return html_escape(text, true);
  count = std::min(count, kCountLimit);

  std::size_t end = static_cast<std::size_t>(count);
  std::size_t last_break = end;
  bool double_byte = false;  // between ESC "$" and ESC "("
  bool shifted = false;      // between SO and SI
  std::size_t at = 0;
  while (at < end && at < text.size()) {
    const char c = text[at];
    if (c == kEscape) {
      const std::size_t length = std::min<std::size_t>(3, text.size() - at);
      if (length >= 2) double_byte = text[at + 1] == '$';
      last_break = at;
      end += length;  // escape sequences count for nothing
      at += length;
    } else if (c == kShiftOut || c == kShiftIn) {
      shifted = c == kShiftOut;
      last_break = at;
      end += 1;
      at += 1;
    } else if (double_byte || shifted) {
      last_break = at;
      end += 1;  // two bytes, one character
      at += 2;
    } else if (const std::size_t length = entity_length(text.substr(at)); length > 0) {
      end += length - 1;
      at += length;
    } else {
      if (c == ' ') last_break = at;
      at += 1;
    }
  }
  if (at >= text.size()) return html_escape(text, true);

  std::string cut;
  // A hard cut ends where the walk ended, not after `count` bytes: those
  // could end inside an entity or a double-byte pair.
  if (!no_ellipsis && end - last_break > static_cast<std::size_t>(count) / 4)
    cut = std::string(text.substr(0, at));
  else
    cut = std::string(text.substr(0, last_break));
  if (double_byte) cut += "\x1b(B";
  if (shifted) cut.push_back(kShiftIn);
  if (!no_ellipsis) cut += "...";
  return html_escape(cut, true);
}

}  // namespace kestrune::web
