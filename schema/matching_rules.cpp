// Matching rules for filters and compare; see matching_rules.h.
#include "schema/matching_rules.h"

#include <cctype>
#include <limits>

#include "foundation/password_schemes.h"
#include "schema/attribute_rules.h"
#include "schema/string_prep.h"
#include "foundation/strings.h"

namespace kestrune::schema {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool numeric_type(uint8_t type) { return type == kTypeInteger || type == kTypeBool || type == kTypeTime; }

// Both sides of a numeric test pass through this one conversion, so they land on the same scale.
// Booleans are read as digits, like integers: "1" gives 1, while "TRUE" gives nothing and so
// matches nothing.
std::optional<int64_t> value_number(const SchemaField& field, std::string_view text) {
  return field.type == kTypeTime ? parse_time_value(text) : leading_number(text);
}

// Reads `count` digits at text[pos] into `out`.
bool read_digits(std::string_view text, size_t& pos, int count, int& out) {
  // `pos` moves only when every digit was read, but `out` may already hold part of a number on
  // failure, so callers must give up on false.
  if (pos + static_cast<size_t>(count) > text.size()) return false;
  out = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + static_cast<size_t>(i)];
    if (!is_digit(c)) return false;
    out = out * 10 + (c - '0');
  }
  pos += static_cast<size_t>(count);
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the counted year. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down. January of
  // year 0 gives y -1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A bit string's digits without the leading quote and leading zeros, up to
// the closing quote.
std::string_view bit_digits(std::string_view text) {
  // An all-zero string yields an empty view, which compare_bits ranks below every string that has
  // a 1.
  size_t pos = 0;
  if (pos < text.size() && text[pos] == '\'') ++pos;
  while (pos < text.size() && text[pos] == '0') ++pos;
  size_t end = pos;
  while (end < text.size() && (text[end] == '0' || text[end] == '1')) ++end;
  return text.substr(pos, end - pos);
}

int compare_bits(std::string_view a, std::string_view b) {
  std::string_view da = bit_digits(a), db = bit_digits(b);
  // With leading zeros gone, more digits mean a larger number, and equal lengths can be compared
  // as text: '0101' leaves 101, which is above '11'.
  if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
  return da.compare(db) < 0 ? -1 : (da == db ? 0 : 1);
}

// Both sides in their prepared form (RFC 4518): the parts keep a blank at
// the ends that touch other text.
bool substring_parts_match(std::string_view value, const SubstringParts& parts, PrepKind kind) {
  const std::string prepared = string_prep(value, kind);
  std::string_view v(prepared);
  size_t pos = 0;
  size_t end = v.size();
  if (parts.initial) {
    std::string initial = string_prep(*parts.initial, kind, PrepPart::kInitial);
    // substr shortens itself to the value's length, so a value shorter than the initial part
    // compares unequal and `pos` cannot pass `end`.
    if (v.substr(0, initial.size()) != initial) return false;
    pos = initial.size();
  }
  if (parts.final_part) {
    std::string final_part = string_prep(*parts.final_part, kind, PrepPart::kFinal);
    // The room left is measured from `pos`, so the initial and final parts cannot share
    // characters: "aba" does not match initial "ab" with final "ba", as only 1 character is left
    // for 2.
    if (final_part.size() > end - pos || v.substr(end - final_part.size()) != final_part) return false;
    end -= final_part.size();
  }
  for (const std::string& any : parts.any) {
    std::string part = string_prep(any, kind, PrepPart::kAny);
    // Taking the leftmost hit leaves the most room for the parts that follow, so no backtracking
    // is needed. Cutting the view at `end` keeps a middle part from reaching into the text the
    // final part has claimed.
    size_t at = v.substr(0, end).find(part, pos);
    if (at == std::string_view::npos) return false;
    pos = at + part.size();
  }
  return pos <= end;
}

