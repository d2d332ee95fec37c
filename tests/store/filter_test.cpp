// Filter preparation: tests resolve to schema fields (maps too) and AND/OR
// children are ordered so the cheap or likely test runs first; evaluation
// never answers for fields hidden above the caller's level.
#include <gtest/gtest.h>

#include <algorithm>

#include "bank_test_support.h"
#include "store/dn.h"

namespace kestrune::store {
namespace {

using testing::BankFixture;

// Writes the tree in prefix form, one pair of children per AND or OR, so an AND of sn=x and a
// presence test of cn reads "&(sn=x,cn)". The order in the string is the order of first and
// second, which is what the rearranging test checks. A leaf must carry an attribute, because it is
// dereferenced here; a rule-alone node has none and cannot be printed. Equality and substring
// leaves look the same apart from their value.
std::string shape(const FilterNode& node) {
  if (node.operation & (kFilterAnd | kFilterOr)) {
    return std::string(node.operation & kFilterAnd ? "&" : "|") + "(" + shape(*node.first) + "," +
           shape(*node.second) + ")";
  }
  if (node.operation & kFilterNot) return "!" + shape(*node.first);
  return *node.attribute + (node.operation & kFilterPresent ? "" : "=" + node.value);
}

class FilterTest : public BankFixture {};

// An AND should fail early, so the equality test moves ahead of presence and substring. An OR
// should succeed early, so presence moves ahead of equality and a negation goes last.
TEST_F(FilterTest, RearrangeOrdersChildrenAndResolvesFields) {
  open();
  // The case owns its filter because search_rearrange changes the tree in place, and shape then
  // reads that same tree.
  struct Case {
    std::unique_ptr<FilterNode> filter;
    const char* after;
  };
  std::vector<Case> cases;
  cases.push_back({filter_join(kFilterAnd, filter_test(kFilterPresent, "cn"), filter_test(kFilterEquality, "sn", "x")),
                   "&(sn=x,cn)"});
  cases.push_back({filter_join(kFilterAnd, filter_test(kFilterSubstring, "cn", "a*"),
                               filter_test(kFilterEquality, "sn", "x")),
                   "&(sn=x,cn=a*)"});
  cases.push_back({filter_join(kFilterOr, filter_test(kFilterEquality, "sn", "x"), filter_test(kFilterPresent, "cn")),
                   "|(cn,sn=x)"});
  cases.push_back({filter_join(kFilterOr, filter_not(filter_test(kFilterPresent, "cn")),
                               filter_test(kFilterEquality, "sn", "x")),
                   "|(sn=x,!cn)"});
  // This AND already has its equality first, so it must come back unchanged; a plain swap of the
  // children would fail here.
  cases.push_back({filter_join(kFilterAnd, filter_test(kFilterEquality, "sn", "x"), filter_test(kFilterPresent, "cn")),
                   "&(sn=x,cn)"});
  for (Case& c : cases) {
    search_rearrange(*c.filter, bank_->schema());
    EXPECT_EQ(shape(*c.filter), c.after);
  }
  // A bare leaf has no children to order, so only the field resolution shows: "commonName" has to
  // lead to the same field as cn.
  auto mapped = filter_test(kFilterEquality, "commonName", "x");
  search_rearrange(*mapped, bank_->schema());
  ASSERT_NE(mapped->field, nullptr);
  EXPECT_TRUE(foundation::equals_ignore_case(mapped->field->name, "cn"));
  // A name the schema cannot resolve leaves the field null and raises no error, so code that
  // evaluates the filter has to allow for a null field.
  auto unknown = filter_test(kFilterEquality, "nosuchattr", "x");
  search_rearrange(*unknown, bank_->schema());
  EXPECT_EQ(unknown->field, nullptr);
}

// The hidden level is a threshold. With sn hidden at 5, a caller at 0 finds nothing, while callers
// at 5 and 20 both find the one entry.
TEST_F(FilterTest, HiddenFieldsMatchNothingForLowerLevels) {
  open();
  ASSERT_TRUE(add_person("cn=ann,dc=example,dc=com", "ann", "doe").ok());
  // The pointer leads into the schema the open bank uses, so changing its flags takes effect for
  // the searches and compares below without reopening.
  schema::SchemaField* sn = bank_->schema().field_by_name("sn");
  ASSERT_NE(sn, nullptr);
  sn->flags = schema::with_hidden_level(sn->flags, 5);
  struct Case {
    int level;
    int operation;
    std::size_t hits;
  };
  // Presence is covered as well as equality: a hit on (sn=*) would tell a low caller that the
  // hidden field exists, even without its value.
  const Case cases[] = {{0, kFilterEquality, 0}, {0, kFilterPresent, 0}, {5, kFilterEquality, 1},
                        {5, kFilterPresent, 1},  {20, kFilterEquality, 1}};
  for (const Case& c : cases) {
    SearchOptions options;
    options.hidden_level = c.level;
    auto filter = filter_test(c.operation, "sn", "doe");
    EXPECT_EQ(bank_->search(nullptr, "dc=example,dc=com", options, *filter).dns.size(), c.hits) << c.level;
  }
  // The last argument is the caller's level. A hidden field answers compareFalse, the same code a
  // wrong value gets, so the result does not reveal that the attribute is there.
  EXPECT_EQ(bank_->compare(nullptr, "cn=ann,dc=example,dc=com", "sn", "doe", 0).code, kResultCompareFalse);
  EXPECT_EQ(bank_->compare(nullptr, "cn=ann,dc=example,dc=com", "sn", "doe", 5).code, kResultCompareTrue);
}

// A small directory for the matching cases: a unit below a unit, an
// inetOrgPerson (also a posixAccount) in it, a plain person and a group
// whose member names the inetOrgPerson.
class FilterMatchTest : public BankFixture {
 protected:
  // Serves both as the DN of the entry and as the member value of team1, so the DN matching tests
  // compare against exactly this spelling.
  static constexpr const char* kAda = "uid=ada,ou=contractors,ou=people,dc=example,dc=com";

