// Bank operations: the layout version check, referral rules and the
// referrals left for the LDAP layer, and the RootDSE entry.
#include <gtest/gtest.h>

#include <fstream>

#include "bank_test_support.h"

namespace kestrune::store {
namespace {

using testing::BankFixture;

TEST(Referrals, RulesAndScopes) {
  auto rules = parse_referral_rules({"ldap://far.example:389/ou=remote,dc=x ou=remote,dc=x",
                                     "ldap://host:389 ou=plain, dc=x", "\"ldap://a b/cn=z\" ou=quoted,dc=x",
                                     "noslash ou=bad,dc=x", "ldap://lonely/"});
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].dn, "ou=remote,dc=x");
  EXPECT_EQ(rules[1].dn, "ou=plain,dc=x");
  EXPECT_EQ(rules[2].urls[0].first, "ldap://a%20b");

  struct Case {
    const char* dn;
    int scope;
    std::vector<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {"ou=remote,dc=x", kScopeBase, {{"ldap://far.example:389/ou=remote,dc=x"}}},
      {"OU=Remote,dc=x", kScopeBase, {{"ldap://far.example:389/ou=remote,dc=x"}}},
      {"cn=a,ou=remote,dc=x", kScopeBase, {}},
      // No DN part: the requested DN is referred to.
      {"ou=plain,dc=x", kScopeBase, {{"ldap://host:389/ou=plain,dc=x"}}},
      {"dc=x", kScopeOneLevel, {{"ldap://far.example:389/ou=remote,dc=x"}, {"ldap://host:389/ou=plain,dc=x"},
                                {"ldap://a%20b/cn=z"}}},
      {"dc=x", kScopeSubtree, {{"ldap://far.example:389/ou=remote,dc=x"}, {"ldap://host:389/ou=plain,dc=x"},
                               {"ldap://a%20b/cn=z"}}},
      {"c=x", kScopeSubtree, {}},  // "dc=x" ends with "c=x", but not at an RDN boundary
  };
  for (const Case& c : cases) EXPECT_EQ(referrals_for(rules, c.dn, c.scope), c.expected) << c.dn << c.scope;
}

TEST(DbVersion, Ordering) {
  EXPECT_EQ(db_version_compare("v2.0e", "v2.0e"), 0);
  EXPECT_LT(db_version_compare("v1.0i", "v1.0j"), 0);
  EXPECT_LT(db_version_compare("v1.0j", "v2.0e"), 0);
  EXPECT_GT(db_version_compare("v10.0", "v2.0e"), 0);
  EXPECT_EQ(db_version_compare("x", "v2.0e"), 0);
}

class DataBankTest : public BankFixture {};

TEST_F(DataBankTest, NewWorkAreaGetsTheLayoutVersionAndOldOnesAreRefused) {
  open();
  std::ifstream in(work_ + "/bins/db_version.keep");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "v2.0e");
  bank_.reset();
  std::ofstream(work_ + "/bins/db_version.keep") << "v1.0a\n";
  DataBank old;
  DataBankOptions options;
  options.access_settings = settings_;
  EXPECT_FALSE(old.open(work_, {}, ini_, options));
  std::ofstream(work_ + "/bins/db_version.keep") << "unversioned\n";
  DataBank plain;
  EXPECT_TRUE(plain.open(work_, {}, ini_, options));
}

TEST_F(DataBankTest, ReferralsAnswer10AndSearchLeavesThem) {
  load_ini("referral ldap://far.example/ou=remote,dc=x ou=remote,dc=x\n");
  open({"dc=x"});
  DATA_SPEED speed(foundation::current_thread_identity());
  StoreResult own = bank_->add(&speed, "ou=remote,dc=x", entry_of({{"objectClass", "organizationalUnit"},
                                                                   {"ou", "remote"}}),
                               std::nullopt, "");
  EXPECT_EQ(own.code, kResultReferral);
  EXPECT_EQ(own.message, "LDAP Referral");
  ASSERT_EQ(speed.referrals.size(), 1u);
  EXPECT_EQ(speed.referrals[0][0], "ldap://far.example/ou=remote,dc=x");
  EXPECT_EQ(bank_->remove(&speed, "ou=remote,dc=x").code, kResultReferral);
  EXPECT_EQ(bank_->compare(&speed, "ou=remote,dc=x", "ou", "remote").code, kResultReferral);
  ASSERT_TRUE(add_unit("ou=here,dc=x", "here").ok());
  EXPECT_EQ(bank_->rename(&speed, "ou=here,dc=x", "ou=h2", true, std::string_view("ou=remote,dc=x")).code,
            kResultUnwilling);
  auto filter = filter_test(kFilterPresent, "objectClass");
  SearchResult result = bank_->search(&speed, "dc=x", SearchOptions(), *filter);
  EXPECT_EQ(result.code, kResultSuccess);
  EXPECT_EQ(result.dns, std::vector<std::string>{"ou=here,dc=x"});
  ASSERT_EQ(speed.referrals.size(), 1u);
  // Version 2 sessions are left without referral lists.
  DATA_SPEED old(foundation::current_thread_identity());
  old.protocol_version = 2;
  bank_->search(&old, "dc=x", SearchOptions(), *filter);
  EXPECT_TRUE(old.referrals.empty());
}

