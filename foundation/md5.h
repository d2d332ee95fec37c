// MD5 (RFC 1321), carried by the system itself: the "{MD5}" password form and
// the hexadecimal digest that the LDAP layer exposes. No state outlives a call
// except in an Md5 object the caller owns, so any thread may use it.
#pragma once

#include "foundation/digest_blocks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::foundation {

using Md5Digest = std::array<std::uint8_t, 16>;

class Md5 {
 public:
  Md5();
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // Ends the message; the object must be reset() before another use.
  Md5Digest finish();
  void reset();

 private:
  void block(const std::uint8_t* data);

  std::array<std::uint32_t, 4> state_{};
  DigestBlocks blocks_;
};

Md5Digest md5_digest(const void* data, std::size_t size);
inline Md5Digest md5_digest(std::string_view text) { return md5_digest(text.data(), text.size()); }

// 32 lower-case hexadecimal digits ("%02x" per octet).
std::string md5_hex(std::string_view text);

// Lower-case hexadecimal digits of any octets.
std::string hex_lower(const std::uint8_t* data, std::size_t size);

}  // namespace kestrune::foundation