  // Parents are added before the entries below them. A failed ASSERT here is fatal, so a test body
  // does not run on a half-built tree.
  void SetUp() override {
    BankFixture::SetUp();
    open();
    ASSERT_TRUE(add_unit("ou=people,dc=example,dc=com", "people").ok());
    ASSERT_TRUE(add_unit("ou=contractors,ou=people,dc=example,dc=com", "contractors").ok());
    ASSERT_TRUE(bank_
                    ->add(nullptr, kAda,
                          entry_of({{"objectClass", "inetOrgPerson"},
                                    {"objectClass", "posixAccount"},
                                    {"cn", "ada"},
                                    {"sn", "Abbott"},
                                    {"uid", "ada"},
                                    {"uidNumber", "1001"},
                                    {"gidNumber", "100"},
                                    {"homeDirectory", "/home/ada"},
                                    {"telephoneNumber", "+1 555 0104"},
                                    {"description", "a*b?c"}}),
                          std::nullopt, "")
                    .ok());
    // Read as a wildcard pattern, ada's description a*b?c would also fit aXbYc. Bob therefore
    // shows up as an extra hit whenever a star or question mark is not taken literally.
    ASSERT_TRUE(bank_
                    ->add(nullptr, "cn=bob,ou=people,dc=example,dc=com",
                          entry_of({{"objectClass", "person"}, {"cn", "bob"}, {"sn", "Bauer"},
                                    {"description", "aXbYc"}}),
                          std::nullopt, "")
                    .ok());
    ASSERT_TRUE(bank_
                    ->add(nullptr, "cn=team1,ou=people,dc=example,dc=com",
                          entry_of({{"objectClass", "groupOfNames"}, {"cn", "team1"}, {"member", kAda}}),
                          std::nullopt, "")
                    .ok());
  }

