// Filter decoding: every filter form off the wire becomes the store's tree
// with the log text, RFC 4526 absolutes evaluate as absolutes, and
// malformed filters are refused rather than guessed at.
#include <gtest/gtest.h>

#include "ldap/service/search_filter.h"
#include "search_test_support.h"
#include "store/bin_record.h"

namespace kestrune::ldap {
namespace {

using namespace search_testing;
using store::FilterNode;

// A compact picture of a tree: op[attr=value#rule](children).
std::string shape(const FilterNode* node) {
  // A missing child prints as "-", so an AND of one test shows as 1(16[cn=a],-) and a NOT shows
  // its unused second side.
  if (node == nullptr) return "-";
  std::string out = std::to_string(node->operation);
  if (node->attribute) out += "[" + *node->attribute + "=" + node->value + "]";
  if (node->operation == store::kFilterExtensibleRule) out += "[=" + node->value + "]";
  // Rule 0 means no rule was named and prints nothing; an unknown rule is kept as -1 and prints
  // "#-1".
  if (node->matching_rule) out += "#" + std::to_string(node->matching_rule);
  if (node->dn_attributes) out += ":dn";
  if (node->is_logical()) out += "(" + shape(node->first.get()) + "," + shape(node->second.get()) + ")";
  return out;
}

FilterDecodeResult decode(const std::string& filter) {
  static std::vector<std::unique_ptr<BerList>> keep;  // the element lives in its list
  keep.push_back(decode_wrapped(filter));
  // EXPECT is used because gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(keep.back() && !keep.back()->failed() && keep.back()->count() == 1);
  return ldap_decode_filter(keep.back()->elements[0]);
}

TEST(FilterDecode, EveryFormGivesItsTreeAndText) {
  struct Case {
    const char* name;
    std::string filter;
    std::string text;
    std::string tree;
  };
  // The tree is binary while the wire's AND and OR take any number of children, so three children
  // a, b, c become 2(2(a,b),c). The text form stays flat, and extensible tests all print as "*",
  // so for those only the tree column tells the rows apart.
  const std::vector<Case> cases = {
      {"and", f_and({f_eq("cn", "a"), f_eq("sn", "b")}), "(cn=a&sn=b)", "1(16[cn=a],16[sn=b])"},
      {"or of three leans left", f_or({f_eq("cn", "a"), f_eq("cn", "b"), f_eq("cn", "c")}), "(cn=a|cn=b|cn=c)",
       "2(2(16[cn=a],16[cn=b]),16[cn=c])"},
      {"and of one", f_and({f_eq("cn", "a")}), "(cn=a)", "1(16[cn=a],-)"},
      {"not present", f_not(f_present("cn")), "!cn", "4(256[cn=],-)"},
      {"not of and", f_not(f_and({f_present("cn"), f_ge("uidNumber", "5")})), "!(cn&uidNumber>=5)",
       "4(1(256[cn=],32[uidNumber=5]),-)"},
      {"substring all parts", f_sub("cn", "a", {"b"}, "c"), "cn=a*b*c", "2064[cn=a*b*c]"},
      {"substring initial", f_sub("cn", "a", {}, std::nullopt), "cn=a*", "2064[cn=a*]"},
      {"substring any", f_sub("cn", std::nullopt, {"a"}, std::nullopt), "cn=*a*", "2064[cn=*a*]"},
      {"substring final", f_sub("cn", std::nullopt, {}, "a"), "cn=*a", "2064[cn=*a]"},
      {"substring two any", f_sub("cn", std::nullopt, {"a", "b"}, "c"), "cn=*a*b*c", "2064[cn=*a*b*c]"},
      {"substring without parts is presence", f_sub("cn", std::nullopt, {}, std::nullopt), "cn", "256[cn=]"},
      {"greater or equal", f_ge("uidNumber", "100"), "uidNumber>=100", "32[uidNumber=100]"},
      {"less or equal", f_le("uidNumber", "100"), "uidNumber<=100", "64[uidNumber=100]"},
      {"approximate", f_approx("sn", "smyth"), "sn~=smyth", "128[sn=smyth]"},
      {"extensible with rule and type", f_ext("2.5.13.2", "cn", "x"), "*", "1024[cn=x]#3"},
      {"extensible rule alone", f_ext("2.5.13.30", std::nullopt, "x"), "*", "512[=x]#21"},
      {"extensible without rule is equality", f_ext(std::nullopt, "cn", "x"), "*", "16[cn=x]"},
      {"extensible dnAttributes travels", f_ext(std::nullopt, "ou", "x", true), "*", "16[ou=x]:dn"},
      {"extensible rule and dnAttributes", f_ext("caseExactMatch", "ou", "x", true), "*", "1024[ou=x]#22:dn"},
      {"extensible unknown rule", f_ext("1.2.3.4", "cn", "x"), "*", "1024[cn=x]#-1"},
      {"empty value kept", f_eq("description", ""), "description=", "16[description=]"},
  };
  for (const Case& c : cases) {
    FilterDecodeResult result = decode(c.filter);
    // Stops here on a refused filter, since shape() would show a null root only as "-" and lose
    // the error text.
    ASSERT_TRUE(result.root) << c.name << ": " << result.error;
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(shape(result.root.get()), c.tree) << c.name;
  }
}

// RFC 4526: (&) is absolute true and (|) absolute false, also under NOT.
TEST(FilterDecode, EmptyAndOrAreAbsolutes) {
  // The schema is empty and the record has a DN but no attributes, so each result comes from the
  // AND, OR and NOT nodes alone.
  schema::Schema schema;
  store::ParsedRecord record;
  record.dn = "cn=x";
  store::FilterScope scope{"", 0};
  struct Case {
    std::string filter;
    bool matches;
  };
  const std::vector<Case> cases = {
      {f_and({}), true},
      {f_or({}), false},
      {f_not(f_and({})), false},
      {f_not(f_or({})), true},
      {f_and({f_and({}), f_not(f_or({}))}), true},
      {f_or({f_or({}), f_and({})}), true},
  };
  for (const Case& c : cases) {
    FilterDecodeResult result = decode(c.filter);
    ASSERT_TRUE(result.root) << result.error;
    // Matching runs on the rearranged tree, so the absolutes have to survive that step as well as
    // decoding. For the fifth row, TRUE and NOT FALSE must still give TRUE.
    store::search_rearrange(*result.root, schema);
    EXPECT_EQ(store::filter_matches(*result.root, record, schema, scope), c.matches) << result.text;
  }
}

TEST(FilterDecode, MalformedFiltersAreRefused) {
  // Each element can be read as BER inside its wrapper, as decode() expects, so the refusal has to
  // come from the filter decoder. Several rows differ from a valid filter only in the constructed
  // bit: presence is primitive 0x87, so 0xA7 is refused, and AND is constructed 0xA0, so 0x80 is
  // refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"universal element", octets("cn")},
      {"constructed present", tlv(0xA7, octets("cn"))},
      {"primitive and", tlv(0x80, "x")},
      {"empty present", tlv(0x87, "")},
      {"not with two children", tlv(0xA2, f_present("a") + f_present("b"))},
      {"not with none", tlv(0xA2, "")},
      {"equality without value", tlv(0xA3, octets("cn"))},
      {"equality with empty type", f_eq("", "x")},
      {"unknown choice", tlv(0xAA, octets("cn") + octets("x"))},
      {"substring initial after any", tlv(0xA4, octets("cn") + tlv(0x30, tlv(0x81, "a") + tlv(0x80, "b")))},
      {"substring two finals", tlv(0xA4, octets("cn") + tlv(0x30, tlv(0x82, "a") + tlv(0x82, "b")))},
      {"substring unknown part", tlv(0xA4, octets("cn") + tlv(0x30, tlv(0x83, "a")))},
      {"extensible without value", tlv(0xA9, tlv(0x82, "cn"))},
      {"extensible without rule and type", tlv(0xA9, tlv(0x83, "x"))},
      {"bad child deep inside", f_and({f_present("cn"), f_or({f_eq("sn", "a"), tlv(0xA3, "")})})},
  };
  for (const auto& [name, filter] : cases) {
    FilterDecodeResult result = decode(filter);
    // A refusal gives no tree at all, even when only a nested child is bad: in the last row the
    // valid cn and sn tests are dropped with it.
    EXPECT_FALSE(result.root) << name;
    EXPECT_FALSE(result.error.empty()) << name;
  }
}

// A "*" inside a substring part is the client's character: the parts
// travel beside the wildcard text, and only they are matched.
TEST(FilterDecode, SubstringPartsKeepLiteralStars) {
  FilterDecodeResult result = decode(f_sub("cn", "a*", {"?"}, "*z"));
  ASSERT_TRUE(result.root) << result.error;
  ASSERT_TRUE(result.root->parts);
  const schema::SubstringParts& parts = *result.root->parts;
  EXPECT_EQ(parts.initial, std::optional<std::string>("a*"));
  EXPECT_EQ(parts.any, std::vector<std::string>{"?"});
  EXPECT_EQ(parts.final_part, std::optional<std::string>("*z"));
  // The text joins "a*", "?" and "*z" with a star between parts, giving a**?**z. Splitting that
  // again at its stars couldn't recover the parts, which is why matching must not use it.
  EXPECT_EQ(result.text, "cn=a**?**z");
}

// An unknown rule is Undefined (RFC 4511 4.5.1.7): neither it nor its NOT
// matches, where a FALSE test's NOT would.
TEST(FilterDecode, UnknownRuleIsUndefined) {
  // This callback calls no test Undefined, so the unknown rule has to be recognised by
  // ldap_filter_without_undefined itself.
  auto never = [](const store::FilterNode&, const void*) { return false; };
  // The third filter names a rule the decoder knows (#21 in the table above) but no attribute; its
  // NOT must not match either.
  for (const std::string& filter : {f_ext("1.2.3.4", "cn", "x"), f_not(f_ext("1.2.3.4", "cn", "x")),
                                    f_not(f_ext("2.5.13.30", std::nullopt, "x"))}) {
    FilterDecodeResult result = decode(filter);
    ASSERT_TRUE(result.root) << result.error;
    // The call takes ownership and may return a different root, so only the returned pointer is
    // used from here on.
    auto root = ldap_filter_without_undefined(std::move(result.root), never, nullptr);
    schema::Schema schema;
    store::search_rearrange(*root, schema);
    store::ParsedRecord record;
    record.dn = "cn=x";
    EXPECT_FALSE(store::filter_matches(*root, record, schema, store::FilterScope{"", 0}));
  }
}

TEST(FilterDecode, TextFormIsCutAt1023) {
  std::vector<std::string> parts;
  // Each test takes 19 to 21 characters, so with separators and parentheses the uncut text would
  // be about 4,290 characters, far beyond the limit.
  for (int i = 0; i < 200; ++i) parts.push_back(f_eq("description", "value-" + std::to_string(i)));
  FilterDecodeResult result = decode(f_or(parts));
  ASSERT_TRUE(result.root);
  EXPECT_EQ(result.text.size(), kFilterTextMax);
  // The tree itself is whole: the last test is reached through the chain.
  EXPECT_EQ(result.root->second->value, "value-199");
}

TEST(FilterDecode, MatchingRuleTable) {
  EXPECT_EQ(ldap_matching_rule_index("2.5.13.0"), 1);
  EXPECT_EQ(ldap_matching_rule_index("1.3.6.1.4.1.1466.109.114.2"), 14);
  EXPECT_EQ(ldap_matching_rule_index("caseIgnoreMatch"), 3);
  EXPECT_EQ(ldap_matching_rule_index("CASEIGNOREIA5MATCH"), 14);
  EXPECT_EQ(ldap_matching_rule_index("caseExactMatch"), 22);  // appended to the first table
  EXPECT_EQ(ldap_matching_rule_index("2.5.13.17"), 26);
  EXPECT_EQ(ldap_matching_rule_index("1.2.3.4"), 0);
  EXPECT_EQ(ldap_matching_rule_index("none"), 0);
  EXPECT_EQ(ldap_matching_rule_index(""), 0);
}

}  // namespace
}  // namespace kestrune::ldap