TEST_F(DataBankTest, RootDseValuesAndRefresh) {
  load_ini("default_dn dc=example,dc=com\n");
  open({"dc=example,dc=com", "o=second"});
  ASSERT_TRUE(bank_->rootdse_setup());
  EXPECT_EQ(values_of("dc=RootDSE", "namingContexts"), "dc=example,dc=com|o=second");
  EXPECT_EQ(values_of("dc=RootDSE", "supportedControl"),
            "1.2.840.113556.1.4.473|2.16.840.1.113730.3.4.9|1.2.840.113556.1.4.319|1.2.840.113556.1.4.473|"
            "1.2.840.113556.1.4.474");
  EXPECT_EQ(values_of("dc=RootDSE", "supportedLDAPVersion"), "3|2");
  EXPECT_EQ(values_of("dc=RootDSE", "subschemaSubentry"), "cn=schema,dc=RootDSE");
  EXPECT_EQ(values_of("dc=RootDSE", "defaultNamingContext"), "dc=example,dc=com");
  EXPECT_EQ(values_of("dc=RootDSE", "supportedLDAPPolicies"),
            "MaxConnections|MaxConnIdleTime|MaxQueryDuration|MaxResultSetSize");
  std::string now = values_of("dc=RootDSE", "currentTime");
  EXPECT_EQ(now.size(), 17u) << now;
  EXPECT_EQ(now.substr(14), ".0Z");
  // A second set-up replaces the entry instead of failing on it.
  EXPECT_TRUE(bank_->rootdse_setup());
  for (int scope : {kScopeBase, kScopeSubtree}) {
    SearchOptions options;
    options.scope = scope;
    auto nothing = filter_test(kFilterEquality, "cn", "nobody");
    EXPECT_EQ(bank_->search(nullptr, "DC=rootdse", options, *nothing).dns, std::vector<std::string>{"dc=RootDSE"});
  }
}

// The journals and the change backup must never carry the RootDSE: it is
// this server's own description, rebuilt at every start.
TEST_F(DataBankTest, RootDseChangesReachNoChangeListener) {
  open({"dc=example,dc=com"});
  std::vector<std::string> heard;
  bank_->access().hooks().add_listener([&](const ChangeEvent& event) {
    heard.push_back(event.dn + (event.old_dn.empty() ? "" : " from " + event.old_dn));
  });
  ASSERT_TRUE(bank_->rootdse_setup());
  ASSERT_TRUE(bank_->rootdse_setup());  // the replacing path
  ASSERT_TRUE(bank_->rootdse_refresh());
  auto all = filter_test(kFilterPresent, "objectClass");
  EXPECT_EQ(bank_->search(nullptr, "dc=RootDSE", SearchOptions(), *all).dns.size(), 1u);
  // Nor when a client writes it or renames something onto it.
  Entry change;
  db_entry_add_text(change, kTagReplace, "currentTime", "20260101000000.0Z");
  EXPECT_TRUE(bank_->modify(nullptr, "DC=RootDSE", std::move(change), std::nullopt, "").ok());
  ChangeEvent renamed;
  renamed.kind = ChangeKind::Rename;
  renamed.dn = "cn=x,dc=example,dc=com";
  renamed.old_dn = "dc=rootdse";
  bank_->access().hooks().notify(renamed);
  EXPECT_TRUE(heard.empty()) << heard.front();
  // Ordinary changes are still heard, once each.
  ASSERT_TRUE(bank_->create_missing_base_entries() == 1);
  EXPECT_EQ(heard, std::vector<std::string>{"dc=example,dc=com"});
}

// Schema changes found at start are applied once: by their verifier when
// there is one (it applies what it passed), else by the bank.
TEST_F(DataBankTest, SchemaChangesAreAppliedOnceByTheirVerifier) {
  open();
  bank_.reset();
  const std::string core = work_ + "/schema/core.dat";
  std::string text = testing::read_all_bytes(core);
  const std::string before = "[2.5.4.13]description = string\n";
  ASSERT_NE(text.find(before), std::string::npos);
  text.replace(text.find(before), before.size(), "[2.5.4.13]description = string SINGLE-VALUE\n");
  testing::write_all_bytes(core, text);

  int calls = 0;
  std::size_t pending_seen = 0;
  bank_ = std::make_unique<DataBank>();
  DataBankOptions options;
  options.access_settings = settings_;
  options.verify_schema_changes = [&](DataAccess& access, schema::Schema& schema) {
    ++calls;
    pending_seen = schema.pending_new().size();
    return access.ready();  // passes, and (unlike the real one) leaves the changes pending
  };
  ASSERT_TRUE(bank_->open(work_, {"dc=example,dc=com"}, ini_, options));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pending_seen, 1u);
  EXPECT_EQ(bank_->schema().pending_new().size(), 1u);
  EXPECT_FALSE(bank_->schema().field_by_name("description")->single_value());

  // Without a verifier the bank applies them itself.
  bank_.reset();
  bank_ = std::make_unique<DataBank>();
  options.verify_schema_changes = nullptr;
  ASSERT_TRUE(bank_->open(work_, {"dc=example,dc=com"}, ini_, options));
  EXPECT_TRUE(bank_->schema().pending_new().empty());
  EXPECT_TRUE(bank_->schema().field_by_name("description")->single_value());
}

TEST_F(DataBankTest, MissingBaseEntriesAreCreatedOnce) {
  open({"dc=example,dc=com", "ou=units,o=top"});
  EXPECT_EQ(bank_->create_missing_base_entries(), 2);
  EXPECT_EQ(bank_->create_missing_base_entries(), 0);
  EXPECT_EQ(values_of("ou=units,o=top", "ou"), "units");
}

}  // namespace
}  // namespace kestrune::store
