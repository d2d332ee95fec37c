// Text operations, LargeCounter texts and CommandWords splitting.
#include "foundation/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/command_words.h"
#include "foundation/large_counter.h"

namespace kestrune::foundation {
namespace {

// Compares the text helpers with exact results: bounded formatting and copying, matching,
// splitting, replacing, escaping, counter texts and command lines. Many tests walk a table of
// cases through one call and name the failing case in the message. Some calls build on earlier
// ones: a TokenCursor remembers where the last token ended, split_words() works on what
// parse_command() stored, and a LargeCounter keeps its sum between calls. Cases in those tests
// therefore depend on the lines before them.
TEST(BoundedFormat, CutsPerConversionAndNeverOverruns) {
  char buffer[32];
  struct Case {
    int size;
    std::string expected;
  };
  // Each result must fit in size-1 characters; the guard byte past the size
  // must stay untouched.
  const std::vector<Case> cases = {{4, "abc"}, {1, ""}, {8, "abc-123"}, {32, "abc-12345-(NULL)-ok"}};
  for (const Case& c : cases) {
    std::memset(buffer, '#', sizeof buffer);
    const char* missing = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
    // Size 8 leaves room for seven characters: "abc-" takes four, so 12345 is cut to "123" and the
    // remaining conversions add nothing.
    int n = bounded_format(buffer, c.size, "%s-%d-%s-%s", "abc", 12345, missing, "ok");
#pragma GCC diagnostic pop
    EXPECT_EQ(std::string(buffer), c.expected) << c.size;
    // The result is the number of characters written, unlike snprintf, which returns the length
    // the full text would need.
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    // With size 32 the guard byte would lie outside the buffer itself.
    if (c.size < 32) {
      EXPECT_EQ(buffer[c.size], '#') << c.size;
    }
  }
}

TEST(BoundedFormat, Conversions) {
  struct Case {
    std::string expected;
    std::string actual;
  };
  auto fmt = [](auto... args) {
    char buffer[128];
    bounded_format(buffer, sizeof buffer, args...);
    return std::string(buffer);
  };
  // Through a volatile pointer, so the compiler does not reject the null
  // text that the formatter must print as "(NULL)".
  const char* volatile null_text = nullptr;
  // Each star takes an int from the arguments, so 4, 2, "abcdef" gives two characters padded to
  // four. A null text is padded like any other, a lone percent sign at the end is copied, and %n
  // prints nothing and must not write through its pointer, which is null here. The %zu row expects
  // a 64-bit size_t.
  const std::vector<Case> cases = {
      {"[   42]", fmt("[%*d]", 5, 42)},
      {"[3.14]", fmt("[%.*f]", 2, 3.14159)},
      {"[  ab]", fmt("[%*.*s]", 4, 2, "abcdef")},
      {"100%", fmt("%d%%", 100)},
      {"-7 ff 0x1f A", fmt("%ld %x %#x %c", -7L, 255u, 31u, 'A')},
      {"12345678901234", fmt("%lld", 12345678901234LL)},
      {"18446744073709551615", fmt("%zu", static_cast<std::size_t>(-1))},
      {"(NULL)", fmt("%s", null_text)},
      {"  (NULL)", fmt("%8s", null_text)},
      {"tail %", fmt("tail %")},
      {"x", fmt("x%n", static_cast<int*>(nullptr))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(BoundedFormat, MoreThanTwoStarsCopiedUnformatted) {
  char buffer[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  // Three stars exceed the limit of two, so the conversion comes out letter for letter instead of
  // using the numbers.
  bounded_format(buffer, sizeof buffer, "a%***db", 1, 2, 3, 4);
#pragma GCC diagnostic pop
  EXPECT_STREQ(buffer, "a%***db");
}

TEST(BoundedCopy, CopyAndAppend) {
  char buffer[8] = "zzzzzzz";
  // The size counts the closing zero, so 4 keeps three characters.
  bounded_copy(buffer, "abcdefghij", 4);
  EXPECT_STREQ(buffer, "abc");
  // The size is that of the whole buffer, not of the room left: 6 allows five characters, and
  // "abc" leaves space for two more.
  bounded_append(buffer, "XYZW", 6);
  EXPECT_STREQ(buffer, "abcXY");
  bounded_copy(buffer, "new", 0);  // size 0: nothing happens
  EXPECT_STREQ(buffer, "abcXY");
  // A null source leaves the old text in place instead of emptying it.
  bounded_copy(buffer, nullptr, 8);
  EXPECT_STREQ(buffer, "abcXY");
}

TEST(Compare, BoundedAndCaseless) {
  EXPECT_NE(compare_bounded("ab", "ac", 5), 0);
  EXPECT_EQ(compare_bounded_ignore_case("-VERSION", "-version", 8), 0);
  // The first eight characters end just before X and y, the first place where the texts differ
  // beyond case.
  EXPECT_EQ(compare_bounded_ignore_case("-VERSIONX", "-versiony", 8), 0);
  EXPECT_NE(compare_bounded("-VERSION", "-version", 8), 0);
  EXPECT_NE(compare_bounded("abc", "ab", 5), 0);
  EXPECT_EQ(compare_bounded("abc", "abd", 2), 0);
  EXPECT_EQ(compare_ignore_case("CN=Admin", "cn=admin"), 0);
  EXPECT_NE(compare_ignore_case("\xc9", "\xe9"), 0);  // only ASCII letters fold
  // The attempt at index 0 fails on its third letter, and the match at index 1 overlaps it, so the
  // search may move on by only one position.
  EXPECT_EQ(find_ignore_case("aaab", "AAB"), 1u);
  EXPECT_EQ(find_ignore_case("abc", "d"), std::string_view::npos);
  EXPECT_EQ(find_ignore_case("ab", "abc"), std::string_view::npos);
}

TEST(Wildcard, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  // A star may stand for nothing, while a question mark needs exactly one character. In
  // "mississippi" the second star has to take "issi", because the first "iss" is not followed by
  // "ppi" directly. The long row of a's fails only at its last letter, and a matcher that retries
  // each star in every combination would take very long over it.
  const std::vector<Case> cases = {
      {"anything", "*", true},     {"", "*", true},          {"", "", true},
      {"a", "", false},            {"", "?", false},         {"abc", "a?c", true},
      {"abc", "a*", true},         {"abc", "*c", true},      {"abc", "*b", false},
      {"abc", "a*b*c", true},      {"aXbYc", "a*b*c", true}, {"ab", "a*b*c", false},
      {"x.ldif", "*.ldif", true},  {"x.LDIF", "*.ldif", false},
      {"192.168.1.7", "192.168.*", true}, {"192.168.1.7", "192.168.?", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
      {"mississippi", "m*iss*ppi", true}, {"abc", "abc*", true}, {"abc", "abcd", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildcard_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
  EXPECT_TRUE(wildcard_match_ignore_case("x.ldif", "*.LDIF"));
}

TEST(PatternList, LastMatchingItemDecides) {
  struct Case {
    const char* list;
    const char* text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*", "10.0.0.1", true},
      {"", "10.0.0.1", false},
      {"192.168.*", "10.0.0.1", false},
      {"*,!10.*", "10.0.0.1", false},
      {"*,!10.*", "11.0.0.1", true},
      {"!10.*,*", "10.0.0.1", true},
      {"*, !10.0.0.?, 10.0.0.5", "10.0.0.5", true},
      {"*, !10.0.0.?, 10.0.0.5", "10.0.0.6", false},
      {"\tHOST*\r\n", "hostname", true},
      {"cn=*", "CN=Admin", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern_list_match(c.list, c.text), c.match) << c.list << " / " << c.text;
  // Items are cut to 100 characters, so the 101st character is never needed.
  std::string long_item(100, 'a');
  EXPECT_TRUE(pattern_list_match(long_item + "zzz", long_item));
}

// Runs one tokeniser until it returns nothing: kind 0 is split_token, 1 is split_quoted, and other
// values use split_at with a comma. The tokens are copied into strings, so the result does not
// depend on the text.
std::vector<std::string> all(std::string_view text, int kind) {
  TokenCursor cursor(text);
  std::vector<std::string> out;
  while (true) {
    std::optional<std::string_view> t = kind == 0   ? split_token(cursor, " ,")
                                        : kind == 1 ? split_quoted(cursor, " ,")
                                                    : split_at(cursor, ',');
    if (!t) break;
    out.emplace_back(*t);
    // Ends the loop after 21 tokens, so a tokeniser that stops moving on gives a failed comparison
    // instead of a hang.
    if (out.size() > 20) break;
  }
  return out;
}

TEST(Tokenisers, Table) {
  using V = std::vector<std::string>;
  // A run of separators counts as one, so no empty tokens appear.
  EXPECT_EQ(all("  a, b,,c ", 0), (V{"a", "b", "c"}));
  EXPECT_EQ(all("", 0), V{});
  EXPECT_EQ(all(R"(a "b c",d "e")", 1), (V{"a", "b c", "d", "e"}));
  // Quotes inside a word protect the blank but stay in the token. They are dropped only when the
  // token starts with them.
  EXPECT_EQ(all(R"(x="1 2" y)", 1), (V{R"(x="1 2")", "y"}));
  EXPECT_EQ(all("a,,b", 2), (V{"a", "", "b"}));
  // split_at keeps empty pieces, so a comma at the very end is still followed by one. The cursor
  // has to tell this state from a text that is used up.
  EXPECT_EQ(all("a,", 2), (V{"a", ""}));
  EXPECT_EQ(all(",a", 2), (V{"", "a"}));
  EXPECT_EQ(all(R"("a,b",c)", 2), (V{"a,b", "c"}));
  // Two cursors over different texts do not disturb each other.
  TokenCursor one("a b"), two("x y");
  EXPECT_EQ(*split_token(one, " "), "a");
  EXPECT_EQ(*split_token(two, " "), "x");
  EXPECT_EQ(*split_token(one, " "), "b");
  EXPECT_EQ(*split_token(two, " "), "y");
}

TEST(Text, CleanQuotedCase) {
  // Each control character gets its own underscore, so a CR LF pair gives two.
  EXPECT_EQ(clean_text("a\tb\r\nc"), "a_b__c");
  EXPECT_EQ(clean_text(std::string(600, 'x')).size(), 511u);
  EXPECT_EQ(quoted_part(R"(name "value here" rest)"), "value here");
  EXPECT_EQ(quoted_part("no quotes"), "");
  EXPECT_EQ(quoted_part(R"(open "to end)"), "to end");
  std::string s = "MiXeD-\xc9";
  to_lower(s);
  EXPECT_EQ(s, "mixed-\xc9");
  to_upper(s);
  EXPECT_EQ(s, "MIXED-\xc9");
  std::string grown;
  s_stradd(grown, "ab");
  // The length is passed in, so the zero byte is copied as data. The expected string needs its
  // length of 5 for the same reason.
  s_memadd(grown, "c\0d", 3);
  EXPECT_EQ(grown, std::string("abc\0d", 5));
}

TEST(FindReplace, Table) {
  struct Case {
    const char* text;
    const char* what;
    const char* with;
    const char* expected;
  };
  // An empty search text would match at every position without moving on, so that row returns the
  // text unchanged.
  const std::vector<Case> cases = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "a", "aa", "aaaaaa"},  // replacements are not searched again
      {"abcabc", "bc", "", "aa"},
      {"abc", "", "x", "abc"},
      {"", "a", "x", ""},
      {"%NAME% and %NAME%", "%NAME%", "cn", "cn and cn"},
      {"no match", "zz", "y", "no match"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_replace(c.text, c.what, c.with), c.expected) << c.text;
}

TEST(LinkEscape, EscapesTheSetAndCopiesEscRuns) {
  EXPECT_EQ(link_escape("cn=John Smith, o=A&B"), "cn=John%20Smith%2C%20o=A%26B");
  EXPECT_EQ(link_escape("#%'()+.:;<>\\\"\n\r"), "%23%25%27%28%29%2B%2E%3A%3B%3C%3E%5C%22%0A%0D");
  // Everything between two ESC bytes is copied raw, and the bytes themselves stay. Escaping
  // resumes after the second one, so the blank becomes %20.
  EXPECT_EQ(link_escape("a\x1b<b>\x1b c"), "a\x1b<b>\x1b%20c");
  EXPECT_EQ(link_escape("a\x1b<b>"), "a\x1b<b>");  // unclosed run: to the end
  // Outside text cannot open a raw run.
  EXPECT_EQ(link_escape_outside("x\x1b<script>\x1b"), "x%3Cscript%3E");
}

TEST(LargeCounter, CarryAndTexts) {
  LargeCounter a;
  // Units stay below 1000000 and carry into millions, so adding 1 here sets units back to 0 and
  // millions to 1.
  a.add(999999);
  a.add(1);
  EXPECT_EQ(a.millions, 1);
  EXPECT_EQ(a.units, 0);
  EXPECT_EQ(a.text(), "1000000");
  LargeCounter b;
  b.add(1000000);
  EXPECT_EQ(b.millions, 1);
  EXPECT_EQ(b.units, 0);
  EXPECT_EQ(b.text(), "1000000");

  struct Case {
    std::int64_t value;
    const char* text;
    const char* short_text;
  };
  // The short text cuts instead of rounding, so 999999 is 999k, and exactly 1000 keeps its digits.
  // Lower parts need leading zeros in the full text: 12 million and 34 must read 12000034, not
  // 1234.
  const std::vector<Case> cases = {
      {0, "0", "0"},
      {1000, "1000", "1000"},
      {1500, "1500", "1k"},
      {999999, "999999", "999k"},
      {12000034, "12000034", "12M"},
      {1234567890123LL, "1234567890123", "1T"},
      {1000000000001LL, "1000000000001", "1T"},
  };
  for (const Case& c : cases) {
    LargeCounter counter;
    counter.add(c.value);
    EXPECT_EQ(counter.text(), c.text);
    EXPECT_EQ(counter.short_text(), c.short_text);
  }
  LargeCounter sum;
  sum.add(a);
  sum.add(b);
  sum.add(999999);
  EXPECT_EQ(sum.text(), "2999999");
  sum.reset();
  EXPECT_EQ(sum.text(), "0");
}

TEST(LargeCounter, OverflowFreezes) {
  LargeCounter c;
  // The top part passes 1000000000 after about 109 of the largest amounts.
  int adds = 0;
  // INT64_MAX is about 9223372 million million, so 108 adds stay just under the limit and 109 pass
  // it. The bound of 200 ends the loop if the flag is never set.
  while (c.overflow == 0 && adds < 200) {
    c.add(INT64_MAX);
    ++adds;
  }
  EXPECT_EQ(c.overflow, 1);
  EXPECT_GT(adds, 100);
  std::string frozen = c.text();
  c.add(5);
  EXPECT_EQ(c.text(), frozen);
  c.add(-5);  // negative amounts are ignored
  EXPECT_EQ(c.text(), frozen);
}

TEST(CommandWords, ParseAndSplit) {
  CommandWords w;
  parse_command(w, "IMPORT   \"my file.ldif\" (cn=a (x)) [b [c]] plain  tail words");
  EXPECT_EQ(w.command, "IMPORT");
  EXPECT_EQ(w.rest, "\"my file.ldif\" (cn=a (x)) [b [c]] plain  tail words");
  // Quotes, round brackets and square brackets each make one word and lose their outer pair.
  // Nested pairs are counted, so "(cn=a (x))" ends at its second closing bracket.
  split_words(w, 99);
  EXPECT_EQ(w.words, (std::vector<std::string>{"my file.ldif", "cn=a (x)", "b [c]", "plain", "tail",
                                                "words"}));
  // Splitting starts again from rest, so one parsed command can be split repeatedly. What follows
  // the second word stays as written, brackets included.
  split_words(w, 2);
  EXPECT_EQ(w.count(), 2);
  EXPECT_EQ(w.remainder, "[b [c]] plain  tail words");
  // A negative limit splits off the same two words but adds the unsplit remainder as a last word.
  split_words(w, -2);
  EXPECT_EQ(w.words, (std::vector<std::string>{"my file.ldif", "cn=a (x)", "[b [c]] plain  tail words"}));
  split_words(w, 0);
  EXPECT_EQ(w.words, std::vector<std::string>{w.rest});
  EXPECT_EQ(*w.word(0), w.rest);
  EXPECT_EQ(w.word(1), nullptr);
  EXPECT_EQ(w.word(-1), nullptr);

  parse_command(w, "STATUS");
  EXPECT_EQ(w.command, "STATUS");
  EXPECT_EQ(w.rest, "");
  // With nothing after the command, no empty remainder is added as a word.
  split_words(w, -3);
  EXPECT_EQ(w.count(), 0);
  parse_command(w, "X \"unclosed quote");
  split_words(w, 5);
  EXPECT_EQ(w.words, std::vector<std::string>{"unclosed quote"});
  parse_command(w, "X (unclosed (group");
  split_words(w, 5);
  // An unclosed group runs to the end of the text and keeps the inner bracket.
  EXPECT_EQ(w.words, std::vector<std::string>{"unclosed (group"});
}

}  // namespace
}  // namespace kestrune::foundation
