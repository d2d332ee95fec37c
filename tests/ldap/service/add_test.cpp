// Add: ADD on the new entry's DN, names checked against the schema (17 for
// an unknown name, 19 for a hidden one, the store's verdict from hidden
// level 20 on), values in the store's form, and the store's answers passed
// through with the matched DN or the referral.
#include <gtest/gtest.h>

#include <set>

#include "update_test_support.h"

namespace kestrune::ldap {
namespace {

using Values = std::vector<std::string>;

// Written without blanks after the commas: the value-form test sends this DN with blanks and
// expects the store to receive exactly this spelling.
constexpr const char* kCarol = "uid=carol,ou=people,dc=example,dc=com";

class AddTest : public update_testing::UpdateTest {
 protected:
  // Encodes the request and decodes it again before add_request sees it, so each case also passes
  // through the protocol form. The context is built for `as`, whose rights decide the outcome.
  UpdateOutcome add(const std::shared_ptr<UserRecord>& as, std::string_view dn, std::vector<LdapAttribute> attributes) {
    auto request = decode(kLdapAddRequest, ldap_encode_add_request(dn, attributes));
    UpdateContext c = context(as);
    return add_request(c, *request);
  }
  // Returns a fresh list on each call, so a test can append to it without affecting others. The
  // single cn and sn values are what the merge checks build on.
  static std::vector<LdapAttribute> carol() {
    return {{"objectClass", {"top", "inetOrgPerson"}}, {"uid", {"carol"}}, {"cn", {"Carol"}}, {"sn", {"King"}}};
  }
};

TEST_F(AddTest, RightsAreTestedOnTheNewEntry) {
  struct Case {
    const char* who;
    // A pointer to member lets a row name its user; the loop reads it from the fixture through
    // this->* when the case runs.
    std::shared_ptr<UserRecord> AddTest::*user;
    std::string dn;
    int code;
  };
  // Each row has a DN of its own because an accepted add leaves its entry behind. If a refused row
  // reused kCarol, the check that the entry is absent would fail on the first row's entry.
  const std::vector<Case> cases = {
      {"writer below people", &AddTest::writer_, kCarol, kLdapSuccess},
      {"ADD only is enough", &AddTest::adder_, "uid=carol2,ou=people,dc=example,dc=com", kLdapSuccess},
      {"search only", &AddTest::reader_, "uid=carol3,ou=people,dc=example,dc=com", kLdapInsufficientAccessRights},
      {"writer outside people", &AddTest::writer_, "cn=x,ou=groups,dc=example,dc=com", kLdapInsufficientAccessRights},
      {"no rule", &AddTest::nobody_, "uid=carol4,ou=people,dc=example,dc=com", kLdapInsufficientAccessRights},
  };
  for (const Case& c : cases) {
    // Accepted rows may already have raised the count, so a refusal is compared with the count
    // just before it: rights must be settled before the store is called at all.
    const int before = store_->calls;
    UpdateOutcome out = add(this->*c.user, c.dn, carol());
    EXPECT_EQ(out.code, c.code) << c.who << ": " << out.message;
    if (c.code == kLdapInsufficientAccessRights) {
      EXPECT_EQ(out.message, "You do not have add access to dn=" + c.dn) << c.who;
      EXPECT_EQ(store_->calls, before) << c.who;
      EXPECT_FALSE(store_->entry_exists(speed_, c.dn)) << c.who;
    }
  }
}

TEST_F(AddTest, NamesAreCheckedAgainstTheSchema) {
  struct Case {
    const char* what;
    std::shared_ptr<UserRecord> AddTest::*user;
    LdapAttribute extra;
    int code;
    std::string message;
  };
  // Hundreds of values: a twin by the field's equality is found all the same.
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("value " + std::to_string(i));
  // Equals "value 17" once case is ignored, outer blanks are cut and inner runs shrink to one. The
  // 600 generated values all differ, so this is the only twin.
  many.push_back("  VALUE   17 ");
  // The same unknown name fails for writer_ and succeeds for admin_, so only the caller's level
  // differs. The createTimestamp row shows that this level does not open fields the server keeps.
  const std::vector<Case> cases = {
      {"unknown name", &AddTest::writer_, {"favouriteColour", {"red"}}, kLdapUndefinedAttributeType,
       "Failed to add Entry: Attempting to use an Unknown Field {favouriteColour}"},
      {"hidden name", &AddTest::writer_, {"userPassword", {"secret"}}, kLdapConstraintViolation,
       "Failed to add Entry: Attempting to use a Hidden Field and not allowed access {userPassword}"},
      {"hidden level 20 passes to the store", &AddTest::admin_, {"favouriteColour", {"red"}}, kLdapSuccess, ""},
      {"a field the server keeps", &AddTest::admin_, {"createTimestamp", {"20200101000000Z"}},
       kLdapConstraintViolation, "Failed to add Entry: createTimestamp: no user modification allowed"},
      {"one value twice", &AddTest::writer_, {"description", {"same", "same"}}, kLdapAttributeOrValueExists,
       "Failed to add Entry: Value given twice for {description}"},
      {"one value twice by the field's equality", &AddTest::writer_, {"description", {"Same", "SAME"}},
       kLdapAttributeOrValueExists, "Failed to add Entry: Value given twice for {description}"},
      {"an equality twin among many values", &AddTest::writer_, {"description", many}, kLdapAttributeOrValueExists,
       "Failed to add Entry: Value given twice for {description}"},
  };
  for (const Case& c : cases) {
    // Starts each row from a fresh tree. The admin_ row with favouriteColour stores carol, and the
    // rows after it expect her to be absent.
    build_tree();
    auto attributes = carol();
    attributes.push_back(c.extra);
    UpdateOutcome out = add(this->*c.user, kCarol, attributes);
    EXPECT_EQ(out.code, c.code) << c.what;
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(store_->entry_exists(speed_, kCarol), c.code == kLdapSuccess) << c.what;
  }
}

TEST_F(AddTest, ValuesReachTheStoreInItsForm) {
  std::string photo(40 * 1024, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values, zero included, 160 times over.
  // Handling the photo as text that ends at a zero byte would cut it at once.
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 7);
  auto attributes = carol();
  attributes.push_back({"jpegPhoto", {photo}});
  attributes.push_back({"surname", {"Queen"}});        // alias: merged into sn
  attributes.push_back({"cn;lang-fr", {"Caroline"}});  // option dropped: merged into cn
  ASSERT_EQ(add(writer_, "uid=carol, ou=people, dc=example, dc=com", attributes).code, kLdapSuccess);
  ASSERT_TRUE(store_->last_entry);
  EXPECT_EQ(store_->last_entry->dn, std::optional<std::string>(kCarol));
  const store::EntryAttribute* jpeg = nullptr;
  for (const auto& a : store_->last_entry->attributes) {
    EXPECT_EQ(a.tag, store::kTagAdd);
    if (a.name == "jpegPhoto") jpeg = &a;
  }
  ASSERT_NE(jpeg, nullptr);
  ASSERT_EQ(jpeg->values.size(), 1u);
  EXPECT_EQ(jpeg->values[0].bytes, photo);  // binary: exact bytes, no terminator
  // The comparison depends on order: values given under the main name come first, then those
  // merged in from the alias or the option.
  EXPECT_EQ(store_->values(kCarol, "sn"), (Values{"King", "Queen"}));
  EXPECT_EQ(store_->values(kCarol, "cn"), (Values{"Carol", "Caroline"}));
  EXPECT_EQ(store_->last_context, "127.0.0.1");
}

TEST_F(AddTest, StoreAnswersPassThroughWithMatchedDnAndReferrals) {
  // The first add must succeed, otherwise the second could not fail because the entry exists.
  ASSERT_EQ(add(writer_, kCarol, carol()).code, kLdapSuccess);
  EXPECT_EQ(add(writer_, kCarol, carol()).code, kLdapEntryAlreadyExists);

  // The direct parent ou=missing does not exist either, so the matched DN has to skip it and name
  // ou=people.
  UpdateOutcome orphan = add(writer_, "uid=x,ou=missing,ou=people,dc=example,dc=com", carol());
  EXPECT_EQ(orphan.code, kLdapNoSuchObject);
  EXPECT_EQ(orphan.matched_dn, update_testing::kPeople);

  // The set holds keys made by dn_key, not DNs as typed.
  store_->referral_dns.insert(store::dn_key("ou=remote,ou=people,dc=example,dc=com"));
  UpdateOutcome referral = add(writer_, "ou=remote,ou=people,dc=example,dc=com", {{"ou", {"remote"}}});
  EXPECT_EQ(referral.code, kLdapReferral);
  ASSERT_EQ(referral.referrals.size(), 1u);

  // Forced only after the other answers have been checked. The DN is new and its parent exists, so
  // neither a duplicate nor a missing parent can explain the code.
  store_->forced = store::StoreResult{kLdapObjectClassViolation, "Missing required field {sn}"};
  UpdateOutcome invalid = add(writer_, "uid=dave,ou=people,dc=example,dc=com", carol());
  EXPECT_EQ(invalid.code, kLdapObjectClassViolation);
  EXPECT_EQ(invalid.message, "Missing required field {sn}");
}

// The matched DN of a missing entry's answer: the deepest existing
// ancestor, found from the top down in a few lookups however deep the DN.
TEST(MatchedDn, DeepestExistingAncestorInFewLookups) {
  // The top level dc=com is deliberately absent while dc=example,dc=com exists, so a search from
  // the top must not give up at the first missing level.
  const std::set<std::string> existing = {"dc=example,dc=com", "ou=people,dc=example,dc=com"};
  int lookups = 0;
  auto exists = [&](std::string_view dn) {
    ++lookups;
    return existing.count(std::string(dn)) != 0;
  };
  std::string deep = "cn=x";
  for (int i = 0; i < 1000; ++i) deep += ",cn=y";
  // The ou=people row exists itself but must yield its parent: the DN asked about is not its own
  // ancestor. The two deep rows have over 1000 RDNs, so trying every level would far exceed the
  // limit of 20 lookups, even where nothing exists.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uid=a,ou=people,dc=example,dc=com", "ou=people,dc=example,dc=com"},
      {"uid=a,ou=gone,ou=people,dc=example,dc=com", "ou=people,dc=example,dc=com"},
      {"uid=a,ou=other,dc=example,dc=com", "dc=example,dc=com"},
      {"ou=people,dc=example,dc=com", "dc=example,dc=com"},
      {"uid=a,dc=elsewhere", ""},
      {deep + ",ou=people,dc=example,dc=com", "ou=people,dc=example,dc=com"},
      {deep, ""},
  };
  for (const auto& [dn, matched] : cases) {
    lookups = 0;
    EXPECT_EQ(nearest_existing_ancestor(dn, exists), matched) << dn.substr(0, 60);
    EXPECT_LE(lookups, 20) << dn.substr(0, 60);
  }
}

TEST_F(AddTest, MalformedRequestsAreRefused) {
  // Here sn has an empty list of values, not one empty string. A request without any attributes,
  // tested next, gets a different code.
  UpdateOutcome empty_value = add(writer_, kCarol, {{"objectClass", {"inetOrgPerson"}}, {"sn", {}}});
  EXPECT_EQ(empty_value.code, kLdapProtocolError);
  UpdateOutcome nothing = add(writer_, kCarol, {});
  EXPECT_EQ(nothing.code, kLdapOperationsError);
  EXPECT_EQ(nothing.message, "No Attributes??");
  // Uses admin_ so that missing rights are not what turns these DNs away: one is empty, the other
  // has no "=".
  EXPECT_EQ(add(admin_, "", carol()).code, kLdapInvalidDnSyntax);
  EXPECT_EQ(add(admin_, "carol", carol()).code, kLdapInvalidDnSyntax);
  EXPECT_FALSE(store_->entry_exists(speed_, kCarol));
}

}  // namespace
}  // namespace kestrune::ldap
