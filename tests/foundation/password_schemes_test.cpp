// Each stored password form: values made here verify, values made by other
// tools verify, and near misses (wrong password, case, short data) do not.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/password_schemes.h"

namespace kestrune::foundation {
namespace {

TEST(PasswordSchemes, FreshSshaFormHasFourOctetSaltAndVerifies) {
  std::string first, second;
  ASSERT_TRUE(make_ssha("Secret pass", {}, first));
  ASSERT_TRUE(make_ssha("Secret pass", {}, second));
  EXPECT_EQ(first.size(), kSshaFormLength);
  EXPECT_NE(first, second);  // fresh salt each time
  std::string octets;
  ASSERT_TRUE(base64_decode(first, octets));
  ASSERT_EQ(octets.size(), 24u);
  // Re-making with the stored value reuses its salt, so the form repeats.
  std::string again;
  ASSERT_TRUE(make_ssha("Secret pass", first, again));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again.substr(again.size() - 8), first.substr(first.size() - 8));
  EXPECT_EQ(password_check("Secret pass", "{SSHA}" + first), 1);
  EXPECT_EQ(password_check("Secret pass", "{ssha}" + first), 1);
  EXPECT_EQ(password_check("Secret pasS", "{SSHA}" + first), 0);
}

struct CheckCase {
  const char* password;
  const char* stored;
  int expected;
};

TEST(PasswordSchemes, CheckTable) {
  const std::vector<CheckCase> cases = {
      // slappasswd -h {SSHA} (4-octet salts).
      {"secret", "{SSHA}STkOPlsWC34dXx90Xh9jvq2tfcr65bld", 1},
      {"secret", "{SSHA}vuZPiRY2wZn3X18NTsn5LQIPVDaZVZVr", 1},
      {"Secret pass", "{SSHA}SBxPrmJuMGuyQ5YwVnkOu5aZVtcX2FPV", 1},
      {"secreT", "{SSHA}STkOPlsWC34dXx90Xh9jvq2tfcr65bld", 0},
      // 8- and 16-octet salts, as other servers make them.
      {"Secret pass", "{SSHA}lcH0NwFKbw2htbpy+wRJsW0LLE0BI0VniavN7w==", 1},
      {"pw", "{SSHA}fifVjXKHjTfhjLE16reFuADtrTKhssPU5fYHGCk6S1xtfo+Q", 1},
      {"pW", "{SSHA}fifVjXKHjTfhjLE16reFuADtrTKhssPU5fYHGCk6S1xtfo+Q", 0},
      // 20 octets (no salt) and undecodable data fail cleanly.
      {"secret", "{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", 0},
      {"secret", "{SSHA}", 0},
      {"secret", "{SSHA}!!!!", 0},
      // slappasswd -h {SHA}.
      {"Secret pass", "{SHA}oZJkKHf0z+GO01TwSaV4EN6Srm4=", 1},
      {"Secret pass", "{sha}oZJkKHf0z+GO01TwSaV4EN6Srm4=", 1},
      {"secret pass", "{SHA}oZJkKHf0z+GO01TwSaV4EN6Srm4=", 0},
      // {MD5} is lower-case hexadecimal here; upper case never matches.
      {"Secret pass", "{MD5}cdce43c0f15add2a1bbbc1b942ef2f89", 1},
      {"Secret pass", "{md5}cdce43c0f15add2a1bbbc1b942ef2f89", 1},
      {"Secret pass", "{MD5}CDCE43C0F15ADD2A1BBBC1B942EF2F89", 0},
      // Clear text is exact.
      {"plain", "plain", 1},
      {"plain", "Plain", 0},
      {"plain", "plain ", 0},
      {"{x}y", "{x}y", 1},
      // An empty password never matches, not even an empty stored value.
      {"", "", 0},
      {"", "{SSHA}STkOPlsWC34dXx90Xh9jvq2tfcr65bld", 0},
      {"", "{crypt}ab", 0},
      // A {crypt} value too short to hold its salt.
      {"x", "{crypt}a", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(password_check(c.password, c.stored), c.expected) << c.password << " vs " << c.stored;
  }
}

TEST(PasswordSchemes, ShaFormIsTwentyEightCharacters) {
  EXPECT_EQ(sha_form("Secret pass"), "oZJkKHf0z+GO01TwSaV4EN6Srm4=");
  EXPECT_EQ(sha_form("").size(), kShaFormLength);
}

TEST(PasswordSchemes, CryptScrambleIsStableAndSaltDependent) {
  const std::string scrambled = crypt_scramble("password", 'a', 'b');
  ASSERT_EQ(scrambled.size(), 10u);
  EXPECT_EQ(scrambled.substr(0, 2), "ab");
  for (char c : scrambled.substr(2)) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << scrambled;
  EXPECT_EQ(crypt_scramble("password", 'a', 'b'), scrambled);
  EXPECT_NE(crypt_scramble("password", 'a', 'c').substr(2), scrambled.substr(2));
  EXPECT_NE(crypt_scramble("passwore", 'a', 'b'), scrambled);
  // Octets above 127 (UTF-8 passwords) scramble like any other.
  EXPECT_EQ(crypt_scramble("\xc3\xa9t\xc3\xa9", 'x', 'y').size(), 7u);
  EXPECT_EQ(password_check("password", "{crypt}" + scrambled), 1);
  EXPECT_EQ(password_check("password", "{CRYPT}" + scrambled), 1);
  EXPECT_EQ(password_check("passwore", "{crypt}" + scrambled), 0);
}

TEST(PasswordSchemes, RandomCryptSaltLetters) {
  for (int i = 0; i < 200; ++i) {
    const std::string salt = random_crypt_salt();
    ASSERT_EQ(salt.size(), 2u);
    for (char c : salt) EXPECT_TRUE(c >= 'a' && c <= 'y') << salt;
  }
}

TEST(PasswordSchemes, NewPasswordsAreWrittenWithLowerCaseTags) {
  const std::string ssha = encode_password(PasswordScheme::kSsha, "pw");
  EXPECT_EQ(ssha.substr(0, 6), "{ssha}");
  EXPECT_EQ(password_check("pw", ssha), 1);
  // The reversible scramble is never written for a new password.
  const std::string crypt = encode_password(PasswordScheme::kCrypt, "pw");
  EXPECT_EQ(crypt.substr(0, 6), "{ssha}");
  EXPECT_EQ(password_check("pw", crypt), 1);
  EXPECT_EQ(encode_password(PasswordScheme::kSha, "Secret pass"), "{sha}oZJkKHf0z+GO01TwSaV4EN6Srm4=");
  EXPECT_EQ(encode_password(PasswordScheme::kMd5, "Secret pass"), "{md5}cdce43c0f15add2a1bbbc1b942ef2f89");
}

TEST(PasswordSchemes, TagDetectionIgnoresCase) {
  for (const char* tagged : {"{SSHA}x", "{ssha}", "{Sha}x", "{MD5}x", "{crypt}ab", "{CRYPT}ab"}) {
    EXPECT_TRUE(has_password_tag(tagged)) << tagged;
  }
  for (const char* plain : {"", "ssha", "{sha", "{des}x", " {sha}x"}) EXPECT_FALSE(has_password_tag(plain)) << plain;
}

TEST(PasswordSchemes, SaltFromAnotherServersValue) {
  // The mirror login re-makes a peer's SSHA form from its salt string.
  std::string form;
  ASSERT_TRUE(make_ssha("Secret pass", "lcH0NwFKbw2htbpy+wRJsW0LLE0BI0VniavN7w==", form));
  EXPECT_EQ(form, "lcH0NwFKbw2htbpy+wRJsW0LLE0BI0VniavN7w==");
  EXPECT_FALSE(make_ssha("x", "5en6G6MezRroT3XKqkdPOmY/BfQ=", form));
  EXPECT_TRUE(form.empty());
}

}  // namespace
}  // namespace kestrune::foundation
