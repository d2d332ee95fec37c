// Modify DN: MODRN on the parent of the entry (not the entry itself) and on
// the new superior, delete-old-RDN and new superior passed on as given, the
// version 2 rules, and refused RDNs.
#include <gtest/gtest.h>

#include "update_test_support.h"

namespace kestrune::ldap {
namespace {

using update_testing::kAlice;

class ModrdnTest : public update_testing::UpdateTest {
 protected:
  // The version goes into the context, not into the encoded request, so one and the same message
  // can be tried under version 2 and version 3 rules.
  UpdateOutcome rename(const std::shared_ptr<UserRecord>& as, std::string_view dn, std::string_view rdn,
                       bool delete_old, std::optional<std::string_view> superior, int version = 3) {
    auto request = decode(kLdapModDnRequest, ldap_encode_modify_dn_request(dn, rdn, delete_old, superior));
    UpdateContext c = context(as, version);
    return modrdn_request(c, *request);
  }
};

// The two refusals have different texts: a missing right on the parent names the entry's full DN,
// while a missing right on the new superior names the new RDN, here uid=alicia. The mover passes
// the first test and fails the second when the target is ou=groups.
TEST_F(ModrdnTest, RightsAreTestedOnTheParentAndTheNewSuperior) {
  const std::string groups = "ou=groups,dc=example,dc=com";
  struct Case {
    const char* what;
    std::shared_ptr<UserRecord> ModrdnTest::*user;
    std::optional<std::string> superior;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"MODRN on the parent", &ModrdnTest::mover_, std::nullopt, kLdapSuccess, ""},
      {"writer: MODRN on people", &ModrdnTest::writer_, std::nullopt, kLdapSuccess, ""},
      {"search only", &ModrdnTest::reader_, std::nullopt, kLdapInsufficientAccessRights,
       std::string("You do not have MODRN access to dn=") + kAlice},
      {"no MODRN on the new superior", &ModrdnTest::mover_, groups, kLdapInsufficientAccessRights,
       "You do not have MODRN access to rdn=uid=alicia"},
      {"administrator may move anywhere", &ModrdnTest::admin_, groups, kLdapSuccess, ""},
  };
  for (const Case& c : cases) {
    // A rename recorded by an earlier row would make the refusal check below fail, so the record
    // is emptied first.
    store_->last_rename.reset();
    // The view points into the string held by the table row, which outlives the call. An absent
    // superior stays absent and does not become an empty name.
    auto superior = c.superior ? std::optional<std::string_view>(*c.superior) : std::nullopt;
    UpdateOutcome out = rename(this->*c.user, kAlice, "uid=alicia", true, superior);
    EXPECT_EQ(out.code, c.code) << c.what << ": " << out.message;
    if (c.code != kLdapSuccess) {
      EXPECT_EQ(out.message, c.message) << c.what;
      EXPECT_FALSE(store_->last_rename) << c.what;
    }
  }
  // A rule granting MODRN on the entry alone does not let it be renamed.
  auto own = user({{std::string("*") + kAlice, kRightModrn}});
  EXPECT_EQ(rename(own, kAlice, "uid=alicia", true, std::nullopt).code, kLdapInsufficientAccessRights);
}

// The sent_ fields are what the store should receive, next to what the client asked for. In the
// version 2 row the client keeps the old value and names a superior; the store sees delete_old
// true and no superior.
TEST_F(ModrdnTest, RequestFieldsReachTheStoreAndVersionTwoForcesDeleteOld) {
  struct Case {
    const char* what;
    bool delete_old;
    std::optional<std::string> superior;
    int version;
    bool sent_delete_old;
    std::optional<std::string> sent_superior;
  };
  // Normalising removes the spaces after the commas but keeps the case of the letters, so
  // OU=Groups is expected with its capitals.
  const std::vector<Case> cases = {
      {"keep the old value", false, std::nullopt, 3, false, std::nullopt},
      {"delete the old value", true, std::nullopt, 3, true, std::nullopt},
      {"with a new superior", false, "OU=Groups, DC=example, DC=com", 3, false, "OU=Groups,DC=example,DC=com"},
      {"version 2 deletes and stays put", false, "ou=groups,dc=example,dc=com", 2, true, std::nullopt},
  };
  for (const Case& c : cases) {
    store_->last_rename.reset();
    auto superior = c.superior ? std::optional<std::string_view>(*c.superior) : std::nullopt;
    // The blank after the equals sign is deliberate: the store must receive uid=alicia without it.
    UpdateOutcome out = rename(admin_, kAlice, "uid= alicia", c.delete_old, superior, c.version);
    ASSERT_EQ(out.code, kLdapSuccess) << c.what << ": " << out.message;
    // This check is fatal because the lines below dereference the recorded rename.
    ASSERT_TRUE(store_->last_rename) << c.what;
    EXPECT_EQ(store_->last_rename->dn, kAlice) << c.what;
    EXPECT_EQ(store_->last_rename->new_rdn, "uid=alicia") << c.what;
    EXPECT_EQ(store_->last_rename->delete_old, c.sent_delete_old) << c.what;
    EXPECT_EQ(store_->last_rename->new_superior, c.sent_superior) << c.what;
  }
}

TEST_F(ModrdnTest, BadNamesAndStoreAnswers) {
  // An empty RDN is an operations error, whereas text without an equals sign is a syntax error.
  EXPECT_EQ(rename(admin_, kAlice, "", true, std::nullopt).code, kLdapOperationsError);
  EXPECT_EQ(rename(admin_, kAlice, "alicia", true, std::nullopt).code, kLdapInvalidDnSyntax);
  // A second RDN would move the entry somewhere its rights were not checked.
  EXPECT_EQ(rename(mover_, kAlice, "uid=x,ou=groups", true, std::nullopt).code, kLdapInvalidDnSyntax);
  // The new superior is parsed as a DN too, so a bad one is refused even though the RDN is good.
  EXPECT_EQ(rename(admin_, kAlice, "uid=a", true, std::string_view("nonsense")).code, kLdapInvalidDnSyntax);

  UpdateOutcome missing = rename(admin_, "uid=zed,ou=people,dc=example,dc=com", "uid=z", true, std::nullopt);
  EXPECT_EQ(missing.code, kLdapNoSuchObject);
  EXPECT_EQ(missing.matched_dn, update_testing::kPeople);

  // The forced result makes the store refuse a request that passes the handler's own checks, which
  // shows that the store's code is handed on unchanged.
  store_->forced = store::StoreResult{kLdapUnwillingToPerform, "New Superior is a referrals"};
  EXPECT_EQ(rename(admin_, kAlice, "uid=a", true, std::string_view("ou=remote,dc=example,dc=com")).code,
            kLdapUnwillingToPerform);
}

}  // namespace
}  // namespace kestrune::ldap
