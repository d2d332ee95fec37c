// Modify: the rights it needs (ADD and DEL both), the attribute checker's
// verdicts (17 unknown, 19 hidden), and the RFC 4511 change semantics the
// handler works out before the store sees whole-attribute replacements -
// value deletes, duplicate adds, replace, increment, the naming value.
#include <gtest/gtest.h>

#include "update_test_support.h"

namespace kestrune::ldap {
namespace {

using update_testing::kAlice;
using Values = std::vector<std::string>;

class ModifyTest : public update_testing::UpdateTest {
 protected:
  // Encodes the changes and decodes them again before calling the handler, so the tests feed
  // modify_request what the protocol codec yields rather than a hand-built message.
  UpdateOutcome modify(const std::shared_ptr<UserRecord>& as, std::string_view dn, std::vector<LdapChange> changes) {
    auto request = decode(kLdapModifyRequest, ldap_encode_modify_request(dn, changes));
    UpdateContext c = context(as);
    return modify_request(c, *request);
  }
};

// A replace both removes and writes values, which is why one half of the rights is not enough:
// adder_ is refused just like a user with no rule.
TEST_F(ModifyTest, RightsNeedAddAndDeleteOnTheEntry) {
  struct Case {
    const char* who;
    // A pointer to member lets the table name a fixture user; this->*c.user fetches the record
    // when the row runs.
    std::shared_ptr<UserRecord> ModifyTest::*user;
    int code;
  };
  const std::vector<Case> cases = {
      {"all rights below people", &ModifyTest::writer_, kLdapSuccess},
      {"ADD and DEL without the MODIFY keyword", &ModifyTest::editor_, kLdapSuccess},
      {"ADD only", &ModifyTest::adder_, kLdapInsufficientAccessRights},
      {"search only", &ModifyTest::reader_, kLdapInsufficientAccessRights},
      {"no rule at all", &ModifyTest::nobody_, kLdapInsufficientAccessRights},
  };
  for (const Case& c : cases) {
    // The count is taken before the call so that the refusal rows can show that the handler
    // stopped without asking the store anything, not merely that it answered with an error.
    const int before = store_->calls;
    UpdateOutcome out = modify(this->*c.user, kAlice, {{kChangeReplace, "sn", {"Jones"}}});
    EXPECT_EQ(out.code, c.code) << c.who << ": " << out.message;
    if (c.code == kLdapInsufficientAccessRights) {
      EXPECT_EQ(out.message, std::string("You do not have modify access to dn=") + kAlice) << c.who;
      EXPECT_EQ(store_->calls, before) << c.who << ": a refused modify reached the store";
    }
  }
  // A writer's rights end at ou=people: the group is out of reach.
  EXPECT_EQ(modify(writer_, "cn=staff,ou=groups,dc=example,dc=com", {{kChangeReplace, "gidNumber", {"5"}}}).code,
            kLdapInsufficientAccessRights);
}

// Each row gives one request and the values expected afterwards. The requests are worked out as a
// whole before anything is stored: replacing mail and then deleting the absent telephoneNumber
// fails on the second change, and mail still has its two old values.
TEST_F(ModifyTest, ChangeSemanticsFollowTheProtocol) {
  struct Case {
    const char* what;
    std::vector<LdapChange> changes;
    int code;
    const char* attribute;
    Values after;  // the attribute's values afterwards (checked on success and, unchanged, on failure)
  };
  // These are the values mail starts with, in order. Failure rows on mail expect exactly this
  // list, and an added value is expected behind it.
  const Values mails = {"alice@example.com", "a.smith@example.com"};
  const std::vector<Case> cases = {
      {"add a value", {{kChangeAdd, "mail", {"al@example.com"}}}, kLdapSuccess, "mail",
       {"alice@example.com", "a.smith@example.com", "al@example.com"}},
      {"add a value already there (case differs)", {{kChangeAdd, "mail", {"ALICE@example.com"}}},
       kLdapAttributeOrValueExists, "mail", mails},
      {"add without values", {{kChangeAdd, "mail", {}}}, kLdapProtocolError, "mail", mails},
      {"delete one value keeps the others", {{kChangeDelete, "mail", {"A.Smith@example.com"}}}, kLdapSuccess, "mail",
       {"alice@example.com"}},
      {"delete a value that is not there", {{kChangeDelete, "mail", {"bob@example.com"}}}, kLdapNoSuchAttribute,
       "mail", mails},
      {"delete the whole attribute", {{kChangeDelete, "mail", {}}}, kLdapSuccess, "mail", {}},
      {"delete an attribute the entry lacks", {{kChangeDelete, "telephoneNumber", {}}}, kLdapNoSuchAttribute, "mail",
       mails},
      {"replace", {{kChangeReplace, "mail", {"new@example.com"}}}, kLdapSuccess, "mail", {"new@example.com"}},
      {"replace with nothing removes", {{kChangeReplace, "mail", {}}}, kLdapSuccess, "mail", {}},
      {"delete then add in one request", {{kChangeDelete, "mail", {}}, {kChangeAdd, "mail", {"only@example.com"}}},
       kLdapSuccess, "mail", {"only@example.com"}},
      {"a later failure undoes nothing stored", {{kChangeReplace, "mail", {"x@example.com"}},
                                                 {kChangeDelete, "telephoneNumber", {}}},
       kLdapNoSuchAttribute, "mail", mails},
      {"alias name is the field", {{kChangeReplace, "surname", {"Jones"}}}, kLdapSuccess, "sn", {"Jones"}},
      {"attribute options are understood", {{kChangeReplace, "sn;lang-en", {"Jones"}}}, kLdapSuccess, "sn",
       {"Jones"}},
      {"the naming value cannot go", {{kChangeDelete, "uid", {"alice"}}}, kLdapNotAllowedOnRdn, "uid", {"alice"}},
      {"the naming value may be kept while others change", {{kChangeAdd, "uid", {"asmith"}}}, kLdapSuccess, "uid",
       {"alice", "asmith"}},
  };
  for (const Case& c : cases) {
    // Successful rows change the entry, so the tree is rebuilt for each one. Otherwise the row
    // that deletes all of mail would leave nothing for the later rows that expect both addresses.
    build_tree();
    UpdateOutcome out = modify(writer_, kAlice, c.changes);
    EXPECT_EQ(out.code, c.code) << c.what << ": " << out.message;
    // This is checked for failures too, since a right result code would not show a partly applied
    // request.
    EXPECT_EQ(store_->values(kAlice, c.attribute), c.after) << c.what;
  }
}

// The store gets end results instead of the client's steps. Deleting one of the two mail values
// becomes a replacement with the one left over, and deleting cn without naming a value becomes a
// delete of the attribute.
TEST_F(ModifyTest, StoreReceivesOnlyWholeAttributeReplacementsAndDeletes) {
  ASSERT_EQ(modify(writer_, kAlice, {{kChangeDelete, "mail", {"alice@example.com"}}, {kChangeDelete, "cn", {}}}).code,
            kLdapSuccess);
  // These are fatal checks because the lines below dereference the entry and index its attributes.
  ASSERT_TRUE(store_->last_entry);
  const auto& sent = store_->last_entry->attributes;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "mail");
  EXPECT_EQ(sent[0].tag, store::kTagReplace);
  ASSERT_EQ(sent[0].values.size(), 1u);
  // The length is given because a plain C string would end at the zero byte: 19 characters of
  // address plus the terminator make 20.
  EXPECT_EQ(sent[0].values[0].bytes, std::string("a.smith@example.com\0", 20));  // text keeps its terminator
  EXPECT_EQ(sent[1].name, "cn");
  EXPECT_EQ(sent[1].tag, store::kTagDelete);
  // The store is also told on whose behalf it acts, by the DN of the bound user, and the context
  // text goes along with it.
  EXPECT_EQ(store_->last_user, std::optional<std::string>("uid=writer,dc=example,dc=com"));
  EXPECT_EQ(store_->last_context, "127.0.0.1");
}

// Both kinds of bad name are found by the handler itself, with its own code and message, so the
// store's call count must not move.
TEST_F(ModifyTest, UnknownAndHiddenNamesAreRefusedBeforeTheStore) {
  struct Case {
    const char* what;
    std::shared_ptr<UserRecord> ModifyTest::*user;
    std::vector<LdapChange> changes;
    int code;
    std::string message;
  };
  // In the row with two bad names the hidden one comes first and the unknown one second, and both
  // code and message are those of the second. Checking therefore goes on after the first error.
  const std::vector<Case> cases = {
      {"unknown name", &ModifyTest::writer_, {{kChangeReplace, "favouriteColour", {"red"}}},
       kLdapUndefinedAttributeType, "Failed to Modify Entry: Attempting to use an Unknown Field {favouriteColour}"},
      {"hidden name", &ModifyTest::writer_, {{kChangeReplace, "userPassword", {"x"}}}, kLdapConstraintViolation,
       "Failed to Modify Entry: Attempting to use a Hidden Field and not allowed access {userPassword}"},
      {"the last error wins", &ModifyTest::writer_,
       {{kChangeReplace, "userPassword", {"x"}}, {kChangeReplace, "favouriteColour", {"red"}}},
       kLdapUndefinedAttributeType, "Failed to Modify Entry: Attempting to use an Unknown Field {favouriteColour}"},
  };
  for (const Case& c : cases) {
    const int before = store_->calls;
    UpdateOutcome out = modify(this->*c.user, kAlice, c.changes);
    EXPECT_EQ(out.code, c.code) << c.what;
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(store_->calls, before) << c.what;
  }
  // Hidden level 20 and more: names pass to the store's own verdict.
  EXPECT_EQ(modify(admin_, kAlice, {{kChangeReplace, "userPassword", {"{SSHA}bmV3"}}}).code, kLdapSuccess);
  // Success alone would not prove that the value arrived, so it is read back from the store.
  EXPECT_EQ(store_->values(kAlice, "userPassword"), Values{"{SSHA}bmV3"});
}

// The handler turns an increment into a plain replacement with the computed number; the store must
// not see the increment operation itself.
TEST_F(ModifyTest, IncrementIsAppliedOrRefusedNeverPassedOn) {
  store_->put("uid=bob,ou=people,dc=example,dc=com",
              {{"objectClass", "posixAccount"}, {"uid", "bob"}, {"uidNumber", "1000"}, {"cn", "Bob"}});
  const char* bob = "uid=bob,ou=people,dc=example,dc=com";
  struct Case {
    const char* what;
    LdapChange change;
    int code;
    Values after;
  };
  // The rows share one entry and depend on their order: 1000 + 5 = 1005, then 1005 - 7 = 998, and
  // every later row is refused and must leave 998. Adding 9223372036854775807 to 998 would
  // overflow a signed 64-bit number, so it is refused instead of wrapping.
  const std::vector<Case> cases = {
      {"by five", {kChangeIncrement, "uidNumber", {"5"}}, kLdapSuccess, {"1005"}},
      {"by a negative amount", {kChangeIncrement, "uidNumber", {"-7"}}, kLdapSuccess, {"998"}},
      {"two amounts", {kChangeIncrement, "uidNumber", {"1", "2"}}, kLdapProtocolError, {"998"}},
      {"no amount", {kChangeIncrement, "uidNumber", {}}, kLdapProtocolError, {"998"}},
      {"not a number", {kChangeIncrement, "uidNumber", {"1x"}}, kLdapInvalidAttributeSyntax, {"998"}},
      {"a text field", {kChangeIncrement, "cn", {"1"}}, kLdapConstraintViolation, {"998"}},
      {"past 64 bits", {kChangeIncrement, "uidNumber", {"9223372036854775807"}}, kLdapConstraintViolation, {"998"}},
      {"an absent attribute", {kChangeIncrement, "gidNumber", {"1"}}, kLdapNoSuchAttribute, {"998"}},
  };
  for (const Case& c : cases) {
    UpdateOutcome out = modify(writer_, bob, {c.change});
    EXPECT_EQ(out.code, c.code) << c.what << ": " << out.message;
    EXPECT_EQ(store_->values(bob, "uidNumber"), c.after) << c.what;
    // The loop does not reset last_entry, so after a refused row this may look at the entry an
    // earlier row sent; the check holds for either.
    if (store_->last_entry) {
      for (const auto& a : store_->last_entry->attributes) EXPECT_NE(a.tag, kChangeIncrement) << c.what;
    }
  }
}

TEST_F(ModifyTest, UnknownOperationAndMalformedRequestsAnswerProtocolError) {
  // The raw 4 serves as an operation the handler does not know. An empty attribute name gets the
  // same answer.
  EXPECT_EQ(modify(writer_, kAlice, {{4, "sn", {"x"}}}).code, kLdapProtocolError);
  EXPECT_EQ(modify(writer_, kAlice, {{kChangeReplace, "", {"x"}}}).code, kLdapProtocolError);
  // An empty change list is well formed but asks for nothing, and it has its own answer, an
  // operations error with a fixed text.
  UpdateOutcome none = modify(writer_, kAlice, {});
  EXPECT_EQ(none.code, kLdapOperationsError);
  EXPECT_EQ(none.message, "No Attributes??");
  EXPECT_EQ(modify(writer_, "no equals sign", {{kChangeReplace, "sn", {"x"}}}).code, kLdapInvalidDnSyntax);
}

TEST_F(ModifyTest, MissingEntryNamesTheMatchedDnAndReferralsCarryTheirUrls) {
  // The DN is well formed and within the writer's rights, so the lookup is what fails. The matched
  // DN is the parent, the part of the name that does exist.
  UpdateOutcome missing = modify(writer_, "uid=nobody,ou=people,dc=example,dc=com", {{kChangeReplace, "sn", {"x"}}});
  EXPECT_EQ(missing.code, kLdapNoSuchObject);
  EXPECT_EQ(missing.matched_dn, update_testing::kPeople);
  EXPECT_EQ(missing.message, "Use Add command as DN does not exist");

  // The fake store holds referrals under the normalised key. The request below is written with
  // spaces after the commas, so it finds the referral just when the DN is normalised on the way,
  // and the URL comes back without those spaces.
  store_->referral_dns.insert(store::dn_key("ou=remote,ou=people,dc=example,dc=com"));
  UpdateOutcome referral = modify(writer_, "ou=remote, ou=people, dc=example, dc=com", {{kChangeReplace, "sn", {"x"}}});
  EXPECT_EQ(referral.code, kLdapReferral);
  EXPECT_EQ(referral.referrals, Values{"ldap://other.example.com/ou=remote,ou=people,dc=example,dc=com"});
}

// The modify() helper builds its context internally, so this test repeats its steps to be able to
// clear the store before the call.
TEST_F(ModifyTest, WithoutAStoreTheAnswerIsUnavailable) {
  auto request = decode(kLdapModifyRequest, ldap_encode_modify_request(kAlice, std::vector<LdapChange>{
                                                                                   {kChangeReplace, "sn", {"x"}}}));
  UpdateContext c = context(writer_);
  c.store = nullptr;
  EXPECT_EQ(modify_request(c, *request).code, kLdapUnavailable);
}

}  // namespace
}  // namespace kestrune::ldap
