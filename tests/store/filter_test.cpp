// Filter preparation: tests resolve to schema fields (maps too) and AND/OR
// children are ordered so the cheap or likely test runs first; evaluation
// never answers for fields hidden above the caller's level.
#include <gtest/gtest.h>

#include "bank_test_support.h"

namespace kestrune::store {
namespace {

using testing::BankFixture;

std::string shape(const FilterNode& node) {
  if (node.operation & (kFilterAnd | kFilterOr)) {
    return std::string(node.operation & kFilterAnd ? "&" : "|") + "(" + shape(*node.first) + "," +
           shape(*node.second) + ")";
  }
  if (node.operation & kFilterNot) return "!" + shape(*node.first);
  return *node.attribute + (node.operation & kFilterPresent ? "" : "=" + node.value);
}

class FilterTest : public BankFixture {};

TEST_F(FilterTest, RearrangeOrdersChildrenAndResolvesFields) {
  open();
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
  cases.push_back({filter_join(kFilterAnd, filter_test(kFilterEquality, "sn", "x"), filter_test(kFilterPresent, "cn")),
                   "&(sn=x,cn)"});
  for (Case& c : cases) {
    search_rearrange(*c.filter, bank_->schema());
    EXPECT_EQ(shape(*c.filter), c.after);
  }
  auto mapped = filter_test(kFilterEquality, "commonName", "x");
  search_rearrange(*mapped, bank_->schema());
  ASSERT_NE(mapped->field, nullptr);
  EXPECT_TRUE(foundation::equals_ignore_case(mapped->field->name, "cn"));
  auto unknown = filter_test(kFilterEquality, "nosuchattr", "x");
  search_rearrange(*unknown, bank_->schema());
  EXPECT_EQ(unknown->field, nullptr);
}

TEST_F(FilterTest, HiddenFieldsMatchNothingForLowerLevels) {
  open();
  ASSERT_TRUE(add_person("cn=ann,dc=example,dc=com", "ann", "doe").ok());
  schema::SchemaField* sn = bank_->schema().field_by_name("sn");
  ASSERT_NE(sn, nullptr);
  sn->flags = schema::with_hidden_level(sn->flags, 5);
  struct Case {
    int level;
    int operation;
    std::size_t hits;
  };
  const Case cases[] = {{0, kFilterEquality, 0}, {0, kFilterPresent, 0}, {5, kFilterEquality, 1},
                        {5, kFilterPresent, 1},  {20, kFilterEquality, 1}};
  for (const Case& c : cases) {
    SearchOptions options;
    options.hidden_level = c.level;
    auto filter = filter_test(c.operation, "sn", "doe");
    EXPECT_EQ(bank_->search(nullptr, "dc=example,dc=com", options, *filter).dns.size(), c.hits) << c.level;
  }
  EXPECT_EQ(bank_->compare(nullptr, "cn=ann,dc=example,dc=com", "sn", "doe", 0).code, kResultCompareFalse);
  EXPECT_EQ(bank_->compare(nullptr, "cn=ann,dc=example,dc=com", "sn", "doe", 5).code, kResultCompareTrue);
}

}  // namespace
}  // namespace kestrune::store
