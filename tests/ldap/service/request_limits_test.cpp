// Request caps: the DN rules every operation's DNs pass before dispatch
// (size, UTF-8, no empty value) and the limits read from the settings.
#include "ldap/service/request_limits.h"

#include <gtest/gtest.h>

#include "foundation/ini_store.h"

namespace kestrune::ldap {
namespace {

TEST(RequestLimits, DnRules) {
  struct Case {
    std::string dn;
    bool within;
    bool syntax;
  };
  const std::vector<Case> cases = {
      {"", true, true},
      {"uid=a,dc=x", true, true},
      {"cn=Jos\xc3\xa9,dc=x", true, true},
      {"cn=a\\,b,dc=x", true, true},       // an escaped comma separates nothing
      {"cn=a+sn=b,dc=x", true, true},
      {"uid=,dc=x", true, false},          // empty value
      {"uid= ,dc=x", true, false},         // blanks only
      {"cn=a+sn=,dc=x", true, false},
      {"dc=x,uid=", true, false},
      {"cn=caf\xe9,dc=x", true, false},    // Latin-1, not UTF-8
      {"cn=\xc0\xaf,dc=x", true, false},   // overlong form
      {std::string(64 * 1024, 'x'), true, true},
      {std::string(64 * 1024 + 1, 'x'), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ldap_dn_within_limits(c.dn), c.within) << c.dn.substr(0, 40);
    EXPECT_EQ(ldap_dn_syntax_ok(c.dn), c.syntax) << c.dn.substr(0, 40);
  }
  std::string rdns;
  for (std::size_t i = 0; i < kLdapMaxDnRdns; ++i) rdns += (i ? ",a=1" : "a=1");
  EXPECT_TRUE(ldap_dn_within_limits(rdns));
  EXPECT_FALSE(ldap_dn_within_limits(rdns + ",a=1"));
}

TEST(RequestLimits, SettingsOrDefaults) {
  foundation::IniStore settings;
  ASSERT_TRUE(settings.load_table());
  LdapLimits defaults = ldap_limits_from(settings);
  EXPECT_EQ(defaults.max_pdu, kLdapDefaultMaxPdu);
  EXPECT_EQ(defaults.request_timeout, 30);
  settings.set("ldap_max_pdu", "4096");
  settings.set("ldap_request_timeout", "-5");  // not positive: the default stays
  settings.set("ldap_max_controls", "x");
  LdapLimits read = ldap_limits_from(settings);
  EXPECT_EQ(read.max_pdu, 4096u);
  EXPECT_EQ(read.request_timeout, 30);
  EXPECT_EQ(read.max_controls, defaults.max_controls);
}

}  // namespace
}  // namespace kestrune::ldap
