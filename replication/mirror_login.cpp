// The mirror login proof; see mirror_login.h.
#include "replication/mirror_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "platform/secure_random.h"

namespace kestrune::replication {
namespace {

// Makes the nonces and the keyed proofs of a mirror login and compares them, with binary values
// turned into lower-case hex, two digits an octet, so 0xa5 becomes "a5".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hmac_hex(std::string_view secret, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // OpenSSL sets length to 32 for SHA-256, so a proof is 64 hex digits.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return hex(digest, length);
}

}  // namespace

std::optional<std::string> make_nonce() {
  unsigned char bytes[kNonceOctets];
  if (!platform::secure_random_fill(bytes, sizeof bytes)) return std::nullopt;
  return hex(bytes, sizeof bytes);
}

bool valid_nonce(std::string_view nonce) {
  return nonce.size() == kNonceOctets * 2 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string client_proof(const LoginParts& p) {
  // The label and the order of the nonces differ from server_proof, so a proof made for one side
  // doesn't pass for the other.
  return hmac_hex(p.secret, "KESTRUNE-MIRROR-CLIENT|" + std::string(p.user) + "|" + std::string(p.tag) + "|" +
                                std::string(p.server_nonce) + "|" + std::string(p.client_nonce));
}

std::string server_proof(const LoginParts& p) {
  return hmac_hex(p.secret, "KESTRUNE-MIRROR-SERVER|" + std::string(p.user) + "|" + std::string(p.tag) + "|" +
                                std::string(p.client_nonce) + "|" + std::string(p.server_nonce));
}

bool proofs_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. The early answer gives away only the length, which is the
  // same for every real proof.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrune::replication
