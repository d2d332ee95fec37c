// RFC 4518 string preparation with ICU's normalizers; see string_prep.h.
#include "schema/string_prep.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestrune::schema {

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// NFKC (with case folding when asked) of UTF-8 text; the ASCII-folded text
// when it is no UTF-8 or ICU has no data.
std::string unicode_form(std::string_view text, bool fold) {
  std::string ascii(text);
  if (fold) {
    for (char& c : ascii) c = ascii_lower(c);
  }
  if (is_ascii_text(text) || text.size() > static_cast<std::size_t>(INT32_MAX) || !valid_utf8(text)) return ascii;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer =
      fold ? icu::Normalizer2::getNFKCCasefoldInstance(status) : icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) return ascii;
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return ascii;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// The hyphens a telephone number may be written with (after NFKC the
// full-width and small forms are already "-"): U+2010..U+2015 and U+2212.
std::size_t hyphen_length(std::string_view text, std::size_t at) {
  if (text[at] == '-') return 1;
  if (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2) {
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    const auto b2 = static_cast<unsigned char>(text[at + 2]);
    if (b1 == 0x80 && b2 >= 0x90 && b2 <= 0x95) return 3;
    if (b1 == 0x88 && b2 == 0x92) return 3;
  }
  return 0;
}

}  // namespace

bool is_ascii_text(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

namespace {

std::string without_separators(std::string_view text, PrepKind kind) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    const std::size_t hyphen = kind == PrepKind::kTelephone ? hyphen_length(text, i) : 0;
    if (hyphen > 0) {
      i += hyphen;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::string string_prep(std::string_view text, PrepKind kind, PrepPart part) {
  const bool fold = kind != PrepKind::kCaseExact && kind != PrepKind::kNumeric;
  if (kind == PrepKind::kTelephone || kind == PrepKind::kNumeric) {
    // Octets that are no UTF-8 keep their blanks: taking one out could join
    // two stray bytes into a character, and the form would not be stable.
    if (!is_ascii_text(text) && !valid_utf8(text)) return unicode_form(text, fold);
    // Dropping a blank can put a combining mark next to a letter it then
    // composes with: normalise again until nothing changes.
    std::string out = without_separators(unicode_form(text, fold), kind);
    for (int round = 0; round < 4; ++round) {
      std::string again = without_separators(unicode_form(out, fold), kind);
      if (again == out) break;
      out = std::move(again);
    }
    return out;
  }
  const std::string normal = unicode_form(text, fold);
  std::string out;
  out.reserve(normal.size());
  const bool keep_leading = part == PrepPart::kAny || part == PrepPart::kFinal;
  const bool keep_trailing = part == PrepPart::kAny || part == PrepPart::kInitial;
  bool pending = false;
  for (char c : normal) {
    if (is_blank(c)) {
      pending = true;
      continue;
    }
    if (pending && (!out.empty() || keep_leading)) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  if (pending && (keep_trailing || (keep_leading && out.empty()))) out.push_back(' ');
  return out;
}

}  // namespace kestrune::schema
