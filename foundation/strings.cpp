// Text operations; see strings.h for the contract each one keeps.
#include "foundation/strings.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace kestrune::foundation {

// At most size-1 source bytes are examined, so the source needs no terminator within that range.
// With size 4, "hello" becomes "hel" plus the NUL. The two areas must not overlap, because memcpy
// does the copying.
void bounded_copy(char* destination, const char* source, int size) {
  if (destination == nullptr || source == nullptr || size <= 0) return;
  std::size_t n = strnlen(source, static_cast<std::size_t>(size - 1));
  std::memcpy(destination, source, n);
  destination[n] = '\0';
}

void bounded_append(char* destination, const char* source, int size) {
  if (destination == nullptr || source == nullptr || size <= 0) return;
  // The search for the existing end stops at size, so an unterminated buffer is never read past
  // its limit.
  std::size_t used = strnlen(destination, static_cast<std::size_t>(size));
  if (used >= static_cast<std::size_t>(size)) return;  // not terminated within size: leave it
  // The remaining space still counts the terminator: with size 8 and "abcde" present, 3 is passed
  // on and at most two more characters fit.
  bounded_copy(destination + used, source, size - static_cast<int>(used));
}

namespace {

// Formats one conversion (the whole directive, "*" already replaced by the
// caller's numbers) with a value of the type the directive asks for.
template <typename V>
std::string format_one(const std::string& directive, V value) {
  // The first call only measures. A negative result is a formatting error and 0 is empty output;
  // both give an empty string.
  int n = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (n <= 0) return {};
  // snprintf writes a terminating NUL as well, so the string gets one byte more than the text and
  // the resize below drops it again.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), directive.c_str(), value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Walks the format once, copying literal runs and formatting each conversion into a temporary
// string that is then cut to fit. The arguments must be read with exactly the types and in the
// order the format names, since a wrong va_arg type is undefined and would also shift the later
// ones.
int bounded_format(char* destination, int size, const char* format, ...) {
  if (destination == nullptr || size <= 0) return 0;
  // Terminated before the format is checked, so a null format leaves an empty string instead of
  // the old contents.
  destination[0] = '\0';
  if (format == nullptr) return 0;
  const std::size_t capacity = static_cast<std::size_t>(size - 1);
  std::size_t used = 0;
  // Every write to the buffer before the final NUL goes through here. Keeping used at or below
  // capacity means the subtraction cannot wrap round.
  auto put = [&](const char* text, std::size_t length) {
    std::size_t room = capacity - used;
    if (length > room) length = room;
    std::memcpy(destination + used, text, length);
    used += length;
  };

  va_list args;
  va_start(args, format);
  const char* p = format;
  // Once the buffer is full the rest of the format is not read, and its arguments are not fetched
  // either.
  while (*p != '\0' && used < capacity) {
    if (*p != '%') {
      const char* run = p;
      while (*p != '\0' && *p != '%') ++p;
      put(run, static_cast<std::size_t>(p - run));
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      put("%", 1);
      ++p;
      continue;
    }
    // Scan the whole conversion first so that one with too many "*" can be
    // copied as text without consuming anything.
    const char* q = p;
    // Counts the "*" of both width and precision, so "%-*.*f" gives 2. The scanning loops test for
    // NUL themselves because strchr would also find the terminator of its set.
    int stars = 0;
    while (*q != '\0' && std::strchr("-+ #0'", *q) != nullptr) ++q;
    while (*q == '*' || (*q >= '0' && *q <= '9')) stars += (*q++ == '*');
    if (*q == '.') {
      ++q;
      while (*q == '*' || (*q >= '0' && *q <= '9')) stars += (*q++ == '*');
    }
    while (*q != '\0' && std::strchr("hlLqjzt", *q) != nullptr) ++q;
    if (*q == '\0') {  // a format ending inside a conversion is copied as text
      put(start, static_cast<std::size_t>(q - start));
      p = q;
      break;
    }
    const char conversion = *q;
    const char* end = q + 1;
    if (stars > 2) {
      put(start, static_cast<std::size_t>(end - start));
      p = end;
      continue;
    }
    // Build the directive with every "*" replaced by its argument.
    std::string directive;
    std::string length_mod;
    // The star arguments come before the value in the argument list, so they must be fetched here,
    // left to right, before the switch takes the value. "%-*.*f" with 8 and 2 becomes "%-8.2f".
    for (const char* r = start; r < end; ++r) {
      if (*r == '*') {
        directive += std::to_string(va_arg(args, int));
      } else {
        directive += *r;
      }
    }
    // None of the flags, digits, dots or stars is in the modifier set, so the whole directive can
    // be scanned: "%-08lld" yields "ll".
    for (const char* r = start + 1; r < q; ++r) {
      if (std::strchr("hlLqjzt", *r) != nullptr) length_mod += *r;
    }
    std::string piece;
    switch (conversion) {
      case 'd':
      case 'i':
        // The modifier selects the type to fetch. "h" and "hh" end in the int case because small
        // integers are promoted when passed through "..."; the directive keeps the modifier, so
        // snprintf still narrows the value.
        if (length_mod == "ll" || length_mod == "q") piece = format_one(directive, va_arg(args, long long));
        else if (length_mod == "l") piece = format_one(directive, va_arg(args, long));
        else if (length_mod == "j") piece = format_one(directive, va_arg(args, std::intmax_t));
        else if (length_mod == "z") piece = format_one(directive, va_arg(args, std::ptrdiff_t));
        else if (length_mod == "t") piece = format_one(directive, va_arg(args, std::ptrdiff_t));
        else piece = format_one(directive, va_arg(args, int));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (length_mod == "ll" || length_mod == "q")
          piece = format_one(directive, va_arg(args, unsigned long long));
        else if (length_mod == "l") piece = format_one(directive, va_arg(args, unsigned long));
        else if (length_mod == "j") piece = format_one(directive, va_arg(args, std::uintmax_t));
        else if (length_mod == "z") piece = format_one(directive, va_arg(args, std::size_t));
        else if (length_mod == "t") piece = format_one(directive, va_arg(args, std::ptrdiff_t));
        else piece = format_one(directive, va_arg(args, unsigned int));
        break;
      case 'c':
        if (length_mod == "l") piece = format_one(directive, static_cast<std::wint_t>(va_arg(args, int)));
        else piece = format_one(directive, va_arg(args, int));
        break;
      case 's':
        if (length_mod == "l") {
          const wchar_t* w = va_arg(args, const wchar_t*);
          if (w == nullptr) {
            // The directive ends in "ls" here. Dropping the "l" makes it fit the narrow
            // replacement text while flags and width survive: "%10ls" becomes "%10s" and prints
            // "(NULL)" after four spaces.
            directive.replace(directive.size() - 2, 2, "s");
            piece = format_one(directive, "(NULL)");
          } else {
            piece = format_one(directive, w);
          }
        } else {
          const char* s = va_arg(args, const char*);
          // Passing a null pointer to "%s" is undefined in printf, so it is replaced before
          // formatting; width and precision then apply to the replacement.
          piece = format_one(directive, s != nullptr ? s : "(NULL)");
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // A float argument arrives as double through "...", so only "L" needs a type of its own.
        if (length_mod == "L") piece = format_one(directive, va_arg(args, long double));
        else piece = format_one(directive, va_arg(args, double));
        break;
      case 'p':
        piece = format_one(directive, va_arg(args, void*));
        break;
      case 'n':
        // Writing a count through a pointer taken from the arguments is how
        // a format from outside turns into a memory write; it is consumed
        // and ignored.
        (void)va_arg(args, void*);
        break;
      default:
        piece.assign(start, end);  // unknown conversion: copied as text
        break;
    }
    // The piece is empty after "%n" or a failed conversion, and then nothing is added.
    put(piece.data(), piece.size());
    p = end;
  }
  va_end(args);
  destination[used] = '\0';
  // Unlike snprintf, this is the length after cutting: size 4 with "%d" and 12345 stores "123" and
  // returns 3.
  return static_cast<int>(used);
}

std::string string_format(const char* format, ...) {
  if (format == nullptr) return {};
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up an argument list, so it works on a copy and leaves args fresh for the second
  // pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}

void to_lower(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

void to_upper(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
}

std::string lower_copy(std::string_view text) {
  std::string out(text);
  to_lower(out);
  return out;
}

std::string upper_copy(std::string_view text) {
  std::string out(text);
  to_upper(out);
  return out;
}

std::string clean_text(std::string_view source) {
  // Cutting first is enough to keep the limit, since each replacement below swaps one byte for one
  // byte.
  std::string out(source.substr(0, 511));
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = '_';
  }
  return out;
}

std::string quoted_part(std::string_view source) {
  std::size_t first = source.find('"');
  if (first == std::string_view::npos) return {};
  std::size_t second = source.find('"', first + 1);
  return std::string(source.substr(first + 1, second == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : second - first - 1));
}

namespace {
// Both lengths are clipped to n first, and npos therefore means no limit. If the common part is
// equal, the shorter clipped text sorts first: "ab" and "abc" are equal for n = 2 but give -1 for
// n = 3.
int compare_with(std::string_view a, std::string_view b, std::size_t n, bool fold) {
  std::size_t la = a.size() < n ? a.size() : n;
  std::size_t lb = b.size() < n ? b.size() : n;
  std::size_t common = la < lb ? la : lb;
  for (std::size_t i = 0; i < common; ++i) {
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII even where char is signed.
    unsigned char ca = static_cast<unsigned char>(fold ? ascii_lower(a[i]) : a[i]);
    unsigned char cb = static_cast<unsigned char>(fold ? ascii_lower(b[i]) : b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}
}  // namespace

int compare_text(std::string_view a, std::string_view b) {
  return compare_with(a, b, std::string_view::npos, false);
}
int compare_ignore_case(std::string_view a, std::string_view b) {
  return compare_with(a, b, std::string_view::npos, true);
}
int compare_bounded(std::string_view a, std::string_view b, std::size_t n) {
  return compare_with(a, b, n, false);
}
int compare_bounded_ignore_case(std::string_view a, std::string_view b, std::size_t n) {
  return compare_with(a, b, n, true);
}

std::size_t find_ignore_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return std::string_view::npos;
  // Tries each start position in turn, so the cost can reach the product of both lengths. An empty
  // part matches at 0.
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (compare_with(text.substr(i, part.size()), part, part.size(), true) == 0) return i;
  }
  return std::string_view::npos;
}

namespace {
// Iterative matcher with one back-track point (the last "*"): linear in
// practice and never recursive, so a hostile pattern of many "*" cannot
// exhaust the stack.
bool wildcard_with(std::string_view text, std::string_view pattern, bool fold) {
  std::size_t t = 0, p = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // First let the star match nothing, and remember where to resume if that fails. A later star
      // replaces this one, as the earlier stars never need another try.
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' ||
                (fold ? ascii_lower(pattern[p]) == ascii_lower(text[t]) : pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry what follows it. For "abcbd" and
      // "a*bd", the "b" at 1 matches but "c" is not "d"; resume moves to 2, then 3, where "bd"
      // fits.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever is left of the pattern may consist only of stars.
  return p == pattern.size();
}
}  // namespace

bool wildcard_match(std::string_view text, std::string_view pattern) {
  return wildcard_with(text, pattern, false);
}
bool wildcard_match_ignore_case(std::string_view text, std::string_view pattern) {
  return wildcard_with(text, pattern, true);
}

// The whole list is read without an early exit because a later item can overturn an earlier one:
// for "10.1", "*,!10.*" gives false while "!10.*,*" gives true.
bool pattern_list_match(std::string_view list, std::string_view text) {
  const std::string lowered_text = lower_copy(text);
  bool result = false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == '\r' || item.back() == '\n')) item.remove_suffix(1);
    // The cut comes after trimming and counts a leading "!". Blank items are skipped below and
    // leave the result as it was.
    std::string lowered = lower_copy(item.substr(0, 100));
    if (!lowered.empty()) {
      bool negative = lowered[0] == '!';
      std::string_view pattern(lowered);
      if (negative) pattern.remove_prefix(1);
      if (wildcard_match(lowered_text, pattern)) result = !negative;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return result;
}

std::optional<std::string_view> split_token(TokenCursor& cursor, std::string_view delimiters) {
  std::string_view text = cursor.text;
  std::size_t pos = cursor.position;
  while (pos < text.size() && delimiters.find(text[pos]) != std::string_view::npos) ++pos;
  if (pos >= text.size()) {
    cursor.position = text.size();
    return std::nullopt;
  }
  std::size_t end = pos;
  while (end < text.size() && delimiters.find(text[end]) == std::string_view::npos) ++end;
  // Steps over the one delimiter that ended the token; further ones are skipped by the next call.
  cursor.position = end < text.size() ? end + 1 : end;
  return text.substr(pos, end - pos);
}

namespace {
// The token from `pos` to the next delimiter outside double quotes, with a
// leading quote and a closing quote at its end removed.
std::string_view quoted_run(TokenCursor& cursor, std::size_t pos, std::string_view delimiters) {
  std::string_view text = cursor.text;
  std::size_t end = pos;
  bool quoted = false;
  while (end < text.size()) {
    if (text[end] == '"') quoted = !quoted;
    else if (!quoted && delimiters.find(text[end]) != std::string_view::npos) break;
    ++end;
  }
  // Without a closing delimiter the position becomes size + 1, which split_at takes as finished.
  // For "a," the first call leaves it at 2, equal to the size, so an empty field follows; the
  // second leaves 3.
  cursor.position = end < text.size() ? end + 1 : end + 1;
  std::string_view token = text.substr(pos, end - pos);
  if (!token.empty() && token.front() == '"') {
    token.remove_prefix(1);
    // The second emptiness test covers a token that is a single quote, which becomes empty.
    if (!token.empty() && token.back() == '"') token.remove_suffix(1);
  }
  return token;
}
}  // namespace

std::optional<std::string_view> split_quoted(TokenCursor& cursor, std::string_view delimiters) {
  std::string_view text = cursor.text;
  std::size_t pos = cursor.position;
  while (pos < text.size() && delimiters.find(text[pos]) != std::string_view::npos) ++pos;
  if (pos >= text.size()) {
    cursor.position = text.size() + 1;
    return std::nullopt;
  }
  return quoted_run(cursor, pos, delimiters);
}

std::optional<std::string_view> split_at(TokenCursor& cursor, char delimiter) {
  // position == size means one (empty) field is still due after a final
  // delimiter; position past the end means the text is used up.
  if (cursor.position > cursor.text.size() || cursor.text.empty()) return std::nullopt;
  return quoted_run(cursor, cursor.position, std::string_view(&delimiter, 1));
}

std::string find_replace(std::string_view text, std::string_view what, std::string_view with) {
  // An empty search text would be found at start again and again without advancing, so the loop
  // below would not end.
  if (what.empty() || text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    std::size_t hit = text.find(what, start);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(start, hit - start));
    out.append(with);
    // Continuing after the hit makes matches non-overlapping from the left: replacing "aa" by "b"
    // in "aaa" gives "ba".
    start = hit + what.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string link_escape(std::string_view text) {
  static constexpr std::string_view kEscaped = "\n\r #%&'()+,.:;<>\\\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A marked run keeps both ESC characters in the output. If no second ESC follows, everything
    // to the end is copied unchanged.
    if (c == 27) {
      std::size_t close = text.find(static_cast<char>(27), i + 1);
      std::size_t stop = close == std::string_view::npos ? text.size() : close + 1;
      out.append(text.substr(i, stop - i));
      // The loop's own increment then lands on the first character after the run.
      i = stop - 1;
    } else if (kEscaped.find(c) != std::string_view::npos) {
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      // The high four bits give the first digit and the low four the second, so a line feed (10)
      // becomes "%0A".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string strip_escape_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != 27) out += c;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = 0;
    std::uint32_t code = 0;
    // Lead bytes C0 and C1 could only start overlong forms, and those above F4 only values past
    // U+10FFFF, so they are refused with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text, so a sequence cut off at the end is
    // invalid.
    if (i + static_cast<std::size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is
      // U+20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // The length check catches overlong forms the lead byte allows, such as E0 80 80, which
    // decodes to 0.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace kestrune::foundation
