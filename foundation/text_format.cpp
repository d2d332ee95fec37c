// Checked message texts; see text_format.h.
#include "foundation/text_format.h"

#include <cstdlib>

#include "foundation/strings.h"

namespace kestrune::foundation {

namespace {
constexpr std::size_t kMostTextInMessage = 500;
}

void OneTextFormat::not_one_text() { std::abort(); }

std::string text_of(OneTextFormat format, std::string_view text) {
  // The copy also supplies the terminator that c_str needs and a view lacks. The cut counts bytes,
  // so it can split a multi-byte character.
  const std::string cut(text.substr(0, kMostTextInMessage));
  return string_format(format.format(), cut.c_str());
}

}  // namespace kestrune::foundation