  // The first RDN values of the entries the filter finds, sorted, "|"-joined.
  std::string found(std::unique_ptr<FilterNode> filter) {
    // Sorting frees the expected strings from the order of the search: hits bob and ada give
    // "ada|bob", and no hits give "". The search consumes the filter, so a caller needs a new one
    // for each call.
    std::vector<std::string> names;
    for (const std::string& dn : search("dc=example,dc=com", kScopeSubtree, std::move(filter))) {
      // A DN whose first RDN cannot be split is listed whole, which keeps an unexpected hit
      // visible in the result.
      auto rdn = rdn_parts(dn_first_rdn(dn));
      names.push_back(rdn ? rdn->value : dn);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : "|") + name;
    return out;
  }
};

// Turns an OID into its position in kKnownMatchingRules, the number a filter node stores. An OID
// that is not in the table records a failure without ending the test and yields 0.
int rule(std::string_view oid) {
  int index = 0;
  for (const char* known : kKnownMatchingRules) {
    // Position 0 is skipped because a node uses 0 to mean that no rule was given.
    if (index > 0 && oid == known) return index;
    ++index;
  }
  ADD_FAILURE() << "rule " << oid << " not in the table";
  return 0;
}

// (attribute:rule:=value), with "" for no attribute; dn adds dnAttributes.
std::unique_ptr<FilterNode> extensible(std::string attribute, int matching_rule, std::string value,
                                       bool dn = false) {
  // Builds one of three kinds of node. Without an attribute it is a rule-alone node, with an
  // attribute and a rule it is a rule on that attribute, and with an attribute and rule 0 it is an
  // ordinary equality.
  std::unique_ptr<FilterNode> node;
  if (attribute.empty()) {
    // Built by hand so that the attribute stays unset, which is how a rule-alone node differs from
    // one with an attribute.
    node = std::make_unique<FilterNode>();
    node->operation = kFilterExtensibleRule;
    node->value = std::move(value);
  } else {
    node = filter_test(matching_rule ? kFilterExtensibleRuleAttribute : kFilterEquality, std::move(attribute),
                       std::move(value));
  }
  // Set for all three kinds, so even a plain equality can carry the dnAttributes flag, as the
  // (ou:dn:=contractors) case needs.
  node->matching_rule = matching_rule;
  node->dn_attributes = dn;
  return node;
}

// distinguishedNameMatch: DN-valued attributes compare as DNs, so blanks
// after commas and letter case do not matter; the equality index agrees.
TEST_F(FilterMatchTest, DnValuesCompareAsDns) {
  // The fourth value is a well-formed DN that differs only in its uid, and the last is no DN at
  // all. Both must simply find nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uid=ada,ou=contractors,ou=people,dc=example,dc=com", "team1"},
      {"uid=ada, ou=contractors, ou=people, dc=example, dc=com", "team1"},
      {"UID=Ada,OU=Contractors,ou=people,DC=example,dc=com", "team1"},
      {"uid=bob,ou=contractors,ou=people,dc=example,dc=com", ""},
      {"not a dn", ""},
  };
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the index
    for (const auto& [value, hits] : cases) {
      EXPECT_EQ(found(filter_test(kFilterEquality, "member", value)), hits) << value;
    }
  }
  // Compare uses the same equality rule (an application's group check).
  const std::string team = "cn=team1,ou=people,dc=example,dc=com";
  // The table's search result doubles as the compare result: an empty string stands for
  // compareFalse. "not a dn" therefore also answers false and not an error.
  for (const auto& [value, hits] : cases) {
    EXPECT_EQ(bank_->compare(nullptr, team, "member", value).code, hits.empty() ? kResultCompareFalse : kResultCompareTrue)
        << value;
  }
  // An attribute the entry lacks is noSuchAttribute, not false.
  EXPECT_EQ(bank_->compare(nullptr, team, "seeAlso", kAda).code, kResultNoSuchAttribute);
  // Unlike seeAlso above, a made-up attribute name answers compareFalse and not noSuchAttribute.
  EXPECT_EQ(bank_->compare(nullptr, team, "noSuchType", kAda).code, kResultCompareFalse);
  // The index follows a modify that stores the member with blanks.
  Entry change;
  // Replace drops the old member values, so from here on team1 holds bob alone, stored with two
  // blanks after the first comma.
  db_entry_add_text(change, kTagReplace, "member", "cn=bob,  ou=people,dc=example,dc=com");
  ASSERT_TRUE(bank_->modify(nullptr, "cn=team1,ou=people,dc=example,dc=com", std::move(change), std::nullopt, "").ok());
  EXPECT_EQ(found(filter_test(kFilterEquality, "member", "CN=bob,ou=people,dc=example,dc=com")), "team1");
  // The old key must leave the index as well. If it stayed, team1 would still be found under ada's
  // DN.
  EXPECT_EQ(found(filter_test(kFilterEquality, "member", kAda)), "");
}

