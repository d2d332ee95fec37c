// SHA-1 (FIPS 180, RFC 3174), carried by the system itself: the "{SHA}" and
// "{SSHA}" password forms and the mirror login. State lives only in a Sha1
// object the caller owns, so any thread may use it.
#pragma once

#include "foundation/digest_blocks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::foundation {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
 public:
  Sha1();
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // Ends the message; the object must be reset() before another use.
  Sha1Digest finish();
  void reset();

 private:
  void block(const std::uint8_t* data);

  std::array<std::uint32_t, 5> state_{};
  DigestBlocks blocks_;
};

Sha1Digest sha1_digest(const void* data, std::size_t size);
inline Sha1Digest sha1_digest(std::string_view text) { return sha1_digest(text.data(), text.size()); }

}  // namespace kestrune::foundation
