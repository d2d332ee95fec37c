// String preparation (RFC 4518) and the matching built on it: Unicode case
// folding and compatibility forms, insignificant space, telephone numbers,
// and octets that are no UTF-8 still matched as before.
#include "schema/string_prep.h"

#include <gtest/gtest.h>

#include "schema/attribute_rules.h"
#include "schema/matching_rules.h"

namespace kestrune::schema {
namespace {

// Each row gives an input, the matching kind, the part of the value it stands for, and the
// expected result. Where a hex escape is followed by digits, the literal is split in two, since
// "\x90" directly before "0101" would be read as one longer escape.
TEST(StringPrep, Table) {
  struct Case {
    const char* in;
    PrepKind kind;
    // Decides which outer space survives. An initial part loses leading space but keeps one at its
    // end, a final part does the opposite, and a middle part keeps both, because text may continue
    // there.
    PrepPart part;
    const char* out;
  };
  const Case cases[] = {
      {"  Alice   Anders ", PrepKind::kCaseIgnore, PrepPart::kWhole, "alice anders"},
      {"JOSÉ MÜLLER", PrepKind::kCaseIgnore, PrepPart::kWhole, "josé müller"},
      {"Straße", PrepKind::kCaseIgnore, PrepPart::kWhole, "strasse"},      // full case folding
      {"\xef\xac\x81le", PrepKind::kCaseIgnore, PrepPart::kWhole, "file"},   // NFKC: the fi ligature
      {"e\xcc\x81", PrepKind::kCaseExact, PrepPart::kWhole, "\xc3\xa9"},    // NFKC composes
      {"a\xc2\xa0\tb", PrepKind::kCaseIgnore, PrepPart::kWhole, "a b"},     // no-break space, tab
      {"Ab  C", PrepKind::kCaseExact, PrepPart::kWhole, "Ab C"},
      {"+1 555-0101", PrepKind::kTelephone, PrepPart::kWhole, "+15550101"},
      {"+1 555\xe2\x80\x90" "0101", PrepKind::kTelephone, PrepPart::kWhole, "+15550101"},  // U+2010
      {" 12 34 ", PrepKind::kNumeric, PrepPart::kWhole, "1234"},
      {" ab ", PrepKind::kCaseIgnore, PrepPart::kInitial, "ab "},
      {" ab ", PrepKind::kCaseIgnore, PrepPart::kAny, " ab "},
      {" ab ", PrepKind::kCaseIgnore, PrepPart::kFinal, " ab"},
      {"AB\xff\xfe", PrepKind::kCaseIgnore, PrepPart::kWhole, "ab\xff\xfe"},  // no UTF-8: ASCII folding
      {"", PrepKind::kCaseIgnore, PrepPart::kWhole, ""},
  };
  for (const Case& c : cases) {
    const std::string got = string_prep(c.in, c.kind, c.part);
    EXPECT_EQ(got, c.out) << c.in;
    // Preparing a prepared value must change nothing. Otherwise a value prepared once and one
    // prepared twice could fail to match.
    EXPECT_EQ(string_prep(got, c.kind, c.part), got) << "not idempotent: " << c.in;
  }
}

// Builds fields by hand, without loading a schema, and passes raw text on both sides, so the
// preparation has to happen inside match().
TEST(StringPrep, FiltersMatchPreparedValues) {
  SchemaField cn;
  cn.name = "cn";
  cn.type = kTypeString;
  // Differs from cn only in the match-case flag, so any difference in the results comes from that
  // flag.
  SchemaField exact = cn;
  exact.flags = kFlagMatchCase;
  // Differs from cn only in its name, which is therefore what selects the telephone rule.
  SchemaField phone = cn;
  phone.name = "telephoneNumber";
  // The assertion text comes first and the stored value second; each call tests against a single
  // value.
  auto test = [](const SchemaField& field, uint32_t type, std::string text, std::string_view value) {
    Assertion a;
    a.test = type;
    a.text = std::move(text);
    return match(field, {value}, a, MatchCaller::outside(0));
  };
  EXPECT_TRUE(test(cn, kTestEquality, "JOSÉ MÜLLER", "José Müller"));
  EXPECT_TRUE(test(cn, kTestEquality, " Alice  Anders ", "Alice Anders"));
  // Runs of space shrink to one but do not vanish, so a missing space is still a mismatch.
  EXPECT_FALSE(test(cn, kTestEquality, "AliceAnders", "Alice Anders"));
  // Both sides fold to the same text, and equality satisfies greater-or-equal.
  EXPECT_TRUE(test(cn, kTestGreaterOrEqual, "ÉCOLE", "école"));
  // Matching case does not switch off space handling: the two spaces still count as one.
  EXPECT_TRUE(test(exact, kTestEquality, "Ab  c", "Ab c"));
  EXPECT_FALSE(test(exact, kTestEquality, "ab c", "Ab c"));
  EXPECT_TRUE(test(phone, kTestEquality, "+15550101", "+1 555 0101"));
  EXPECT_TRUE(test(phone, kTestEquality, "+1-555-0101", "+1 555 0101"));
  EXPECT_FALSE(test(cn, kTestEquality, "+15550101", "+1 555 0101"));
  Assertion sub;
  sub.test = kTestSubstring;
  // The value is prepared to "zoë ångström". The initial part becomes "zoë " with its space kept,
  // and the final part becomes "ström", so both ends fit.
  sub.parts = SubstringParts{std::string("ZOË "), {}, std::string("STRÖM")};
  EXPECT_TRUE(match(cn, {"zoë  ångström"}, sub, MatchCaller::outside(0)));
  // The initial part still fits here, so the mismatch comes from the final part alone.
  sub.parts = SubstringParts{std::string("zoë"), {}, std::string("x")};
  EXPECT_FALSE(match(cn, {"zoë  ångström"}, sub, MatchCaller::outside(0)));
  // The published rules must agree with the matching above: the telephone rule follows from the
  // name, the case-exact rule from the flag.
  EXPECT_EQ(attribute_rules(phone).equality, "2.5.13.20");
  EXPECT_EQ(attribute_rules(exact).equality, "2.5.13.5");
}

}  // namespace
}  // namespace kestrune::schema
