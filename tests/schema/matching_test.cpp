// Matching rules: every test type against every kind of field, time values
// compared as instants, approximate match, and the rules that keep filters
// and compare from revealing hidden fields and passwords.
#include "schema/matching_rules.h"

#include <gtest/gtest.h>

#include "foundation/password_schemes.h"

namespace kestrune::schema {
namespace {

// Checks the matching rules through a table of small cases, then through focused tests for the
// parts a table cannot show. Each case builds a field and an assertion with the two helpers and
// asks whether a list of values matches for a given caller. The same table also feeds the test of
// equality texts, so a new equality row is checked twice. The remaining tests set prepared numbers
// or substring parts directly, call the time and sound parsers, and vary the caller to see what
// stays hidden.
SchemaField make_field(uint8_t type, uint32_t flags = 0) {
  SchemaField f;
  f.name = "f";
  f.type = type;
  f.flags = flags;
  return f;
}

// Only the test and the text are set here. The prepared forms, `number` and `parts`, stay at their
// defaults, so match has to work from the text unless a test fills them in.
Assertion make(uint32_t test, std::string text) {
  Assertion a;
  a.test = test;
  a.text = std::move(text);
  return a;
}

// Level 255 is far above the hidden level used below, yet this is still an outside caller, so
// coded fields refuse it.
const MatchCaller kAdmin = MatchCaller::outside(255);

// The values are views, so they must point at text that outlives the case; the string literals
// used here do. A case is expected to match when any one of its values does: "babs JENSEN" is
// enough although "x" fails.
struct Case {
  uint8_t type;
  uint32_t flags;
  uint32_t test;
  std::string assertion;
  std::vector<std::string_view> values;
  bool expected;
};

const std::vector<Case>& rule_cases() {
  // Orderings ask whether the value stands on the named side of the assertion: "m" with
  // greater-or-equal accepts "Nancy". Substring patterns must cover the whole value, so "jen*"
  // fails on "Babs Jensen". '0110'B is 6 and '101'B is 5, hence greater. 01:00 at +0100 is
  // midnight UTC, equal to 202601010000Z. "John Smith" matches although neither value holds both
  // words.
  static const std::vector<Case> cases = {
      // Strings ignore case unless MATCH-CASE.
      {kTypeString, 0, kTestEquality, "Babs Jensen", {"x", "babs JENSEN"}, true},
      {kTypeString, kFlagMatchCase, kTestEquality, "Babs", {"babs"}, false},
      {kTypeString, kFlagMatchCase, kTestEquality, "Babs", {"Babs"}, true},
      {kTypeString, 0, kTestGreaterOrEqual, "m", {"Nancy"}, true},
      {kTypeString, 0, kTestGreaterOrEqual, "m", {"alice"}, false},
      {kTypeString, 0, kTestLessOrEqual, "m", {"alice"}, true},
      {kTypeString, 0, kTestLessOrEqual, "m", {"M"}, true},
      {kTypeString, kFlagMatchCase, kTestGreaterOrEqual, "a", {"B"}, false},  // 'B' sorts before 'a'
      {kTypeString, 0, kTestSubstring, "ba*jen?en", {"Babs Jensen"}, true},
      {kTypeString, 0, kTestSubstring, "*sen", {"Babs Jensen"}, true},
      {kTypeString, 0, kTestSubstring, "jen*", {"Babs Jensen"}, false},
      {kTypeDn, 0, kTestEquality, "CN=A,DC=X", {"cn=a,dc=x"}, true},
      {kTypeOidString, 0, kTestLessOrEqual, "2.5", {"1.3.6"}, true},
      // Integers compare their leading decimal number.
      {kTypeInteger, 0, kTestEquality, "030", {"30"}, true},
      {kTypeInteger, 0, kTestApproximate, "30", {"030"}, true},
      {kTypeInteger, 0, kTestGreaterOrEqual, "9", {"10"}, true},  // not as text
      {kTypeInteger, 0, kTestLessOrEqual, "-5", {"-6"}, true},
      {kTypeInteger, 0, kTestGreaterOrEqual, "5000000000", {"5000000001"}, true},  // beyond 32 bits
      {kTypeInteger, 0, kTestEquality, "0", {"abc"}, false},  // no number, no match
      {kTypeBool, 0, kTestEquality, "1", {"1"}, true},
      // Times compare as instants, whatever their precision or zone.
      {kTypeTime, 0, kTestGreaterOrEqual, "20260101000000Z", {"202601011230Z"}, true},
      {kTypeTime, 0, kTestGreaterOrEqual, "20260101000000Z", {"202512312359Z"}, false},
      {kTypeTime, 0, kTestLessOrEqual, "20260101000000Z", {"202512312359Z"}, true},
      {kTypeTime, 0, kTestEquality, "20260101010000+0100", {"202601010000Z"}, true},
      {kTypeTime, 0, kTestEquality, "202601010000Z", {"20260101000000.0Z"}, true},
      {kTypeTime, 0, kTestGreaterOrEqual, "garbage", {"202601010000Z"}, false},
      {kTypeTime, 0, kTestGreaterOrEqual, "20260101000000Z", {"21991231235959Z"}, true},
      // Bit strings: equality as text, orderings as binary numbers.
      {kTypeBitString, 0, kTestEquality, "'0101'B", {"'0101'B"}, true},
      {kTypeBitString, 0, kTestEquality, "'101'B", {"'0101'B"}, false},
      {kTypeBitString, 0, kTestGreaterOrEqual, "'101'B", {"'0110'B"}, true},
      {kTypeBitString, 0, kTestGreaterOrEqual, "'111'B", {"'0110'B"}, false},
      {kTypeBitString, 0, kTestLessOrEqual, "'11'B", {"'00011'B"}, true},
      {kTypeBitString, 0, kTestGreaterOrEqual, "'1'B", {"'10'B"}, true},  // longer is greater
      // Approximate.
      {kTypeString, 0, kTestApproximate, "Smith", {"Smyth"}, true},
      {kTypeString, 0, kTestApproximate, "John Smith", {"Jon", "Mr. Smyth 3rd"}, true},
      {kTypeString, 0, kTestApproximate, "Smith", {"Jones"}, false},
      {kTypeString, 0, kTestApproximate, "123", {"123"}, false},  // digits make no words
      // Binary never matches; unknown test types never match.
      {kTypeBinary, 0, kTestEquality, "abc", {"abc"}, false},
      {kTypeString, 0, 0x08, "abc", {"abc"}, false},
  };
  return cases;
}

TEST(MatchingRules, TableOfRules) {
  for (const Case& c : rule_cases()) {
    SchemaField field = make_field(c.type, c.flags);
    // The whole value list goes in at once, so this also covers fields with several values.
    EXPECT_EQ(match(field, c.values, make(c.test, c.assertion), kAdmin), c.expected)
        << "type " << int(c.type) << " test 0x" << std::hex << c.test << " assertion " << c.assertion;
  }
}

// Duplicate values are found through equality texts: two values share one
// exactly when equality matches them, for every equality case of the table
// and for values that only the preparation makes equal.
TEST(MatchingRules, EqualityTextsAgreeWithEqualityMatch) {
  // Only equality rows are copied, since equality texts say nothing about orderings or patterns.
  // The expected flag is not read below: the two functions are compared with each other.
  std::vector<Case> cases;
  for (const Case& c : rule_cases())
    if (c.test == kTestEquality) cases.push_back(c);
  // These rows add what the table lacks: runs of spaces that preparation folds away, two DNs that
  // differ, and an integer field without a number. In the last, both sides are the same text
  // "abc", so only a missing equality text can agree with the failed match.
  cases.push_back({kTypeString, 0, kTestEquality, "  Babs   Jensen ", {"babs jensen"}, true});
  cases.push_back({kTypeDn, 0, kTestEquality, "cn=a, dc=x", {"cn=b,dc=x"}, false});
  cases.push_back({kTypeInteger, 0, kTestEquality, "abc", {"abc"}, false});
  for (const Case& c : cases) {
    SchemaField field = make_field(c.type, c.flags);
    for (std::string_view value : c.values) {
      std::optional<std::string> a = equality_text(field, c.assertion);
      std::optional<std::string> b = equality_text(field, value);
      // A missing text on either side counts as unequal. Values are taken one at a time through
      // match_value, because a match on the list would not say which value was equal.
      EXPECT_EQ(a && b && *a == *b, match_value(field, value, make(kTestEquality, c.assertion)))
          << "type " << int(c.type) << " assertion '" << c.assertion << "' value '" << value << "'";
    }
  }
  // Coded fields are compared by hash checks only.
  EXPECT_FALSE(equality_text(make_field(kTypeString, kFlagCodedAny), "secret"));
}

TEST(MatchingRules, PreparedNumberIsUsedAndSixtyFourBit) {
  SchemaField time = make_field(kTypeTime);
  auto number = assertion_number(time, "20260101000000Z");
  ASSERT_TRUE(number);
  EXPECT_EQ(*number, 1767225600);
  // This text is no valid time, and an unreadable time assertion never matches, so a match below
  // proves that the prepared number was used.
  Assertion a = make(kTestGreaterOrEqual, "ignored once prepared");
  a.number = number;
  EXPECT_TRUE(match(time, {"202607010000Z"}, a, kAdmin));
  EXPECT_FALSE(assertion_number(make_field(kTypeString), "12"));
  // Leading spaces are skipped and reading stops at the first character that is no digit, giving
  // -42. Numbers beyond 64 bits stop at the nearest limit instead of wrapping round.
  EXPECT_EQ(assertion_number(make_field(kTypeInteger), " -42xyz"), -42);
  EXPECT_EQ(leading_number("99999999999999999999999"), INT64_MAX);
  EXPECT_EQ(leading_number("-99999999999999999999999"), INT64_MIN);
}

TEST(MatchingRules, TimeParsing) {
  // Minutes and seconds may be left out and count as zero, and a time without a zone is read as
  // UTC. Since -1 is a real result, one second before 1970, failure needs the empty optional and
  // not a special number.
  EXPECT_EQ(parse_time_value("197001010000Z"), 0);
  EXPECT_EQ(parse_time_value("1970010100Z"), 0);
  EXPECT_EQ(parse_time_value("19700101000001"), 1);
  EXPECT_EQ(parse_time_value("20240229120000Z"), 1709208000);
  EXPECT_EQ(parse_time_value("19691231235959Z"), -1);
  // Refused are text that is too short, impossible dates and hours, anything after the zone, an
  // offset of 25 hours, a single seconds digit with an empty fraction, and letters.
  for (const char* bad : {"", "2026", "20260230000000Z", "20261301000000Z", "20260101250000Z", "20260101000000ZZ",
                          "20260101000000+25", "2026010100000.Z", "abcdefghijklmn"})
    EXPECT_FALSE(parse_time_value(bad)) << bad;
}

TEST(MatchingRules, SubstringPartsTreatWildcardCharactersLiterally) {
  SchemaField field = make_field(kTypeString);
  Assertion a = make(kTestSubstring, "");
  // As a text pattern these characters would be wildcards and "AnxxBcyyz" would match. As parts
  // they are literal: the value must start with "a*", contain "b?" and end in "z", still ignoring
  // case.
  a.parts = SubstringParts{std::string("a*"), {"B?"}, std::string("z")};
  EXPECT_TRUE(match(field, {"A*xxb?yyZ"}, a, kAdmin));
  EXPECT_FALSE(match(field, {"AnxxBcyyz"}, a, kAdmin));
  // "ab" uses up two of the three characters in "abc", leaving only "c" for the final "bc". "abbc"
  // has just enough room for both.
  a.parts = SubstringParts{std::string("ab"), {}, std::string("bc")};
  EXPECT_FALSE(match(field, {"abc"}, a, kAdmin));  // initial and final may not overlap
  EXPECT_TRUE(match(field, {"abbc"}, a, kAdmin));
  // With neither end fixed, each middle part is searched for after the one before it. In
  // "..y..x.." nothing but dots follows the x, so y is not found.
  a.parts = SubstringParts{std::nullopt, {"x", "y"}, std::nullopt};
  EXPECT_TRUE(match(field, {"..x..y.."}, a, kAdmin));
  EXPECT_FALSE(match(field, {"..y..x.."}, a, kAdmin));  // order counts
}

TEST(MatchingRules, MetaphoneKeys) {
  // In these keys 0 is the "th" sound and X the "sh" or "ch" sound. Smith and Smyth share SM0, in
  // line with the approximate row that matches them. No key is longer than four characters:
  // Thompson gives 0MPS without its final n. Empty input gives an empty key, and the apostrophe in
  // O'Brien is passed over.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Smith", "SM0"},   {"Smyth", "SM0"},  {"Knight", "NT"}, {"Thompson", "0MPS"}, {"Xavier", "SFR"},
      {"Wright", "RT"},  {"Phillips", "FLPS"}, {"Schmidt", "SKMT"}, {"ciao", "X"},   {"Whale", "WL"},
      {"dumb", "TM"},     {"Gnome", "NM"},   {"Aero", "ER"},    {"", ""},               {"O'Brien", "OBRN"},
  };
  for (const auto& [word, key] : keys) EXPECT_EQ(metaphone(word), key) << word;
}

TEST(MatchingRules, HiddenAndCodedFieldsAreNoOracle) {
  // The level is a minimum for the caller: 9 is refused and 10, exactly the field's level, is let
  // in. A refusal looks the same as a value that does not match.
  SchemaField secret = make_field(kTypeString, with_hidden_level(0, 10));
  EXPECT_FALSE(match(secret, {"x"}, make(kTestEquality, "x"), MatchCaller::outside(9)));
  EXPECT_TRUE(match(secret, {"x"}, make(kTestEquality, "x"), MatchCaller::outside(10)));

  SchemaField password = make_field(kTypeString, kFlagCodedSsha);
  const std::string stored = foundation::encode_password(foundation::PasswordScheme::kSsha, "s3cret");
  ASSERT_FALSE(stored.empty());
  // Not for outside callers, not even the right password or the stored hash.
  EXPECT_FALSE(match(password, {stored}, make(kTestEquality, "s3cret"), kAdmin));
  EXPECT_FALSE(match(password, {stored}, make(kTestEquality, stored), kAdmin));
  // Compared as text, this pattern would fit a stored value and so reveal its scheme; the coded
  // field has to refuse before any comparison.
  EXPECT_FALSE(match(password, {stored}, make(kTestSubstring, "{ssha}*"), kAdmin));
  // The store's own checks hash the assertion with the stored salt.
  EXPECT_TRUE(match(password, {stored}, make(kTestEquality, "s3cret"), MatchCaller::store()));
  EXPECT_FALSE(match(password, {stored}, make(kTestEquality, "wrong"), MatchCaller::store()));
  // The stored hash must not work as the password, or whoever had read it could log in with it.
  EXPECT_FALSE(match(password, {stored}, make(kTestEquality, stored), MatchCaller::store()));
  // As plain text this would match, since the opening brace of the stored value sorts after "a".
  // Coded fields therefore answer equality only.
  EXPECT_FALSE(match(password, {stored}, make(kTestGreaterOrEqual, "a"), MatchCaller::store()));
  // Each coded flag is paired with the scheme that produced the stored value. The encoded string
  // is a temporary seen through a view, which is valid here only because the call ends within the
  // same expression.
  for (auto [flag, scheme] : {std::pair{kFlagCodedSha, foundation::PasswordScheme::kSha},
                              std::pair{kFlagCodedMd5, foundation::PasswordScheme::kMd5}}) {
    SchemaField f = make_field(kTypeString, flag);
    EXPECT_TRUE(match(f, {foundation::encode_password(scheme, "pw")}, make(kTestEquality, "pw"), MatchCaller::store()));
  }
}

}  // namespace
}  // namespace kestrune::schema
