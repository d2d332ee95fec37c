// Matching rules: how one search or compare assertion is tested against the
// values of a field. Filter evaluation and compare both come here, so the two
// always agree, and both must not become an oracle: a caller never learns,
// by matching, anything about a field it may not read (one hidden above its
// level) or about a password (a coded field), so such assertions never match
// for outside callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"

namespace kestrune::schema {

// Test types of an assertion.
inline constexpr uint32_t kTestEquality = 0x10;
inline constexpr uint32_t kTestGreaterOrEqual = 0x20;
inline constexpr uint32_t kTestLessOrEqual = 0x40;
inline constexpr uint32_t kTestApproximate = 0x80;
inline constexpr uint32_t kTestWildcards = 0x800;  // with kTestEquality: a substring assertion
inline constexpr uint32_t kTestSubstring = kTestEquality | kTestWildcards;

// The parts of an LDAP substring filter. Kept apart from the wildcard text
// so that a "*" or "?" inside a client's value is matched as itself.
struct SubstringParts {
  std::optional<std::string> initial;
  std::vector<std::string> any;
  std::optional<std::string> final_part;
};

struct Assertion {
  uint32_t test = kTestEquality;
  // The assertion value. With kTestWildcards and no `parts`, a wildcard
  // pattern ("*" any run, "?" any one character).
  std::string text;
  // With kTestWildcards: the substring parts, used instead of `text`.
  std::optional<SubstringParts> parts;
  // For integer, boolean and time fields: the value the text stands for
  // (see assertion_number). Left empty, match computes it from `text`.
  std::optional<int64_t> number;
};

// Who is matching. Outside callers (search filters, compare) say which
// hidden level they hold for the entry; the store's own checks are internal.
struct MatchCaller {
  int hidden_level = 0;
  // Internal callers may test coded fields (the assertion is hashed with the
  // stored value's scheme and salt) and hidden fields.
  bool internal = false;

  static MatchCaller outside(int level) { return MatchCaller{level, false}; }
  static MatchCaller store() { return MatchCaller{255, true}; }
};

// The number an integer, boolean or time assertion stands for: the leading
// decimal number (64-bit) of integer and boolean texts, the instant in UTC
// seconds of a time text. Nothing when the text holds no such number; such
// an assertion matches no value. search_rearrange stores it in the Assertion.
std::optional<int64_t> assertion_number(const SchemaField& field, std::string_view text);

// True when at least one value matches. `values` are the value texts without
// their terminating zero (binary values: their bytes). Binary fields never
// match; neither do fields the caller may not see, nor coded fields for an
// outside caller. Presence is not tested here (the filter decides it).
bool match(const SchemaField& field, const std::vector<std::string_view>& values, const Assertion& assertion,
           const MatchCaller& caller);

// One value, with the caller rules already applied by the caller.
bool match_value(const SchemaField& field, std::string_view value, const Assertion& assertion);

// A text that two values of `field` share exactly when match_value finds
// them equal, so that many values are compared through one set instead of
// pair by pair. Nothing where equality is no comparison of texts: binary and
// coded fields, and numbers that do not parse (such a value equals nothing).
std::optional<std::string> equality_text(const SchemaField& field, std::string_view value);

// A generalized or directory time ("yyyymmddHH[MM[SS]][.f][Z|+hhmm|-hhmm]",
// no zone meaning UTC) as UTC seconds since 1970. Nothing for anything else.
std::optional<int64_t> parse_time_value(std::string_view text);

// The leading decimal number of a text as a decimal conversion reads it
// (blanks skipped, optional sign), saturated to 64 bits; nothing without digits.
std::optional<int64_t> leading_number(std::string_view text);

// Metaphone key (at most 4 characters) of one word's letters, upper case.
std::string metaphone(std::string_view word);

// Approximate match: any Metaphone key of the assertion's words equals any
// key of the value's words. Words are runs of characters other than blanks,
// punctuation and digits.
bool approximate_match(std::string_view value, std::string_view assertion);

}  // namespace kestrune::schema
