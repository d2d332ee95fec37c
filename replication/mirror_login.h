// The mirror login proof. The partners share a secret (`replicate_password`,
// never sent); each side sends a fresh 16-octet nonce and the client proves
// knowledge of the secret with an HMAC-SHA-256 over both nonces, and the
// server answers with its own HMAC over them, so either side can tell a
// partner from an impostor and a recorded login cannot be replayed.
//
//   SALT                       -> "* <server nonce, 32 hex>" and "+OK"
//   LOGIN <client nonce> <proof> <client tag>
//                              -> "+OK Logged In <server proof>"
//   proof        = hex HMAC(secret, "KESTRUNE-MIRROR-CLIENT|" user "|" tag "|" Ns "|" Nc)
//   server proof = hex HMAC(secret, "KESTRUNE-MIRROR-SERVER|" user "|" tag "|" Nc "|" Ns)
// with Ns and Nc the nonces as sent (lower-case hex), user
// `replicate_username` and tag the client's `replicate_tag` (the proof binds
// it, so a logged-in peer is a known partner; empty when not sent).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::replication {

inline constexpr std::size_t kNonceOctets = 16;

// A fresh nonce from the kernel's random source, as lower-case hex; nothing
// when the source cannot be read.
std::optional<std::string> make_nonce();
// 32 lower-case hex digits.
bool valid_nonce(std::string_view nonce);

struct LoginParts {
  std::string_view secret;
  std::string_view user;
  std::string_view tag;
  std::string_view server_nonce;
  std::string_view client_nonce;
};
std::string client_proof(const LoginParts& parts);
std::string server_proof(const LoginParts& parts);

// Exact comparison whose time does not depend on where the texts differ.
bool proofs_equal(std::string_view a, std::string_view b);

}  // namespace kestrune::replication
