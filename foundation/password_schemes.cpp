// Stored password forms. Checks compare digests rather than re-encoded text
// where the form allows, and never stop early on the first differing octet.
#include "foundation/password_schemes.h"

#include <cstdint>
#include <random>

#include "foundation/base64.h"
#include "foundation/md5.h"
#include "foundation/sha1.h"
#include "platform/secure_random.h"

namespace kestrune::foundation {

namespace {

// Encodes passwords into tagged text forms and checks candidates against them. password_check()
// picks the form by its tag, rebuilds it from the candidate, with the stored salt where there is
// one, and compares through constant_time_equal(). A value without a known tag is compared as the
// plain password. The SSHA helpers share one layout, base64 of a 20-octet digest followed by the
// salt, so they must change together.
constexpr std::size_t kSha1Size = 20;

// Folds ASCII letters only, so tag matching does not depend on the locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[i]) != lower_ascii(prefix[i])) return false;
  }
  return true;
}

std::string salted_digest(std::string_view password, std::string_view salt) {
  Sha1 sha1;
  // Password first, then salt: the order is part of the stored form, and swapping it would make
  // existing values fail.
  sha1.update(password);
  sha1.update(salt);
  const Sha1Digest digest = sha1.finish();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The salt of a stored SSHA form: every octet after the digest.
bool ssha_parts(std::string_view stored, std::string& digest, std::string& salt) {
  // Accepts the value with or without its tag, since password_check() has already cut it off.
  if (starts_with_nocase(stored, "{ssha}")) stored.remove_prefix(6);
  std::string octets;
  // At least one salt octet is required: 20 decoded octets are refused, 24 give a salt of 4.
  if (!base64_decode(stored, octets) || octets.size() <= kSha1Size) return false;
  digest = octets.substr(0, kSha1Size);
  salt = octets.substr(kSha1Size);
  return true;
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is not secret (every form has a fixed one); the content is.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A bit once set stays set, so only equal content leaves zero.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

bool make_ssha(std::string_view password, std::string_view stored, std::string& form) {
  form.clear();
  std::string salt;
  // An empty stored value asks for a fresh random salt; otherwise its salt is reused, so the same
  // password gives the same octets again. The result carries no tag, and on failure form stays
  // empty.
  if (stored.empty()) {
    salt.resize(kSshaSaltSize);
    if (!platform::secure_random_fill(salt.data(), salt.size())) return false;
  } else {
    std::string digest;
    if (!ssha_parts(stored, digest, salt)) return false;
  }
  form = base64_encode(salted_digest(password, salt) + salt);
  return true;
}

std::string sha_form(std::string_view password) {
  const Sha1Digest digest = sha1_digest(password);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string crypt_scramble(std::string_view password, char salt1, char salt2) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(password.size() + 2);
  out.push_back(salt1);
  out.push_back(salt2);
  std::uint32_t running =
      static_cast<std::uint32_t>(static_cast<unsigned char>(salt1)) << 8 | static_cast<unsigned char>(salt2);
  for (const char ch : password) {
    const auto c = static_cast<unsigned char>(ch);
    // With salts "ab" the state starts at 97 * 256 + 98 = 24930. For "A" (65) the sum 24995 modulo
    // 52 is 35, the letter "j", so the output is "abj". The state then becomes 52400, and each
    // later letter depends on all octets before it.
    out.push_back(kLetters[(c + running) % 52]);
    running = (running * 31 + c * 7 + 11) & 0xffff;
  }
  return out;
}

std::string random_crypt_salt() {
  unsigned char octets[2];
  if (!platform::secure_random_fill(octets, sizeof octets)) {
    std::random_device device;
    octets[0] = static_cast<unsigned char>(device());
    octets[1] = static_cast<unsigned char>(device());
  }
  std::string salt;
  // Each character falls between "a" and "y".
  salt.push_back(static_cast<char>('a' + octets[0] % 25));
  salt.push_back(static_cast<char>('a' + octets[1] % 25));
  return salt;
}

bool has_password_tag(std::string_view value) {
  return starts_with_nocase(value, "{ssha}") || starts_with_nocase(value, "{sha}") ||
         starts_with_nocase(value, "{md5}") || starts_with_nocase(value, "{crypt}");
}

int password_check(std::string_view password, std::string_view stored) {
  // Refused before any comparison, since an empty password would otherwise equal an empty stored
  // value.
  if (password.empty()) return 0;
  if (starts_with_nocase(stored, "{crypt}")) {
    const std::string_view form = stored.substr(7);
    // Both salt characters must exist before they are indexed. The scramble's output begins with
    // them, so it is compared with the whole form.
    if (form.size() < 2) return 0;
    return constant_time_equal(crypt_scramble(password, form[0], form[1]), form) ? 1 : 0;
  }
  if (starts_with_nocase(stored, "{ssha}")) {
    std::string digest, salt;
    if (!ssha_parts(stored.substr(6), digest, salt)) return 0;
    return constant_time_equal(salted_digest(password, salt), digest) ? 1 : 0;
  }
  if (starts_with_nocase(stored, "{sha}")) {
    // Compares base64 text, so the stored value must match in letter case and padding too.
    return constant_time_equal(sha_form(password), stored.substr(5)) ? 1 : 0;
  }
  if (starts_with_nocase(stored, "{md5}")) {
    // Exact: a digest stored in upper case never matches.
    return constant_time_equal(md5_hex(password), stored.substr(5)) ? 1 : 0;
  }
  return constant_time_equal(password, stored) ? 1 : 0;
}

std::string encode_password(PasswordScheme scheme, std::string_view password) {
  switch (scheme) {
    case PasswordScheme::kSha:
      return "{sha}" + sha_form(password);
    case PasswordScheme::kMd5:
      return "{md5}" + md5_hex(password);
    case PasswordScheme::kSsha:
    // A request for this scheme therefore yields an "{ssha}" value.
    case PasswordScheme::kCrypt:  // the scramble is reversible: never written anew
      break;
  }
  std::string form;
  // An empty result means that no random salt could be obtained; callers must not store it as a
  // password.
  if (!make_ssha(password, {}, form)) return {};
  return "{ssha}" + form;
}

}  // namespace kestrune::foundation