// Values match in their prepared form (Unicode case, compatibility forms,
// insignificant spaces, telephone numbers), and the equality index keys on
// that same form.
TEST_F(FilterMatchTest, PreparedValuesMatchAndIndexAlike) {
  // The entry is given no cn value, yet the searches on cn below find it, so the naming value of
  // the RDN has to count as an attribute value.
  ASSERT_TRUE(bank_
                  ->add(nullptr, "cn=Zoë  Ångström,ou=people,dc=example,dc=com",
                        entry_of({{"objectClass", "person"}, {"sn", "Ångström"}, {"telephoneNumber", "+1 555-0101"}}),
                        std::nullopt, "")
                  .ok());
  // Case and runs of blanks are ignored, but accents are not: "Zoe Angstrom" must miss. The
  // expected name keeps its two blanks because the DN is returned as it was stored.
  const std::vector<std::pair<std::string, std::string>> cn_cases = {
      {"ZOË ÅNGSTRÖM", "Zoë  Ångström"}, {" zoë   ångström ", "Zoë  Ångström"}, {"Zoe Angstrom", ""}};
  // Blanks and hyphens drop out of a telephone number, so the stored "+1 555-0101" and the asked
  // "+1 555 0101" both become "+15550101". "+1555010" is only a prefix of that and must not match.
  const std::vector<std::pair<std::string, std::string>> phone_cases = {
      {"+15550101", "Zoë  Ångström"}, {"+1 555 0101", "Zoë  Ångström"}, {"+15550104", "ada"}, {"+1555010", ""}};
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the index
    for (const auto& [value, hits] : cn_cases) EXPECT_EQ(found(filter_test(kFilterEquality, "cn", value)), hits) << value;
    for (const auto& [value, hits] : phone_cases)
      EXPECT_EQ(found(filter_test(kFilterEquality, "telephoneNumber", value)), hits) << value;
  }
  // The target DN is itself in upper case with a single blank, so locating the entry has to use
  // the prepared form too, not just comparing sn.
  EXPECT_EQ(bank_->compare(nullptr, "CN=ZOË ÅNGSTRÖM,ou=people,dc=example,dc=com", "sn", "ÅNGSTRÖM").code,
            kResultCompareTrue);
}

// (objectClass=person) finds entries whose classes derive from person.
TEST_F(FilterMatchTest, ObjectClassFollowsSuperclasses) {
  // Ada lists only inetOrgPerson and posixAccount, so finding her under person and
  // organizationalPerson depends on following the superclasses. Bob is a plain person and must not
  // appear under organizationalPerson, which lies below it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"person", "ada|bob"},
      {"PERSON", "ada|bob"},
      {"organizationalPerson", "ada"},
      {"inetOrgPerson", "ada"},
      {"groupOfNames", "team1"},
      {"organizationalUnit", "contractors|people"},
      {"noSuchClass", ""},
  };
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the index
    for (const auto& [value, hits] : cases) {
      EXPECT_EQ(found(filter_test(kFilterEquality, "objectClass", value)), hits) << value;
    }
  }
  // A NOT must not find the derived entries either.
  EXPECT_EQ(found(filter_join(kFilterAnd, filter_not(filter_test(kFilterEquality, "objectClass", "person")),
                              filter_test(kFilterPresent, "cn"))),
            "team1");
}

