// Rights keywords, the DN normal form and DN pattern matching: the rules that
// decide which "user.dat" line covers which DN.
#include "ldap/service/rights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::ldap {
namespace {

TEST(RightsKeywords, WholeTokensWithoutCase) {
  struct Case {
    const char* field;
    int rights;
    int admin;
  };
  const std::vector<Case> cases = {
      {",SEARCH", kRightSearch, 0},
      {",ADMIN,SEARCH,MODIFY,MODRN,EXTENDED,HIDDEN20", 0x37 | (20 << 12), 1},
      {",ADD,DEL", kRightModify, 0},
      {"all", 0xFF, 0},
      {" search , Modify \r\n", 0x07, 0},
      {"SMALL", 0, 0},               // contains "ALL" but is not the keyword
      {"SEARCHING,ADDRESS", 0, 0},   // prefixes are not keywords either
      {"MODIFYX,ADMINISTRATOR", 0, 0},
      {"SEARCH,,", kRightSearch, 0},
      {"HIDDEN255", 255 << 12, 0},
      {"HIDDEN 7", 7 << 12, 0},
      {"HIDDEN256", 0, 0},           // would spill beyond the hidden bits
      {"HIDDEN-1,HIDDENX", 0, 0},
      {"HIDDEN3,HIDDEN9", 9 << 12, 0},
      {"\r\n", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    int admin = 0;
    EXPECT_EQ(parse_rights(c.field, &admin), c.rights) << c.field;
    EXPECT_EQ(admin, c.admin) << c.field;
  }
  EXPECT_EQ(hidden_level(parse_rights("SEARCH,HIDDEN20", nullptr)), 20);
  EXPECT_EQ(kRightsAdministrator, 0xFF0FF);
}

// Rights are compared on the DN the store acts on: its normal form, as its
// lookup key.
TEST(DnRightsKey, TheStoresNormalFormWithoutCase) {
  struct Case {
    const char* dn;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"CN=Alice,DC=Example", "cn=alice,dc=example"},
      {"cn=a, ou=b,  dc=x", "cn=a,ou=b,dc=x"},
      {"  cn=a ,dc=x  ", "cn=a,dc=x"},
      {"cn = a,dc=x", "cn=a,dc=x"},
      {"cn=Two Words,dc=x", "cn=two words,dc=x"},
      {"cn=a\\, b,dc=x", "cn=a\\, b,dc=x"},       // escaped comma is no separator
      {"cn=\"a, b\",dc=x", "cn=a\\, b,dc=x"},     // nor is a quoted one
      {"cn=\\41nn,dc=x", "cn=ann,dc=x"},           // hex escapes spell their byte
      // The store cuts the blank, so the rights must see "cn=trail" too.
      {"cn=trail\\ ,dc=x", "cn=trail,dc=x"},
      // Control octets compare as a blank (RFC 4518 maps them so), exactly
      // as the store's key does: still the DN the store acts on.
      {"cn=a\\0Ab,dc=x", "cn=a b,dc=x"},
      {"cn=ZOË  Ångström,dc=x", "cn=zoë ångström,dc=x"},  // Unicode case, inner blanks
      {" Admin ", "admin"},                         // a "user.dat" name is no DN
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dn_rights_key(c.dn), c.key) << c.dn;
}

TEST(DnPattern, MatchesAtRdnBoundariesWithoutCase) {
  struct Case {
    const char* pattern;
    const char* dn;
    bool matches;
  };
  const std::vector<Case> cases = {
      // A file pattern "dc=x" is stored as "*dc=x": the subtree of dc=x.
      {"*dc=x", "dc=x", true},
      {"*dc=x", "cn=a,dc=x", true},
      {"*dc=x", "cn=a,ou=b,dc=x", true},
      {"*dc=x", "cn=a,xdc=x", false},
      {"*dc=x", "cn=a,dc=x,dc=y", false},
      {"*dc=x", "cn=a\\,dc=x", false},          // one RDN whose value holds ",dc=x"
      {"*dc=x", "CN=A,DC=X", true},
      {"*OU=Restricted,dc=x", "cn=a,ou=restricted,dc=x", true},
      {"*ou=restricted,dc=x", "cn=a, OU=Restricted, DC=x", true},
      // "*," covers only what lies below.
      {"*,dc=x", "dc=x", false},
      {"*,dc=x", "cn=a,dc=x", true},
      {"*,dc=x", "cn=a,xdc=x", false},
      // Globs inside the pattern still work, starting at a boundary.
      {"*ou=*,dc=x", "cn=a,ou=people,dc=x", true},
      {"*ou=*,dc=x", "cn=a,xou=people,dc=x", false},
      {"*cn=?,dc=x", "cn=b,dc=x", true},
      {"*cn=?,dc=x", "cn=bb,dc=x", false},
      // "*" alone: everything, the empty DN too.
      {"*", "", true},
      {"*", "cn=a,dc=x", true},
      {"**x", "cn=a,xdc=x", true},              // an explicit inner "*" is a plain glob
      // Without the leading "*": the whole DN (the rule of an entry-password bind).
      {"cn=a,dc=x", "cn=a,dc=x", true},
      {"cn=a,dc=x", "CN=A, DC=X", true},
      {"cn=a,dc=x", "cn=b,cn=a,dc=x", false},
      {"", "", true},
      {"", "cn=a", false},
      // Spellings the store reads as the same DN are the same DN here.
      {"cn=ann,dc=x", "cn=\\41nn,dc=x", true},
      {"*ou=a\\,b,dc=x", "cn=z,ou=\"a,b\",dc=x", true},
      {"*ou=b,dc=x", "cn=z,ou=a\\,b,dc=x", false},  // "a,b" is one value, not ou=b
      {"* , OU=People, DC=x", "cn=a,ou=people,dc=x", true},
      {"*,", "cn=a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dn_pattern_matches(c.pattern, c.dn), c.matches) << c.pattern << " vs " << c.dn;
  }
}

}  // namespace
}  // namespace kestrune::ldap
