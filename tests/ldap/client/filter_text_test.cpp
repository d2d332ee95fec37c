// Filter texts into BER, as hand-computed octets: both the RFC 4515 forms
// and the short forms older callers write, and the texts that are refused.
#include "ldap/client/filter_text.h"

#include <gtest/gtest.h>

#include "../protocol/hex_octets.h"

namespace kestrune::ldap {
namespace {

using testing::hex;

std::string encoded(const std::string& text) {
  BerBuffer out;
  std::string error;
  EXPECT_TRUE(ldap_encode_filter_text(text, out, error)) << text << ": " << error;
  return hex(out.view());
}

TEST(FilterTextTest, EncodesEachForm) {
  struct Case {
    const char* text;
    const char* octets;
  };
  // Read (cn=x) as a3 07, then 04 02 "cn" and 04 01 "x"; (!(cn=x)) puts a2 09 before those nine
  // octets. In substrings 80 marks the start, 81 a middle part and 82 the end. An escaped \2a is a
  // plain octet, so that case stays an equality match (a3). Empty text encodes like (objectClass).
  const Case cases[] = {
      // [0] { [3] {objectClass, person}, [4] {cn, SEQUENCE {[0] a}} }
      {"(&(objectClass=person)(cn=a*))", "a022a315040b6f626a656374436c6173730406706572736f6ea4090402636e3003800161"},
      {"(!(cn=x))", "a209a3070402636e040178"},
      {"(age>5)", "a5080403616765040135"},
      {"(age>=5)", "a5080403616765040135"},
      {"(age<=5)", "a6080403616765040135"},
      {"(cn~=ab)", "a8080402636e04026162"},
      {"(objectClass)", "870b6f626a656374436c617373"},
      {"(cn=*)", "8702636e"},
      {"(cn=a*b*c)", "a40f0402636e3009800161810162820163"},
      {"(cn=*x*)", "a4090402636e3003810178"},
      {"(cn=a\\2a\\28)", "a3090402636e0403612a28"},
      {"(cn:dn:2.5.13.2:=Foo)", "a9168108322e352e31332e328202636e8303466f6f8401ff"},
      {"(&)", "a000"},
      {"  (cn=x)  ", "a3070402636e040178"},
      {"", "870b6f626a656374436c617373"},
  };
  for (const Case& c : cases) {
    std::string want = c.octets;
    EXPECT_EQ(encoded(c.text), want) << c.text;
  }
}

TEST(FilterTextTest, RefusesWhatIsNoFilter) {
  // In turn: no parentheses, one missing, one too many, an escape with one digit, an escape that
  // is not hex, no attribute, a bare parenthesis in a value, a filter wrapped twice, and a
  // wildcard in an extensible match.
  for (const char* text : {"cn=x", "(cn=x", "(cn=x))", "(cn=\\4)", "(cn=\\zz)", "(=x)", "(cn=a(b)", "((cn=x))",
                           "(cn:=a*)"}) {
    BerBuffer out;
    std::string error;
    EXPECT_FALSE(ldap_encode_filter_text(text, out, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // A hundred negations, none closed and none holding a test, must come back as a refusal.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "(!";
  BerBuffer out;
  std::string error;
  EXPECT_FALSE(ldap_encode_filter_text(deep, out, error));
}

}  // namespace
}  // namespace kestrune::ldap