// Each rule is paired where possible with a value that only the right rule accepts or refuses, so
// a mix-up between two rules changes a result.
TEST_F(FilterMatchTest, ExtensibleMatchRulesDecide) {
  struct Case {
    const char* label;
    std::unique_ptr<FilterNode> filter;
    const char* hits;
  };
  // Filled by push_back because the cases own their filters and cannot be copied out of an
  // initializer list.
  std::vector<Case> cases;
  cases.push_back({"caseExactMatch misses by case", extensible("sn", rule("2.5.13.5"), "abbott"), ""});
  cases.push_back({"caseExactMatch", extensible("sn", rule("2.5.13.5"), "Abbott"), "ada"});
  // An exact rule is strict about case but not about blanks: the leading blank and the doubled one
  // are ignored against the stored "+1 555 0104".
  cases.push_back({"caseExactMatch ignores extra blanks", extensible("telephoneNumber", rule("2.5.13.5"), " +1  555 0104 "),
                   "ada"});
  cases.push_back({"caseIgnoreMatch", extensible("sn", rule("2.5.13.2"), "ABBOTT"), "ada"});
  cases.push_back({"caseIgnoreIA5Match", extensible("uid", rule("1.3.6.1.4.1.1466.109.114.2"), "ADA"),
                   "ada"});
  cases.push_back({"caseExactIA5Match", extensible("uid", rule("1.3.6.1.4.1.1466.109.114.1"), "ADA"), ""});
  cases.push_back({"octetStringMatch", extensible("sn", rule("2.5.13.17"), "Abbott"), "ada"});
  cases.push_back({"octetStringMatch misses by case", extensible("sn", rule("2.5.13.17"), "abbott"), ""});
  cases.push_back({"numericStringMatch drops blanks", extensible("telephoneNumber", rule("2.5.13.8"), "+15550104"),
                   "ada"});
  cases.push_back({"telephoneNumberMatch", extensible("telephoneNumber", rule("2.5.13.20"), "+1-555-0104"),
                   "ada"});
  cases.push_back({"caseIgnoreSubstringsMatch", extensible("sn", rule("2.5.13.4"), "*BB*"), "ada"});
  cases.push_back({"caseExactSubstringsMatch", extensible("sn", rule("2.5.13.7"), "*BB*"), ""});
  // The C++ literal stands for a\2Ab*, where \2A is the escaped form of a star. The pattern asks
  // for "a*b" at the start, which ada's description has and bob's aXbYc does not.
  cases.push_back({"substrings rule with an escaped star", extensible("description", rule("2.5.13.4"), "a\\2Ab*"),
                   "ada"});
  // The stored value has to sort before the asserted one. "abbott" is less than "b", while "bauer"
  // starts with b and is longer, so it sorts after it and bob stays out.
  cases.push_back({"caseIgnoreOrderingMatch is less than", extensible("sn", rule("2.5.13.3"), "b"), "ada"});
  // Compared as numbers, so the leading zero does not matter: 01001 equals the stored 1001.
  cases.push_back({"integerMatch", extensible("uidNumber", rule("2.5.13.14"), "01001"), "ada"});
  // The ordering rule asks whether the stored number is less than the asserted one. 1001 is not
  // less than 1001, but in the next case it is less than 1002.
  cases.push_back({"integerOrderingMatch is strict", extensible("uidNumber", rule("2.5.13.15"), "1001"), ""});
  cases.push_back({"integerOrderingMatch", extensible("uidNumber", rule("2.5.13.15"), "1002"), "ada"});
  cases.push_back({"generalizedTimeMatch", extensible("createTimestamp", rule("2.5.13.27"), "19990101000000Z"),
                   ""});
  // No entry was given a createTimestamp, so the store has to set it on add. All five then lie
  // before the year 2999.
  cases.push_back({"generalizedTimeOrderingMatch",
                   extensible("createTimestamp", rule("2.5.13.28"), "29990101000000Z"),
                   "ada|bob|contractors|people|team1"});
  cases.push_back({"distinguishedNameMatch", extensible("member", rule("2.5.13.1"), "UID=ada, ou=contractors,"
                                                                                     "ou=people,dc=example,dc=com"),
                   "team1"});
  // An integer rule cannot be applied to cn, and the test then comes out without a hit instead of
  // failing the search.
  cases.push_back({"a rule that does not apply to the type", extensible("cn", rule("2.5.13.14"), "1"), ""});
  cases.push_back({"an unknown rule", extensible("cn", kFilterRuleUnknown, "Ada Abbott"), ""});
  cases.push_back({"an unsupported rule", extensible("cn", rule("2.5.13.11"), "Ada Abbott"), ""});
  // A rule alone tests every attribute of the entry it applies to.
  cases.push_back({"rule alone on cn", extensible("", rule("2.5.13.2"), "team1"), "team1"});
  cases.push_back({"rule alone on sn", extensible("", rule("2.5.13.2"), "BAUER"), "bob"});
  cases.push_back({"rule alone on a DN value", extensible("", rule("2.5.13.1"), kAda), "team1"});
  // 1001 is the text of ada's uidNumber, but a case-ignoring string rule does not apply to an
  // integer attribute, so it is passed over.
  cases.push_back({"rule alone skips other syntaxes", extensible("", rule("2.5.13.2"), "1001"), ""});
  // Finds ada through gidNumber 100. Her uidNumber 1001 is tested as well and does not match.
  cases.push_back({"rule alone by integer", extensible("", rule("2.5.13.14"), "100"), "ada"});
  // dnAttributes: the RDNs of the entry's DN take part.
  cases.push_back({"dn attributes", extensible("ou", 0, "contractors", true), "ada|contractors"});
  // Without the flag only the unit's own ou value counts. With it, ada also matches in the case
  // above, because her DN contains ou=contractors.
  cases.push_back({"without dn attributes", extensible("ou", 0, "contractors"), "contractors"});
  cases.push_back({"dn attributes with a rule", extensible("ou", rule("2.5.13.5"), "Contractors", true), ""});
  // All five entries sit at or below ou=people, so with the flag and no attribute that RDN alone
  // makes each of them match.
  cases.push_back({"dn attributes, rule alone", extensible("", rule("2.5.13.2"), "PEOPLE", true),
                   "ada|bob|contractors|people|team1"});
  // The value does occur in two DNs, but under ou. An RDN takes part only for the attribute type
  // the filter names.
  cases.push_back({"dn attributes of another type", extensible("cn", 0, "contractors", true), ""});
  // The filter is moved out of its case, so each case can run only once.
  for (Case& c : cases) EXPECT_EQ(found(std::move(c.filter)), c.hits) << c.label;
}