bool text_match(const SchemaField& field, std::string_view value, const Assertion& assertion) {
  const PrepKind kind = attribute_rules(field).prep;
  // This is a bit test because a substring assertion carries the equality bit too; it must come
  // before the exact comparisons below.
  if (assertion.test & kTestWildcards) {
    if (assertion.parts) return substring_parts_match(value, *assertion.parts, kind);
    return foundation::wildcard_match(string_prep(value, kind), string_prep(assertion.text, kind));
  }
  if (assertion.test == kTestApproximate) return approximate_match(value, assertion.text);
  // The assertion is the left operand, so the sign reads backwards: assertion "b" against value
  // "c" gives a negative order, which satisfies greater-or-equal.
  const int order = foundation::compare_text(string_prep(assertion.text, kind), string_prep(value, kind));
  switch (assertion.test) {
    case kTestEquality:
      return order == 0;
    case kTestGreaterOrEqual:
      return order <= 0;
    case kTestLessOrEqual:
      return order >= 0;
    default:
      return false;
  }
}

bool vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }
bool front_vowel(char c) { return c == 'E' || c == 'I' || c == 'Y'; }

std::vector<std::string> metaphone_keys(std::string_view text) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < text.size()) {
    auto separator = [](char c) {
      // ispunct is undefined for negative char values, hence the cast. Bytes from 128 up, such as
      // those of UTF-8 letters, do not split a word; metaphone later skips them.
      const unsigned char u = static_cast<unsigned char>(c);
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || is_digit(c) || (u < 128 && std::ispunct(u));
    };
    while (pos < text.size() && separator(text[pos])) ++pos;
    size_t end = pos;
    while (end < text.size() && !separator(text[end])) ++end;
    if (end > pos) {
      std::string key = metaphone(text.substr(pos, end - pos));
      // A word can lack a key, as "W" alone does. Keeping empty keys would make any two such words
      // match each other.
      if (!key.empty()) keys.push_back(key);
    }
    pos = end;
  }
  return keys;
}

}  // namespace

std::optional<int64_t> leading_number(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  // Only one sign is taken and a digit must follow it directly, so "-" and "- 5" both give
  // nothing.
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
  // Accumulated as a negative number so that INT64_MIN is reachable.
  int64_t n = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    const int digit = text[pos] - '0';
    // Checks that n * 10 - digit still fits before computing it. At n = -922337203685477580 a
    // digit 8 passes and reaches INT64_MIN exactly, while for 9 the limit is -922337203685477579,
    // so the number saturates and the remaining digits are skipped.
    if (n < (kMin + digit) / 10) {
      n = kMin;
      while (pos < text.size() && is_digit(text[pos])) ++pos;
      break;
    }
    n = n * 10 - digit;
  }
  if (negative) return n;
  // INT64_MIN has no positive counterpart, so negating it would overflow; a positive text that
  // reaches it becomes INT64_MAX.
  return n == kMin ? std::numeric_limits<int64_t>::max() : -n;
}

std::optional<int64_t> parse_time_value(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !read_digits(text, pos, 2, month) || !read_digits(text, pos, 2, day) ||
      !read_digits(text, pos, 2, hour))
    return std::nullopt;
  // Minutes and seconds are optional, but each must come as a full pair: "2024010112" is noon, and
  // "20240101123" fails on the single digit.
  if (pos < text.size() && is_digit(text[pos])) {
    if (!read_digits(text, pos, 2, minute)) return std::nullopt;
    if (pos < text.size() && is_digit(text[pos]) && !read_digits(text, pos, 2, second)) return std::nullopt;
  }
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
    while (pos < text.size() && is_digit(text[pos])) ++pos;  // fractions do not change the second
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested first because it guards the index into kDays. Second 60 admits a
  // leap second, which yields the same result as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap(year)) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  int64_t offset = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z' || text[pos] == 'z') {
      ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
      const bool west = text[pos++] == '-';
      int zh = 0, zm = 0;
      if (!read_digits(text, pos, 2, zh)) return std::nullopt;
      // Zone minutes may be left out, but whatever follows the zone hours must be exactly two
      // digits, or the text is rejected here or by the end check.
      if (pos < text.size() && !read_digits(text, pos, 2, zm)) return std::nullopt;
      if (zh > 23 || zm > 59) return std::nullopt;
      // The offset is east of UTC and gets subtracted at the end: 12:00 with +0200 is 10:00 UTC.
      offset = (zh * 3600 + zm * 60) * (west ? -1 : 1);
    }
  }
  // An unknown zone letter or any trailing character leaves `pos` short of the end, so it is
  // refused rather than ignored.
  if (pos != text.size()) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::optional<int64_t> assertion_number(const SchemaField& field, std::string_view text) {
  if (!numeric_type(field.type)) return std::nullopt;
  return value_number(field, text);
}

