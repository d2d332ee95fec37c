// DN normal form and RDN-boundary operations: one normal form for every DN
// the store acts on, and ancestry decided at RDN boundaries only.
#include <gtest/gtest.h>

#include "store/data_access.h"
#include "store/dn.h"

namespace kestrune::store {
namespace {

TEST(DnNormalForm, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: no normal form
  };
  const Case cases[] = {
      {"cn=John, ou=People,  dc=north ,dc=test", "cn=John,ou=People,dc=north,dc=test"},
      {"  CN = Ann ", "CN=Ann"},
      {"cn=\"Doe, John\",dc=x", "cn=Doe\\, John,dc=x"},
      {"cn=\\41nn,dc=x", "cn=Ann,dc=x"},
      {"cn=a\\,b,dc=x", "cn=a\\,b,dc=x"},
      {"cn=a\\\\b", "cn=a\\\\b"},
      // A multi-valued RDN: its AVAs in one order whichever order they came in.
      {"cn=a+sn=b", "cn=a+sn=b"},
      {"sn=b + CN=a,dc=x", "CN=a+sn=b,dc=x"},
      {"cn=a\\+sn=b", "cn=a\\+sn=b"},  // an escaped "+" stays in the value
      {"cn=a+b", "cn=a\\+b"},           // as does one no type follows
      {"cn=x+sn=a\\,b+uid=z", "cn=x+sn=a\\,b+uid=z"},
      {"cn=a\\0Ab,dc=x", "cn=a\\0Ab,dc=x"},  // a line feed can never hide in a DN
      {"cn=a\\09", "cn=a\\09"},
      {"cn=", "cn="},
      {"", ""},
      {"nodn", nullptr},
      {"cn=a,junk", nullptr},
      {"cn=a,", nullptr},
  };
  for (const Case& c : cases) {
    auto got = dn_normal_form(c.in);
    if (!c.out) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
      // The normal form of a normal form is itself.
      EXPECT_EQ(dn_normal_form(*got).value_or("?"), *got) << c.in;
    }
  }
}

// The comparison key: one key for every spelling of a DN that names the
// same entry (RFC 4517 distinguishedNameMatch with RFC 4518 preparation).
TEST(DnKey, SpellingsOfOneDnShareTheKey) {
  const std::vector<std::pair<const char*, const char*>> same = {
      {"cn=Zoë Ångström,dc=x", "CN=ZOË ÅNGSTRÖM,DC=X"},
      {"cn=Alice  Anders,dc=x", "cn=alice anders,dc=x"},
      {"cn=Multi+sn=Valued,dc=x", "SN=valued+cn=multi,dc=x"},
      {"cn=Doe\\, John,dc=x", "cn=doe\\, john,dc=x"},
      {"cn=\xef\xac\x81le,dc=x", "cn=file,dc=x"},  // the ligature fi under NFKC
  };
  for (const auto& [a, b] : same) {
    auto na = dn_normal_form(a);
    auto nb = dn_normal_form(b);
    ASSERT_TRUE(na && nb) << a;
    EXPECT_EQ(dn_key(*na), dn_key(*nb)) << a << " / " << b;
    EXPECT_EQ(dn_key(dn_key(*na)), dn_key(*na)) << a;
    EXPECT_TRUE(dn_equal(*na, *nb)) << a;
  }
  const std::vector<std::pair<const char*, const char*>> different = {
      {"cn=a b,dc=x", "cn=ab,dc=x"},
      {"cn=a+sn=b,dc=x", "cn=a\\+sn=b,dc=x"},
      {"cn=zoe,dc=x", "cn=zoë,dc=x"},
  };
  for (const auto& [a, b] : different) EXPECT_NE(dn_key(*dn_normal_form(a)), dn_key(*dn_normal_form(b))) << a;
  EXPECT_TRUE(dn_is_under("cn=a,OU=ÉQUIPE,dc=x", "ou=équipe,dc=x", false));
  EXPECT_FALSE(dn_is_under("cn=a,ou=xéquipe,dc=x", "ou=équipe,dc=x", false));
}

