// The login token's check: HMAC-SHA-256 under the install's secret, strict
// hexadecimal, constant-time comparison.
#include "web/admin/session_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>

#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "ldap/service/users.h"

namespace kestrune::web {
namespace {

// Each part goes in with its length in front, so that no choice of name and
// password can make the bytes of another user's message.
void append_part(std::string& message, std::string_view part) {
  const auto length = static_cast<std::uint32_t>(part.size());
  // Writes the length as four bytes, highest first, so 3 becomes 00 00 00 03. Without lengths "ab"
  // followed by "c" and "a" followed by "bc" would give the same message.
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xFF));
  message.append(part);
}

// Returns the 32 raw bytes of the digest, or an empty string when HMAC fails, which verify_check
// must treat as a failure. Changing the order or form of the parts voids the tokens already handed
// out.
std::string raw_check(const SessionSecret& secret, const ldap::UserRecord& user, std::string_view day) {
  std::string message;
  append_part(message, user.name);
  append_part(message, day);
  append_part(message, user.password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.bytes().data(), static_cast<int>(secret.bytes().size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Returns -1 for anything that is not a hexadecimal digit, which from_hex relies on to refuse the
// text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned, since a negative char would index outside kDigits. The byte
  // 0xAF gives 10 and 15, hence "AF".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

// Every character must be a hexadecimal digit and the length even.
std::optional<std::string> from_hex(std::string_view text) {
  // The even length also makes text[i + 1] valid in the loop. An empty text passes and gives an
  // empty string, so callers check the size themselves.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "4F" this is 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace

std::optional<SessionSecret> SessionSecret::load_or_create(std::string_view work_area, std::string* error) {
  const std::string path = foundation::path_join(work_area, kSessionSecretFile);
  std::string text;
  if (foundation::file_exists(path)) {
    if (!foundation::read_file(path, text)) {
      if (error) *error = "cannot read " + path;
      return std::nullopt;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The line ends are stripped first because the file is written with one, and from_hex would
    // refuse it. A whole secret is 64 digits, giving 32 bytes.
    auto bytes = from_hex(text);
    if (!bytes || bytes->size() != kSessionSecretBytes) {
      if (error) *error = path + " does not hold a session secret";
      return std::nullopt;
    }
    return SessionSecret(std::move(*bytes));
  }
  std::string bytes(kSessionSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    if (error) *error = "no random bytes for the session secret";
    return std::nullopt;
  }
  // A secret that could not be stored is not used: the next start would make another one, and the
  // tokens made under this one would fail.
  if (!foundation::safe_write_file_with_mode(path, to_hex(bytes) + "\n", 0600, error)) return std::nullopt;
  return SessionSecret(std::move(bytes));
}

// The day goes into the check as text, so making and verifying must both take it from here;
// another format would void the tokens in use.
std::string session_day() { return foundation::time_format(foundation::time_now_display(), "d/m/y"); }

std::string make_check(const SessionSecret& secret, const ldap::UserRecord& user, std::string_view day) {
  if (secret.empty()) return {};
  return to_hex(raw_check(secret, user, day));
}

bool verify_check(const SessionSecret& secret, std::string_view check, const ldap::UserRecord* user,
                  std::string_view day) {
  // An empty secret must fail here, because anyone could compute a check under an empty key.
  if (check.empty() || user == nullptr || secret.empty()) return false;
  // Comparing decoded bytes rather than text is what lets both upper and lower case digits pass.
  const auto given = from_hex(check);
  if (!given) return false;
  const std::string expected = raw_check(secret, *user, day);
  // Equal sizes are required before the comparison, which reads expected.size() bytes from both
  // sides. An empty expected value means that HMAC failed.
  if (expected.empty() || given->size() != expected.size()) return false;
  return CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

SessionToken parse_token(std::string_view token) {
  SessionToken out;
  // The last "@" is used because a name may contain one: "ann@x@AB12:1" gives the name "ann@x",
  // the check "AB12" and the advanced mode. Nothing is verified here.
  const auto at = token.rfind('@');
  // Without an "@" the whole text becomes the name and the check stays empty, which verify_check
  // refuses.
  if (at == std::string_view::npos) {
    out.name = std::string(token);
    return out;
  }
  out.has_at = true;
  out.name = std::string(token.substr(0, at));
  std::string_view rest = token.substr(at + 1);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) {
    out.check = std::string(rest);
  } else {
    out.check = std::string(rest.substr(0, colon));
    // The bound is tested first, since a token may end in ":". Just the one character after the
    // colon counts.
    out.advanced = colon + 1 < rest.size() && rest[colon + 1] == '1';
  }
  return out;
}

// parse_token undoes this as long as the check holds neither "@" nor ":", which is true of the
// hexadecimal digits of make_check.
std::string format_token(std::string_view name, std::string_view check, bool advanced) {
  std::string out(name);
  out += '@';
  out += check;
  out += advanced ? ":1" : ":0";
  return out;
}

}  // namespace kestrune::web