bool match_value(const SchemaField& field, std::string_view value, const Assertion& assertion) {
  if (field.type == kTypeBinary) return false;
  // This must stay ahead of the type-specific branches, so that the stored hash is never compared
  // as text. A substring assertion has the wildcard bit as well as equality and therefore fails
  // the exact test.
  if (field.coded()) {
    // Only plain equality, with the assertion hashed under the stored
    // value's own scheme and salt.
    return assertion.test == kTestEquality && foundation::password_check(assertion.text, value) == 1;
  }
  // Wildcard assertions skip this branch and run on the text of the number instead.
  if (numeric_type(field.type) && !(assertion.test & kTestWildcards)) {
    // A number already present wins over `text`, so code that changes the text of an assertion
    // must also renew or clear its number.
    std::optional<int64_t> wanted = assertion.number ? assertion.number : value_number(field, assertion.text);
    std::optional<int64_t> have = value_number(field, value);
    // An unreadable number on either side fails every test, the ordering tests included.
    if (!wanted || !have) return false;
    switch (assertion.test) {
      case kTestEquality:
      case kTestApproximate:
        return *have == *wanted;
      case kTestGreaterOrEqual:
        return *have >= *wanted;
      case kTestLessOrEqual:
        return *have <= *wanted;
      default:
        return false;
    }
  }
  if (field.type == kTypeBitString && !(assertion.test & kTestWildcards)) {
    switch (assertion.test) {
      case kTestEquality:
        // Equality compares the whole text, leading zeros and quotes included, unlike the two
        // orderings below.
        return value == assertion.text;
      case kTestGreaterOrEqual:
        return compare_bits(value, assertion.text) >= 0;
      case kTestLessOrEqual:
        return compare_bits(value, assertion.text) <= 0;
      default:
        return false;
    }
  }
  return text_match(field, value, assertion);
}

std::optional<std::string> equality_text(const SchemaField& field, std::string_view value) {
  if (field.type == kTypeBinary || field.coded()) return std::nullopt;
  if (numeric_type(field.type)) {
    std::optional<int64_t> number = value_number(field, value);
    if (!number) return std::nullopt;
    return std::to_string(*number);
  }
  if (field.type == kTypeBitString) return std::string(value);
  return string_prep(value, attribute_rules(field).prep);
}

bool match(const SchemaField& field, const std::vector<std::string_view>& values, const Assertion& assertion,
           const MatchCaller& caller) {
  if (!caller.internal) {
    // A filter or compare on a field the caller cannot read, or on a
    // password, would let it guess the value one answer at a time.
    if (field.coded() || caller.hidden_level < field.hidden()) return false;
  }
  // One matching value is enough, and a field without values gives false.
  for (std::string_view value : values)
    if (match_value(field, value, assertion)) return true;
  return false;
}

bool approximate_match(std::string_view value, std::string_view assertion) {
  const std::vector<std::string> wanted = metaphone_keys(assertion);
  // An assertion without a usable word, such as one made only of digits, matches nothing.
  if (wanted.empty()) return false;
  for (const std::string& have : metaphone_keys(value))
    for (const std::string& key : wanted)
      if (key == have) return true;
  return false;
}

