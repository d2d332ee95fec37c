// Delete: DEL on the entry, the store's leaf check passed through, the one
// retry after a held bin lock, matched DN and referrals.
#include <gtest/gtest.h>

#include "update_test_support.h"

namespace kestrune::ldap {
namespace {

using update_testing::kAlice;

// Runs delete_request directly on a decoded request, with no connection in between, against the
// fixture's store and its users with differing rights. Each test goes through remove(), which
// encodes a DN, decodes it as a server would receive it and returns the outcome. The tests then
// check the outcome together with the store, since a refused delete must also leave the entry in
// place.
class DeleteTest : public update_testing::UpdateTest {
 protected:
  UpdateOutcome remove(const std::shared_ptr<UserRecord>& as, std::string_view dn) {
    auto request = decode(kLdapDelRequest, ldap_encode_delete_request(dn));
    UpdateContext c = context(as);
    return delete_request(c, *request);
  }
};

TEST_F(DeleteTest, RightsAndStoreAnswers) {
  struct Case {
    const char* what;
    // A pointer to member lets the table name a fixture user; this->*c.user picks the object when
    // the row runs.
    std::shared_ptr<UserRecord> DeleteTest::*user;
    std::string dn;
    int code;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"search only", &DeleteTest::reader_, kAlice, kLdapInsufficientAccessRights, false},
      {"ADD only", &DeleteTest::adder_, kAlice, kLdapInsufficientAccessRights, false},
      {"writer outside its subtree", &DeleteTest::writer_, "cn=staff,ou=groups,dc=example,dc=com",
       kLdapInsufficientAccessRights, false},
      {"an entry with children", &DeleteTest::writer_, update_testing::kPeople, kLdapNotAllowedOnNonLeaf, false},
      {"writer on a leaf", &DeleteTest::writer_, kAlice, kLdapSuccess, true},
      {"again: now missing", &DeleteTest::writer_, kAlice, kLdapNoSuchObject, true},
  };
  // Row order matters because the rows share one tree: the last expects the entry deleted by the
  // row before it.
  for (const Case& c : cases) {
    UpdateOutcome out = remove(this->*c.user, c.dn);
    EXPECT_EQ(out.code, c.code) << c.what << ": " << out.message;
    EXPECT_EQ(!store_->entry_exists(speed_, *store::dn_normal_form(c.dn)), c.gone) << c.what;
    if (c.code == kLdapInsufficientAccessRights) {
      EXPECT_EQ(out.message, "You do not have delete access to dn=" + c.dn) << c.what;
    }
    if (c.code == kLdapNoSuchObject) {
      EXPECT_EQ(out.matched_dn, update_testing::kPeople) << c.what;
    }
  }
}

TEST_F(DeleteTest, AHeldBinLockIsRetriedOnceOnly) {
  // One queued answer fails the first call; the second reaches the store itself and deletes, hence
  // two calls.
  store_->remove_answers = {{kLdapOperationsError, "lock"}};
  EXPECT_EQ(remove(writer_, kAlice).code, kLdapSuccess);
  EXPECT_EQ(store_->calls, 2);

  // Alice was deleted above, so the tree is built again before the second scenario.
  build_tree();
  store_->remove_answers = {{kLdapOperationsError, "lock"}, {kLdapOperationsError, "still locked"}};
  UpdateOutcome out = remove(writer_, kAlice);
  EXPECT_EQ(out.code, kLdapOperationsError);
  // The second failure is what the client sees, not the first one's "lock".
  EXPECT_EQ(out.message, "still locked");
  EXPECT_EQ(store_->calls, 2);
  EXPECT_TRUE(store_->entry_exists(speed_, kAlice));
}

TEST_F(DeleteTest, ReferralCarriesTheStoreUrls) {
  store_->referral_dns.insert(store::dn_key(kAlice));
  UpdateOutcome out = remove(writer_, kAlice);
  EXPECT_EQ(out.code, kLdapReferral);
  EXPECT_EQ(out.referrals, std::vector<std::string>{std::string("ldap://other.example.com/") + kAlice});
}

}  // namespace
}  // namespace kestrune::ldap
