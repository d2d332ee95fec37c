// Server-side sort: value order per syntax, absent values, reverse keys,
// several keys, least value of a multi-valued key, and the list-view
// position by value.
#include <gtest/gtest.h>

#include "ldap/service/sort_control.h"
#include "search_test_support.h"

namespace kestrune::ldap {
namespace {

using namespace search_testing;

class Sorting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.loaded());
    add("cn=a", {{"cn", {"delta"}}, {"uidNumber", {"10"}}, {"sn", {"Same"}}});
    add("cn=b", {{"cn", {"Alpha"}}, {"uidNumber", {"9"}}, {"sn", {"Same"}}});
    add("cn=c", {{"cn", {"charlie", "aaron"}}, {"uidNumber", {"100"}}, {"sn", {"Other"}}});
    add("cn=d", {{"uidNumber", {"-5"}}});
  }
  void add(const std::string& dn, const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes) {
    store::Entry entry;
    entry.dn = dn;
    for (const auto& [name, values] : attributes) {
      for (const std::string& value : values) store::db_entry_add_text(entry, store::kTagAdd, name, value);
    }
    entries_[dn] = entry;
    dns_.push_back(dn);
  }
  std::vector<SortItem> items(const std::vector<std::string>& dns, int hidden_level = 0) {
    std::vector<SortItem> out;
    for (const std::string& dn : dns) {
      auto found = entries_.find(dn);
      out.push_back({dn, found == entries_.end() ? nullptr : &found->second, hidden_level});
    }
    return out;
  }
  std::vector<std::string> sorted(std::vector<SortKey> keys, int hidden_level = 0) {
    EXPECT_EQ(ldap_resolve_sort_keys(keys, &schema_.get(), 20), kSortSuccess);
    std::vector<std::string> dns;
    for (std::size_t i : ldap_sort_order(items(dns_, hidden_level), keys, &schema_.get())) dns.push_back(dns_[i]);
    return dns;
  }
  static SortKey key(const char* attribute, bool reverse = false) { return SortKey{nullptr, attribute, "", reverse}; }

  ShippedSchema schema_;
  std::map<std::string, store::Entry> entries_;
  std::vector<std::string> dns_;
};

TEST_F(Sorting, Orders) {
  using Dns = std::vector<std::string>;
  // Text without case; a multi-valued key sorts by its least value (aaron);
  // an entry without the attribute goes last.
  EXPECT_EQ(sorted({key("cn")}), (Dns{"cn=c", "cn=b", "cn=a", "cn=d"}));
  // Reverse: the whole order turns, absent values first (RFC 2891).
  EXPECT_EQ(sorted({key("cn", true)}), (Dns{"cn=d", "cn=a", "cn=b", "cn=c"}));
  // Integers by number, not by text ("100" after "9", "-5" first).
  EXPECT_EQ(sorted({key("uidNumber")}), (Dns{"cn=d", "cn=b", "cn=a", "cn=c"}));
  // Second key decides ties of the first; an alias names the same field.
  EXPECT_EQ(sorted({key("surname"), key("uidNumber", true)}), (Dns{"cn=c", "cn=a", "cn=b", "cn=d"}));
}

TEST_F(Sorting, VanishedEntrySortsAsAbsentAndUnknownKeysAreReported) {
  dns_.insert(dns_.begin(), "cn=gone");
  EXPECT_EQ(sorted({key("cn")}).back(), "cn=gone");  // after cn=d by DN
  std::vector<SortKey> keys{key("cn"), key("noSuchAttribute")};
  EXPECT_EQ(ldap_resolve_sort_keys(keys, &schema_.get(), 0), kSortNoSuchAttribute);
  EXPECT_NE(keys[0].field, nullptr);
  EXPECT_EQ(keys[1].field, nullptr);
}

TEST_F(Sorting, GreaterOrEqualPosition) {
  std::vector<std::string> dns = sorted({key("cn")});  // c(aaron) b(Alpha) a(delta) d(-)
  std::vector<SortKey> keys{key("cn")};
  ldap_resolve_sort_keys(keys, &schema_.get(), 0);
  EXPECT_EQ(ldap_greater_or_equal_position(items(dns), keys[0], "b", &schema_.get()), 2u);
  EXPECT_EQ(ldap_greater_or_equal_position(items(dns), keys[0], "ALPHA", &schema_.get()), 1u);
  EXPECT_EQ(ldap_greater_or_equal_position(items(dns), keys[0], "zzz", &schema_.get()), dns.size());
  std::vector<SortKey> numbers{key("uidNumber")};
  ldap_resolve_sort_keys(numbers, &schema_.get(), 0);
  dns = sorted({key("uidNumber")});
  EXPECT_EQ(ldap_greater_or_equal_position(items(dns), numbers[0], "10", &schema_.get()), 2u);
}

TEST_F(Sorting, FieldsTheCallerMayNotReadDoNotOrder) {
  // userPassword is coded (and hidden below level 10): never sortable;
  // a field hidden above the caller's level on an entry sorts as absent there.
  const schema::SchemaField* password = schema_.get().resolve_field("userPassword");
  const schema::SchemaField* cn = schema_.get().resolve_field("cn");
  ASSERT_NE(password, nullptr);
  schema::SchemaField hidden = *cn;
  hidden.flags = schema::with_hidden_level(hidden.flags, 5);
  struct Case {
    const schema::SchemaField* field;
    int level;
    bool sortable;
  };
  for (const Case& c : {Case{password, 0, false}, Case{password, 10, false}, Case{password, 255, false},
                        Case{&hidden, 4, false}, Case{&hidden, 5, true}, Case{&hidden, 20, true},
                        Case{cn, 0, true}, Case{nullptr, 255, false}}) {
    EXPECT_EQ(ldap_sortable_field(c.field, c.level), c.sortable) << (c.field ? c.field->name : "null") << c.level;
  }
  for (auto& [dn, entry] : entries_) store::db_entry_add_text(entry, store::kTagAdd, "userPassword", "{SSHA}" + dn);
  std::vector<SortKey> keys{key("userPassword")};
  EXPECT_EQ(ldap_resolve_sort_keys(keys, &schema_.get(), 255), kSortNoSuchAttribute);
  EXPECT_EQ(keys[0].field, nullptr);
  // A key resolved for the base still orders nothing on an entry where the
  // caller's level is lower: there it sorts as absent, so only the DNs order.
  const_cast<schema::SchemaField*>(cn)->flags = schema::with_hidden_level(cn->flags, 5);
  EXPECT_EQ(sorted({key("cn")}, 5), (std::vector<std::string>{"cn=c", "cn=b", "cn=a", "cn=d"}));
  std::vector<std::string> dns = sorted({key("cn")}, 4);
  EXPECT_EQ(dns, (std::vector<std::string>{"cn=a", "cn=b", "cn=c", "cn=d"}));
}

}  // namespace
}  // namespace kestrune::ldap
