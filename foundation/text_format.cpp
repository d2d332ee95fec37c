// Checked message texts; see text_format.h.
#include "foundation/text_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kestrune::foundation {

namespace {
constexpr std::size_t kMostTextInMessage = 500;
}

std::string text_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  return out;
}

void OneTextFormat::not_one_text() { std::abort(); }

std::string text_of(OneTextFormat format, std::string_view text) {
  const std::string cut(text.substr(0, kMostTextInMessage));
  return text_format(format.format(), cut.c_str());
}

}  // namespace kestrune::foundation
