// Compare: SEARCH on the entry, true and false, the hidden level of the
// caller for that entry, and no answer at all on coded (password) fields, so
// compare is never a way to test password guesses or hashes.
#include <gtest/gtest.h>

#include "update_test_support.h"

namespace kestrune::ldap {
namespace {

using update_testing::kAlice;

// Runs compare_request on requests that were encoded and decoded first, and checks the outcome
// against what store_ saw of the call. Rights, attribute names and coded fields are settled before
// the store is asked, which the tests prove by its call counter. Only a compare that passes these
// checks reaches the store, together with the hidden level the caller holds for that entry.
class CompareTest : public update_testing::UpdateTest {
 protected:
  UpdateOutcome compare(const std::shared_ptr<UserRecord>& as, std::string_view dn, std::string_view attribute,
                        std::string_view value) {
    auto request = decode(kLdapCompareRequest, ldap_encode_compare_request(dn, attribute, value));
    UpdateContext c = context(as);
    return compare_request(c, *request);
  }
};

TEST_F(CompareTest, Outcomes) {
  // The rights value carries the hidden level in the bits from kHiddenShift up, beside the right
  // flags; here SEARCH with level 10.
  auto hidden_reader = user({{"*", kRightSearch | (10 << kHiddenShift)}});
  struct Case {
    const char* what;
    // Holds the record itself, not a pointer to a fixture member as a table could, because
    // hidden_reader exists only in this test.
    std::shared_ptr<UserRecord> user;
    std::string dn, attribute, value;
    int code;
  };
  const std::vector<Case> cases = {
      {"true", reader_, kAlice, "mail", "alice@example.com", kLdapCompareTrue},
      {"true without case", reader_, kAlice, "MAIL", "ALICE@example.com", kLdapCompareTrue},
      {"through an alias", reader_, kAlice, "surname", "smith", kLdapCompareTrue},
      {"false", reader_, kAlice, "mail", "bob@example.com", kLdapCompareFalse},
      {"without SEARCH", editor_, kAlice, "mail", "alice@example.com",
       kLdapInsufficientAccessRights},
      {"no rights at all", nobody_, kAlice, "mail", "alice@example.com", kLdapInsufficientAccessRights},
      {"unknown attribute", reader_, kAlice, "favouriteColour", "red", kLdapUndefinedAttributeType},
      {"hidden above the caller", reader_, kAlice, "userPassword", "secret", kLdapInsufficientAccessRights},
      {"coded even when visible", hidden_reader, kAlice, "userPassword", "secret", kLdapInsufficientAccessRights},
      {"coded even for the administrator", admin_, kAlice, "userPassword", "{SSHA}c2VjcmV0c2FsdHNhbHQ=",
       kLdapInsufficientAccessRights},
      {"missing entry", reader_, "uid=zed,ou=people,dc=example,dc=com", "mail", "x", kLdapNoSuchObject},
  };
  for (const Case& c : cases) {
    // A refusal must leave this count unchanged. If the store were asked first, the refusal would
    // come after the value had already been compared.
    const int before = store_->calls;
    UpdateOutcome out = compare(c.user, c.dn, c.attribute, c.value);
    EXPECT_EQ(out.code, c.code) << c.what << ": " << out.message;
    if (c.code == kLdapInsufficientAccessRights || c.code == kLdapUndefinedAttributeType) {
      EXPECT_EQ(store_->calls, before) << c.what << ": reached the store";
    }
    // uid=zed is missing but its parent exists, so the parent is the matched DN.
    if (c.code == kLdapNoSuchObject) {
      EXPECT_EQ(out.matched_dn, update_testing::kPeople) << c.what;
    }
  }
}

TEST_F(CompareTest, TheStoreGetsTheHiddenLevelHeldForTheEntry) {
  // Both patterns fit an entry below people, and the narrower one must supply the level: 7, not
  // the 0 of the general rule.
  auto graded = user({{"*ou=people,dc=example,dc=com", kRightSearch | (7 << kHiddenShift)}, {"*", kRightSearch}});
  ASSERT_EQ(compare(graded, kAlice, "cn", "Alice Smith").code, kLdapCompareTrue);
  EXPECT_EQ(store_->last_hidden, 7);
  // Runs after the compare that left 7 in last_hidden. The group fits only the general rule, so
  // the 0 below shows that the level is worked out for each entry and not kept from the last call.
  ASSERT_EQ(compare(graded, "cn=staff,ou=groups,dc=example,dc=com", "cn", "staff").code, kLdapCompareTrue);
  EXPECT_EQ(store_->last_hidden, 0);
}

TEST_F(CompareTest, MissingFieldsAndReferrals) {
  UpdateOutcome no_dn = compare(reader_, "", "cn", "x");
  EXPECT_EQ(no_dn.code, kLdapOperationsError);
  EXPECT_EQ(no_dn.message, "'dn' Field Missing");
  // An empty attribute name is answered with the same text as an empty DN.
  EXPECT_EQ(compare(reader_, kAlice, "", "x").message, "'dn' Field Missing");

  // The entry still exists and its cn is not x, so without this mark the answer would be
  // kLdapCompareFalse. The referral has to win over the comparison.
  store_->referral_dns.insert(store::dn_key(kAlice));
  UpdateOutcome referral = compare(reader_, kAlice, "cn", "x");
  EXPECT_EQ(referral.code, kLdapReferral);
  EXPECT_EQ(referral.referrals.size(), 1u);
}

}  // namespace
}  // namespace kestrune::ldap