// A substring part holding "*" or "?" matches those characters only.
TEST_F(FilterMatchTest, SubstringPartsAreLiteral) {
  struct Case {
    const char* label;
    schema::SubstringParts parts;
    const char* hits;
  };
  // The first three cases need a real star or question mark and so must leave bob out. The last
  // has only plain letters and finds both descriptions.
  const std::vector<Case> cases = {
      {"initial with a star", {std::string("a*b"), {}, std::nullopt}, "ada"},
      {"any with a question mark", {std::nullopt, {"?"}, std::nullopt}, "ada"},
      {"final with a question mark", {std::nullopt, {}, std::string("?c")}, "ada"},
      {"plain parts", {std::string("a"), {"b"}, std::string("c")}, "ada|bob"},
  };
  for (const Case& c : cases) {
    // Joins the parts into the usual text form, with a star between parts: a, b and c give
    // "a*b*c", and a lone "?" gives "*?*".
    std::string pattern = c.parts.initial.value_or("");
    for (const std::string& any : c.parts.any) pattern += "*" + any;
    pattern += "*" + c.parts.final_part.value_or("");
    auto filter = filter_test(kFilterSubstring, "description", pattern);
    // The text alone is ambiguous: initial "a*b" becomes "a*b*", which as a pattern would fit
    // aXbYc too. The separate parts keep the literal star apart from the wildcards, so they must
    // decide the match.
    filter->parts = c.parts;
    EXPECT_EQ(found(std::move(filter)), c.hits) << c.label;
  }
}

}  // namespace
}  // namespace kestrune::store
