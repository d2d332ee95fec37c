// Message texts made with printf formats whose arguments the compiler checks.
//
// The one idea: the one-line messages of the store and the LDAP service put
// one outside text (a DN, a reason) into a fixed sentence. A format passed as
// a plain pointer could ask for a number and read a text as one; here the
// sentence is checked when the program is built to hold exactly one "%s" and
// nothing else. Every other format goes through string_format
// (foundation/strings.h), which the compiler checks against its arguments.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::foundation {

// A format holding exactly one "%s" conversion (and any "%%"). The check
// runs while compiling: a literal with another conversion does not build.
class OneTextFormat {
 public:
  consteval OneTextFormat(const char* format) : format_(format) {  // NOLINT: converts from literals on purpose
    int texts = 0;
    for (const char* at = format; *at != '\0'; ++at) {
      if (*at != '%') continue;
      ++at;
      if (*at == '%') continue;
      if (*at != 's') not_one_text();
      ++texts;
    }
    if (texts != 1) not_one_text();
  }
  const char* format() const { return format_; }

 private:
  // Not constexpr: reaching it while compiling is the error that names a
  // format with something else than one "%s".
  static void not_one_text();
  const char* format_;
};

// The message line: `format` with `text` in its "%s", the text cut to 500
// bytes so the line stays within the 512 bytes its readers allow.
std::string text_of(OneTextFormat format, std::string_view text);

}  // namespace kestrune::foundation