TEST(DnSplit, OnlyUnescapedCommasSeparate) {
  auto parts = dn_split("cn=a\\,b,ou=\"x,y\",dc=z");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "cn=a\\,b");
  EXPECT_EQ(parts[1], "ou=\"x,y\"");
  EXPECT_EQ(dn_parent("cn=a\\,b,dc=z"), "dc=z");
  EXPECT_EQ(dn_parent("dc=z"), "");
  EXPECT_EQ(dn_first_rdn("cn=a\\\\,dc=z"), "cn=a\\\\");
}

TEST(DnAncestry, RdnBoundariesWithoutCase) {
  struct Case {
    const char* dn;
    const char* ancestor;
    bool or_self;
    bool under;
  };
  const Case cases[] = {
      {"cn=a,ou=x,dc=y", "ou=x,dc=y", false, true},
      {"cn=a,OU=X,dc=y", "ou=x,DC=Y", false, true},
      {"cn=a,xou=x,dc=y", "ou=x,dc=y", false, false},
      {"ou=x,dc=y", "ou=x,dc=y", false, false},
      {"ou=x,dc=y", "ou=x,dc=y", true, true},
      {"cn=a\\,ou=x,dc=y", "ou=x,dc=y", false, false},  // the comma is part of the value
      {"cn=a,dc=y", "", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(dn_is_under(c.dn, c.ancestor, c.or_self), c.under) << c.dn;
  EXPECT_EQ(dn_replace_suffix("cn=a,ou=x,dc=y", "ou=x,dc=y", "ou=z,dc=y").value_or("?"), "cn=a,ou=z,dc=y");
  EXPECT_FALSE(dn_replace_suffix("cn=a,ou=xx,dc=y", "ou=x,dc=y", "ou=z").has_value());
  auto parts = rdn_parts("cn=Doe\\, John");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->type, "cn");
  EXPECT_EQ(parts->value, "Doe, John");
}

TEST(DnToDirectory, BucketsHashesAndTheCollision) {
  const std::string h_test = dn_hash_component("test", ',');
  const std::string h_north = dn_hash_component("north", ',');
  // "north" has odd length: the comma after it joins the second sum.
  EXPECT_EQ(h_north, dn_hash_component("north", ','));
  EXPECT_NE(h_north, dn_hash_component("north", '\0'));
  EXPECT_EQ(dn_to_directory("/b", "cn=John,ou=People,dc=north,dc=test", false).value_or("?"),
            "/b/" + dn_hash_component("test", '\0') + "/" + h_north + "/" + dn_hash_component("People", ',') + "/j");
  EXPECT_EQ(dn_to_directory("/b", "cn=John,dc=test", true).value_or("?"),
            "/b/" + dn_hash_component("test", '\0') + "/" + dn_hash_component("John", ','));
  // Ann and Bob under one parent: one parent directory, two buckets.
  auto ann = dn_to_directory("/b", "cn=Ann,ou=x,dc=y", false).value();
  auto bob = dn_to_directory("/b", "cn=Bob,ou=x,dc=y", false).value();
  EXPECT_EQ(ann.substr(0, ann.size() - 1), bob.substr(0, bob.size() - 1));
  EXPECT_EQ(ann.back(), 'a');
  EXPECT_EQ(bob.back(), 'b');
  EXPECT_EQ(dn_to_directory("/b", "cn=#1,dc=y", false).value().back(), '#');
  // Two different parents whose children share one folder.
  EXPECT_EQ(dn_to_directory("/b", "ou=abcd,dc=y", true), dn_to_directory("/b", "ou=cdab,dc=y", true));
  EXPECT_FALSE(dn_to_directory("/b", "nothing", false).has_value());
  // Every hash character is a safe file name character.
  for (int c = 0; c < 256; ++c) {
    std::string value(1, static_cast<char>(c == 0 ? 1 : c));
    for (char h : dn_hash_component(value, ',')) EXPECT_EQ(std::string("\\/:*?\"<>|").find(h), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune::store
