// Text operations the server is written against: bounded copies and
// formatting into fixed buffers (cut, never overrun), ASCII-only
// case-insensitive comparisons, wildcard and pattern-list matching,
// tokenisers with caller-held cursors, find-and-replace and the link escape.
// Settings, protocol commands and display formats are built on these, so
// their edge behaviour is part of the contract.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::foundation {

// ---- Bounded buffers (a size always counts the terminating NUL) ------------

// Copies at most size-1 characters and terminates; nothing happens when size
// is 0 or less or an argument is missing.
void bounded_copy(char* destination, const char* source, int size);
// Appends so that the whole, terminator included, stays within size.
void bounded_append(char* destination, const char* source, int size);
// printf conventions, each conversion formatted separately and copied only as
// far as the buffer allows. "%s" with a missing text prints "(NULL)". A
// conversion with more than two "*" is copied unformatted. Returns the
// characters written (excluding the NUL).
[[gnu::format(printf, 3, 4)]] int bounded_format(char* destination, int size, const char* format,
                                                 ...);
// printf into a new string, for code that has no fixed buffer.
[[gnu::format(printf, 1, 2)]] std::string string_format(const char* format, ...);

// The growing appends of texts and byte runs.
inline void s_stradd(std::string& text, std::string_view addition) { text.append(addition); }
inline void s_memadd(std::string& text, const void* data, std::size_t size) {
  text.append(static_cast<const char*>(data), size);
}

// ASCII letters only; other bytes are left as they are.
void to_lower(std::string& text);
void to_upper(std::string& text);
std::string lower_copy(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);
std::string upper_copy(std::string_view text);
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// At most 511 characters, tab, CR and LF turned into "_": for names and texts
// that end up in a path or on one log line.
std::string clean_text(std::string_view source);
// The text between the first and the second double quote ("" without a
// first quote; to the end without a second).
std::string quoted_part(std::string_view source);

// ---- Comparisons and searches ----------------------------------------------
// All return 0 exactly when equal; callers test only equal / not equal.

int compare_text(std::string_view a, std::string_view b);
int compare_ignore_case(std::string_view a, std::string_view b);
// At most n characters: equal when the first n characters of both (or both
// whole texts, when shorter) are equal.
int compare_bounded(std::string_view a, std::string_view b, std::size_t n);
int compare_bounded_ignore_case(std::string_view a, std::string_view b, std::size_t n);
inline bool equals_ignore_case(std::string_view a, std::string_view b) {
  return compare_ignore_case(a, b) == 0;
}

// First position of `part` in `text`, letters compared without case; npos.
std::size_t find_ignore_case(std::string_view text, std::string_view part);

// "*" matches any run (also empty), "?" any one character, every other
// character itself; the whole text must be consumed. Case matters: callers
// that must ignore case lower both sides, or use the _ignore_case form.
bool wildcard_match(std::string_view text, std::string_view pattern);
bool wildcard_match_ignore_case(std::string_view text, std::string_view pattern);

// Comma-separated wildcard items, leading blanks and tabs skipped, trailing
// CR/LF cut, each at most 100 characters, everything lower-cased; an item
// beginning with "!" denies. The last matching item decides; no match is
// false. Used by the address allow lists and the MATCH value patterns.
bool pattern_list_match(std::string_view list, std::string_view text);

// ---- Tokenisers ------------------------------------------------------------
// Each keeps its position in a caller-held cursor, so several run at once.
// The tokens are views into the cursor's text, which must outlive them.

struct TokenCursor {
  std::string_view text;
  std::size_t position = 0;
  explicit TokenCursor(std::string_view t = {}) : text(t) {}
};

// Skips delimiters and returns the run up to the next one; none at the end.
std::optional<std::string_view> split_token(TokenCursor& cursor, std::string_view delimiters);
// As split_token, but delimiters inside double quotes do not count; a token
// that begins with a quote loses it, and a closing quote at its end too.
std::optional<std::string_view> split_quoted(TokenCursor& cursor, std::string_view delimiters);
// Like split_quoted for one delimiter, without skipping leading delimiters:
// empty fields are returned ("a,,b" gives "a", "", "b"; "a," gives "a", "").
std::optional<std::string_view> split_at(TokenCursor& cursor, char delimiter);

// ---- Replace and escape ----------------------------------------------------

// Every exact occurrence of `what` replaced by `with` (empty removes it); the
// search goes on after the inserted text, so a replacement is never searched
// again. An empty `what` returns a copy.
std::string find_replace(std::string_view text, std::string_view what, std::string_view with);

// Escape for links: line feed, carriage return, space and # % & ' ( ) + , . :
// ; < > \ " become "%XX" (upper-case hex). An ESC (27) starts a run copied
// unchanged up to and including the next ESC: the server marks text it has
// already escaped that way. Never give it outside text directly; use
// link_escape_outside, which drops every ESC first so a client cannot open
// an unescaped run.
std::string link_escape(std::string_view text);
std::string strip_escape_characters(std::string_view text);
inline std::string link_escape_outside(std::string_view text) {
  return link_escape(strip_escape_characters(text));
}

}  // namespace kestrune::foundation
