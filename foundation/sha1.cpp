// SHA-1 after FIPS 180: 64-octet blocks, big-endian words, 80 rounds.
#include "foundation/sha1.h"

#include <algorithm>
#include <cstring>

namespace kestrune::foundation {

namespace {

// Hashes a message fed in pieces: update() passes bytes to the block buffer, which calls block()
// to mix each 64-octet block into the five state words. finish() runs the padding through the same
// block() and then writes the words out as the digest. sha1_digest() does all of this on a local
// object for data that is already in memory.
std::uint32_t rotate_left(std::uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

}  // namespace

Sha1::Sha1() { reset(); }

void Sha1::reset() {
  state_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  blocks_ = DigestBlocks{};
}

void Sha1::block(const std::uint8_t* data) {
  std::uint32_t words[80];
  for (int i = 0; i < 16; ++i) {
    // The casts come before the shifts because an octet promotes to signed int, where 0x80 << 24
    // would reach the sign bit.
    words[i] = static_cast<std::uint32_t>(data[i * 4]) << 24 | static_cast<std::uint32_t>(data[i * 4 + 1]) << 16 |
               static_cast<std::uint32_t>(data[i * 4 + 2]) << 8 | static_cast<std::uint32_t>(data[i * 4 + 3]);
  }
  for (int i = 16; i < 80; ++i) words[i] = rotate_left(words[i - 3] ^ words[i - 8] ^ words[i - 14] ^ words[i - 16], 1);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Computed before the shuffle below, since it needs the old a and e; the unsigned sum wraps
    // modulo 2^32, as SHA-1 requires.
    const std::uint32_t next = rotate_left(a, 5) + f + e + k + words[i];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = next;
  }
  // Added to the state, not stored over it, so each block's result depends on all blocks before
  // it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::update(const void* data, std::size_t size) {
  blocks_.feed(data, size, [this](const std::uint8_t* block_data) { block(block_data); });
}

Sha1Digest Sha1::finish() {
  blocks_.pad(true, [this](const std::uint8_t* block_data) { block(block_data); });
  Sha1Digest digest;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

Sha1Digest sha1_digest(const void* data, std::size_t size) {
  Sha1 sha1;
  sha1.update(data, size);
  return sha1.finish();
}

}  // namespace kestrune::foundation
