// The 64-octet block buffering and length padding that MD5 and SHA-1 share
// (both are Merkle-Damgard hashes; they differ only in the byte order of the
// final bit count and in their block function).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrune::foundation {

class DigestBlocks {
 public:
  // Buffers `size` octets and calls `block(const uint8_t*)` on every full block.
  template <typename Block>
  void feed(const void* data, std::size_t size, Block&& block) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    length_ += size;
    while (size > 0) {
      const std::size_t take = std::min(size, pending_.size() - pending_size_);
      std::memcpy(pending_.data() + pending_size_, bytes, take);
      pending_size_ += take;
      bytes += take;
      size -= take;
      if (pending_size_ == pending_.size()) {
        block(pending_.data());
        pending_size_ = 0;
      }
    }
  }

  // Appends 0x80, zeros, and the message length in bits as 8 octets,
  // big-endian (SHA-1) or little-endian (MD5), ending on a block boundary.
  template <typename Block>
  void pad(bool big_endian, Block&& block) {
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t one = 0x80;
    feed(&one, 1, block);
    const std::uint8_t zero = 0;
    while (pending_size_ != 56) feed(&zero, 1, block);
    std::uint8_t tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    feed(tail, sizeof tail, block);
  }

 private:
  std::uint64_t length_ = 0;  // octets so far
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
};

}  // namespace kestrune::foundation