std::string metaphone(std::string_view word) {
  constexpr size_t kMaxLetters = 30;
  constexpr size_t kMaxKey = 4;
  std::string w;
  for (char c : word)
    if (is_letter(c) && w.size() < kMaxLetters) w.push_back(upper(c));
  std::string key;
  if (w.empty()) return key;
  // Reading past the end gives a zero character, which equals no letter, so the rules below can
  // look ahead without bounds checks.
  auto at = [&](size_t i) -> char { return i < w.size() ? w[i] : '\0'; };

  size_t i = 0;
  // Silent or changed first letters.
  const std::string_view head(w.data(), std::min<size_t>(2, w.size()));
  // The skipped letter still serves as `prev` for the next one. "KNIGHT" starts at N and ends as
  // "NT", the same key as "NIGHT".
  if (head == "AE" || head == "GN" || head == "KN" || head == "PN" || head == "WR") {
    i = 1;
  } else if (w[0] == 'X') {
    key.push_back('S');
    i = 1;
  } else if (head == "WH") {
    key.push_back('W');
    i = 2;
  }
  // Vowels are kept only as the word's first sound: at index 0, or at 1 when
  // a silent first letter was dropped. After "X" or "WH" no vowel is kept.
  const size_t first = (i <= 1 && key.empty()) ? i : std::string::npos;
  for (; i < w.size() && key.size() < kMaxKey; ++i) {
    const char c = w[i];
    const char prev = i > 0 ? w[i - 1] : '\0';
    const char next = at(i + 1);
    // Doubled letters count once, except C (as in "accept").
    if (c == prev && c != 'C' && i > 0) continue;
    switch (c) {
      case 'A': case 'E': case 'I': case 'O': case 'U':
        if (i == first) key.push_back(c);
        break;
      case 'B':
        // B is silent in a final MB: "LAMB" gives "LM", while "LAMBERT" keeps its B.
        if (!(prev == 'M' && i + 1 == w.size())) key.push_back('B');
        break;
      case 'C':
        if (prev == 'S' && front_vowel(next)) break;  // SCE, SCI, SCY
        if (next == 'I' && at(i + 2) == 'A') key.push_back('X');
        else if (next == 'H') key.push_back(prev == 'S' ? 'K' : 'X');
        else if (front_vowel(next)) key.push_back('S');
        else key.push_back('K');
        break;
      case 'D':
        if (next == 'G' && front_vowel(at(i + 2))) key.push_back('J');
        else key.push_back('T');
        break;
      case 'G':
        // GH is silent unless it ends the word or stands before a vowel, as in "NIGHT"; the H is
        // then dropped by its own case.
        if (next == 'H' && !(i + 2 == w.size() || vowel(at(i + 2)))) break;  // silent GH
        if (next == 'N' && (i + 2 == w.size() || (at(i + 2) == 'E' && at(i + 3) == 'D' && i + 4 == w.size())))
          break;  // GN, GNED at the end
        if (front_vowel(next) && prev != 'G') key.push_back('J');
        else key.push_back('K');
        break;
      case 'H':
        if (vowel(prev) && !vowel(next)) break;
        // The preceding letter's case has already accounted for this H, for example PH as F or TH
        // as 0.
        if (prev == 'C' || prev == 'S' || prev == 'P' || prev == 'T' || prev == 'G') break;
        key.push_back('H');
        break;
      case 'K':
        // In CK the C has already produced the K, so "BACK" gives "BK".
        if (prev != 'C') key.push_back('K');
        break;
      case 'P':
        key.push_back(next == 'H' ? 'F' : 'P');
        break;
      case 'Q':
        key.push_back('K');
        break;
      case 'S':
        if (next == 'H' || (next == 'I' && (at(i + 2) == 'O' || at(i + 2) == 'A'))) key.push_back('X');
        else key.push_back('S');
        break;
      case 'T':
        if (next == 'I' && (at(i + 2) == 'O' || at(i + 2) == 'A')) key.push_back('X');
        else if (next == 'H') key.push_back('0');
        else if (!(next == 'C' && at(i + 2) == 'H')) key.push_back('T');
        break;
      case 'V':
        key.push_back('F');
        break;
      case 'W':
      case 'Y':
        if (vowel(next)) key.push_back(c);
        break;
      case 'X':
        key.push_back('K');
        // This case adds two characters, so the limit checked by the loop has to be checked again
        // between them.
        if (key.size() < kMaxKey) key.push_back('S');
        break;
      case 'Z':
        key.push_back('S');
        break;
      default:  // F J L M N R
        key.push_back(c);
        break;
    }
  }
  return key;
}

}  // namespace kestrune::schema
