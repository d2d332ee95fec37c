// Password coding of CODED_* fields: the scheme precedence, the forms written,
// and values that already carry a tag kept as they are.
#include "schema/password_coding.h"

#include <gtest/gtest.h>

namespace kestrune::schema {
namespace {

// Name and flags are the only members set; the rest keep SchemaField's defaults, so what the tests
// see comes from the flags.
SchemaField coded(uint32_t flags) {
  SchemaField f;
  f.name = "userPassword";
  f.flags = flags;
  return f;
}

TEST(PasswordCoding, SchemePrecedence) {
  using foundation::PasswordScheme;
  // The coded rows pile a stronger flag on the weaker ones, so they pass only if the stronger one
  // is picked: SHA over MD5, MD5 over crypt. Without a coding flag the answer is nullopt, not some
  // default scheme.
  const std::vector<std::pair<uint32_t, std::optional<PasswordScheme>>> cases = {
      {0, std::nullopt},
      {kFlagSingleValue, std::nullopt},
      {kFlagCodedCrypt, PasswordScheme::kCrypt},
      {kFlagCodedMd5 | kFlagCodedCrypt, PasswordScheme::kMd5},
      {kFlagCodedSha | kFlagCodedMd5 | kFlagCodedCrypt, PasswordScheme::kSha},
      {kFlagCodedAny, PasswordScheme::kSsha},
  };
  for (const auto& [flags, scheme] : cases) EXPECT_EQ(field_password_scheme(coded(flags)), scheme) << flags;
}

TEST(PasswordCoding, FormsPerScheme) {
  struct Case {
    uint32_t flags;
    std::string prefix;
    size_t length;
  };
  // Each length is the tag plus the coded form: "{md5}" has 5 characters and an MD5 digest in hex
  // has 32, which makes 37.
  const std::vector<Case> cases = {
      {kFlagCodedSsha, "{ssha}", 6 + foundation::kSshaFormLength},
      {kFlagCodedSha, "{sha}", 5 + foundation::kShaFormLength},
      {kFlagCodedMd5, "{md5}", 5 + 32},
      // The crypt scramble is reversible, so new values are written as SSHA.
      {kFlagCodedCrypt, "{ssha}", 6 + foundation::kSshaFormLength},
  };
  for (const Case& c : cases) {
    std::string out;
    const foundation::Result result = code_password(coded(c.flags), "secret", out);
    ASSERT_EQ(result.code, 0) << result.message;
    // With a start position of 0, rfind can match only at the front, so a result of 0 means the
    // value begins with the tag.
    EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << out;
    EXPECT_EQ(out.size(), c.length) << out;
    EXPECT_EQ(foundation::password_check("secret", out), 1) << out;
    EXPECT_EQ(foundation::password_check("Secret", out), 0) << out;
    EXPECT_TRUE(result.message.empty());
  }
  // The MD5 and SHA forms carry no salt, so a given password has one fixed text that can be
  // compared whole.
  std::string md5;
  ASSERT_TRUE(code_password(coded(kFlagCodedMd5), "secret", md5).ok());
  EXPECT_EQ(md5, "{md5}5ebe2294ecd0e0f08eab7690d2a6ee69");
  std::string sha;
  ASSERT_TRUE(code_password(coded(kFlagCodedSha), "secret", sha).ok());
  EXPECT_EQ(sha, "{sha}5en6G6MezRroT3XKqkdPOmY/BfQ=");
}

TEST(PasswordCoding, FreshSaltEachTime) {
  std::string a, b;
  ASSERT_TRUE(code_password(coded(kFlagCodedSsha), "same", a).ok());
  ASSERT_TRUE(code_password(coded(kFlagCodedSsha), "same", b).ok());
  EXPECT_NE(a, b);
}

TEST(PasswordCoding, TaggedValuesNeedNoCoding) {
  const SchemaField md5 = coded(kFlagCodedMd5);
  for (const char* tagged : {"{MD5}abc", "{ssha}x", "{SHA}y", "{crypt}ab", "{Crypt}ab"})
    EXPECT_FALSE(needs_password_coding(md5, tagged)) << tagged;
  // An unknown tag, an empty value and a blank before the brace all count as plain text.
  for (const char* plain : {"secret", "{ssh}x", "", " {MD5}x"})
    EXPECT_TRUE(needs_password_coding(md5, plain)) << plain;
  EXPECT_FALSE(needs_password_coding(coded(0), "secret"));
}

}  // namespace
}  // namespace kestrune::schema