namespace kestrune::ldap {
namespace {

using search_testing::f_and;
using search_testing::f_eq;
using search_testing::f_not;
using search_testing::f_or;
using search_testing::f_present;

// Tests on attribute "u*" cannot be decided; "a" and "b" are TRUE or FALSE
// by assignment.
bool undefined_test(const store::FilterNode& test, const void*) {
  // Presence is left out because it can be decided even for "u*": it is simply FALSE. front() is
  // reached only when an attribute is set, and the decoder refuses an empty type.
  return test.attribute && (test.operation & store::kFilterPresent) == 0 && test.attribute->front() == 'u';
}

// RFC 4511 three-valued evaluation: 1 TRUE, 0 FALSE, -1 Undefined.
int three_valued(const store::FilterNode* node, bool a, bool b) {
  // -2 has to differ from Undefined, because an absent child takes no part in the result while an
  // Undefined one can change it.
  if (node == nullptr) return -2;  // no child
  if (node->operation & store::kFilterNot) {
    int v = three_valued(node->first.get(), a, b);
    // NOT swaps 1 and 0 but leaves Undefined as it is, so NOT NOT of an Undefined test is still
    // Undefined.
    return v < 0 ? -1 : 1 - v;
  }
  if (node->operation & (store::kFilterAnd | store::kFilterOr)) {
    const bool is_and = node->operation & store::kFilterAnd;
    int x = three_valued(node->first.get(), a, b);
    int y = three_valued(node->second.get(), a, b);
    // No children at all is the absolute case: AND gives TRUE, OR gives FALSE. With one child, the
    // node takes that child's value.
    if (x == -2 && y == -2) return is_and ? 1 : 0;
    if (x == -2) return y;
    if (y == -2) return x;
    // One FALSE decides an AND even beside an Undefined: (0,-1) gives 0, but (1,-1) gives -1. OR
    // mirrors this with TRUE, so (1,-1) gives 1 and (0,-1) gives -1.
    if (is_and) return (x == 0 || y == 0) ? 0 : (x == 1 && y == 1 ? 1 : -1);
    return (x == 1 || y == 1) ? 1 : (x == 0 && y == 0 ? 0 : -1);
  }
  if (undefined_test(*node, nullptr)) return -1;
  if (node->operation & store::kFilterPresent) return 0;  // presence of u*: FALSE
  // Any attribute that gets this far and isn't "a" takes b's value, so filters here should use
  // only a, b and names starting with u.
  return *node->attribute == "a" ? a : b;
}

// The store's two-valued evaluation of the rewritten tree.
bool two_valued(const store::FilterNode* node, bool a, bool b) {
  if (node->operation & store::kFilterNot) return node->first && !two_valued(node->first.get(), a, b);
  if (node->operation & store::kFilterAnd) {
    // An AND without a first child is FALSE here, whereas three_valued() makes a childless AND
    // TRUE. Absolute true therefore has to arrive in another form, such as NOT over an empty OR,
    // which gives TRUE in both. A bare AND would make the NOT of an empty AND come out TRUE
    // instead of FALSE.
    if (!node->first || !two_valued(node->first.get(), a, b)) return false;
    return !node->second || two_valued(node->second.get(), a, b);
  }
  if (node->operation & store::kFilterOr) {
    if (node->first && two_valued(node->first.get(), a, b)) return true;
    return node->second && two_valued(node->second.get(), a, b);
  }
  // Undefined tests have no value in two-valued logic, so one left in the tree is reported here
  // rather than quietly read as b.
  EXPECT_FALSE(undefined_test(*node, nullptr)) << "an Undefined test survived";
  if (node->operation & store::kFilterPresent) return false;
  return *node->attribute == "a" ? a : b;
}

TEST(FilterUndefined, OnlyTrueFiltersReturnEntries) {
  // Putting FALSE in for each Undefined test isn't enough under NOT. For NOT(a AND u) with a=1
  // that would give NOT(1 AND 0) = TRUE, while the right answer is Undefined and no entry; with
  // a=0 the AND is FALSE whatever u is, so the entry must be returned. In the last filter the
  // second branch is never TRUE, so it matches only for a=1, b=0.
  const std::vector<std::string> filters = {
      f_not(f_eq("u", "x")),
      f_eq("u", "x"),
      f_not(f_not(f_eq("u", "x"))),
      f_and({f_eq("a", "1"), f_not(f_eq("u", "x"))}),
      f_or({f_eq("a", "1"), f_not(f_eq("u", "x"))}),
      f_not(f_and({f_eq("a", "1"), f_eq("u", "x")})),
      f_not(f_or({f_eq("a", "1"), f_eq("u", "x")})),
      f_not(f_or({f_eq("a", "1"), f_eq("b", "1"), f_eq("u", "x")})),
      f_and({f_not(f_present("u")), f_eq("b", "1")}),
      f_not(f_and({})),
      f_not(f_and({f_not(f_eq("u", "x")), f_or({})})),
      f_or({f_and({f_eq("a", "1"), f_not(f_eq("b", "1"))}), f_not(f_or({f_eq("u", "y"), f_not(f_eq("a", "1"))}))}),
  };
  for (const std::string& wire : filters) {
    FilterDecodeResult decoded = decode(wire);
    ASSERT_TRUE(decoded.root) << decoded.error;
    // The two low bits give all four combinations of a and b; 2, for example, is a=0, b=1.
    for (int assignment = 0; assignment < 4; ++assignment) {
      const bool a = assignment & 1;
      const bool b = assignment & 2;
      // Undefined counts as no match, just as FALSE does, because a search returns an entry only
      // when its filter is TRUE.
      const bool expected = three_valued(decoded.root.get(), a, b) == 1;
      // The rewrite consumes its tree, so each assignment decodes the filter afresh and leaves the
      // first tree intact for three_valued().
      FilterDecodeResult again = decode(wire);
      auto rewritten = ldap_filter_without_undefined(std::move(again.root), undefined_test, nullptr);
      ASSERT_TRUE(rewritten);
      EXPECT_EQ(two_valued(rewritten.get(), a, b), expected) << decoded.text << " a=" << a << " b=" << b;
    }
  }
  // Nothing Undefined: the very same tree comes back.
  FilterDecodeResult plain = decode(f_not(f_eq("a", "1")));
  // The address is saved before the move empties plain.root, so the comparison shows that the same
  // node came back, not an equal copy.
  store::FilterNode* before = plain.root.get();
  EXPECT_EQ(ldap_filter_without_undefined(std::move(plain.root), undefined_test, nullptr).get(), before);
}

}  // namespace
}  // namespace kestrune::ldap
