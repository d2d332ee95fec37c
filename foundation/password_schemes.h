// Stored password forms and their checks. A stored value is a scheme tag in
// braces followed by the encoded form, or clear text without a tag:
//   "{SSHA}" base64(SHA-1(password + salt) + salt)   (salt of any length >= 1)
//   "{SHA}"  base64(SHA-1(password))                 (28 characters)
//   "{MD5}"  32 lower-case hexadecimal digits of MD5(password)
//   "{crypt}" two salt characters and this system's reversible scramble
// Tags are matched without regard to case; new values are written with
// lower-case tags. "{crypt}" is only read: new passwords are written "{ssha}".
// Passwords never reach a log line from here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::foundation {

// Octets of fresh salt; keeps the form at 32 characters, which peers expect.
inline constexpr std::size_t kSshaSaltSize = 4;
inline constexpr std::size_t kSshaFormLength = 32;
inline constexpr std::size_t kShaFormLength = 28;

// The SSHA form (no tag) of `password`. With an empty `stored` a fresh salt
// comes from the system's cryptographic random source; otherwise `stored`
// (an SSHA form, optionally with its tag) is decoded and every octet after the
// 20-octet digest is the salt. False (and `form` empty) when `stored` does not
// decode to more than 20 octets or no random salt can be had.
bool make_ssha(std::string_view password, std::string_view stored, std::string& form);

// The SHA form (no tag) of `password`: 28 characters.
std::string sha_form(std::string_view password);

// The "{crypt}" scramble (no tag): the two salt characters followed by one
// letter per password octet. Kept only so that old values still verify and
// for the web login check, which is built on it.
std::string crypt_scramble(std::string_view password, char salt1, char salt2);

// Two salt letters, each "a" plus a random number from 0 to 24.
std::string random_crypt_salt();

// 1 when `password` matches `stored` under its tag, else 0. An empty
// password never matches: empty binds are anonymous and handled by callers.
// Comparisons of equal-length texts take time independent of where they differ.
int password_check(std::string_view password, std::string_view stored);

enum class PasswordScheme { kSsha, kSha, kMd5, kCrypt };

// The stored value with its lower-case tag for a new password, e.g. "{ssha}...".
// kCrypt is written as "{ssha}" (the scramble is reversible). Empty on failure.
std::string encode_password(PasswordScheme scheme, std::string_view password);

// True when `value` begins (without case) with one of the four tags.
bool has_password_tag(std::string_view value);

// Equality that does not stop at the first differing octet.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kestrune::foundation
