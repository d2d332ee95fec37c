// Message texts: one outside text put into a sentence and cut to 500 bytes,
// and the shared result type.
#include "foundation/text_format.h"

#include <gtest/gtest.h>

#include "foundation/result.h"

namespace kestrune::foundation {
namespace {

TEST(TextFormat, OneTextIsPlacedAndCut) {
  EXPECT_EQ(text_of("'%s' does not exists", "cn=a,dc=x"), "'cn=a,dc=x' does not exists");
  EXPECT_EQ(text_of("100%% of '%s'", "x"), "100% of 'x'");
  const std::string long_dn(2000, 'd');
  const std::string line = text_of("'%s' has leaf nodes", long_dn);
  EXPECT_EQ(line, "'" + std::string(500, 'd') + "' has leaf nodes");
  // A text with a "%" in it is a value, never a format.
  EXPECT_EQ(text_of("Invalid DN '%s'", "cn=%s%n"), "Invalid DN 'cn=%s%n'");
}

TEST(TextFormat, ResultIsCodeAndMessage) {
  Result done;
  EXPECT_TRUE(done.ok());
  Result busy{kLdapBusy, "busy"};
  EXPECT_FALSE(busy.ok());
  EXPECT_EQ(busy.code, 51);
}

}  // namespace
}  // namespace kestrune::foundation
