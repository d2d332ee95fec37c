// MD5, SHA-1 and base64 against their published test vectors, plus the
// decoder's refusals that keep damaged stored values from decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/md5.h"
#include "foundation/sha1.h"

namespace kestrune::foundation {
namespace {

// Compares two hash functions and a text encoding with fixed answers, then checks that the way
// input is cut up or output is stored changes nothing. Hashes are run both in one call and through
// an object that is fed pieces and finished once. The encoding is run in both directions, through
// strings and through fixed areas whose size must be respected. Failed decodes must leave no
// partial result in the output string.
std::string hex_of(const Sha1Digest& d) { return hex_lower(d.data(), d.size()); }

TEST(Md5, Rfc1321Suite) {
  // Padding needs 9 bytes after the text. The 62-character input has no room for them in its
  // 64-byte block and takes a second one, and the 80-character input fills more than one block
  // before padding starts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(md5_hex(input), expected) << input;
}

TEST(Md5, PiecewiseUpdatesAcrossBlockBoundaries) {
  const std::string text(1000, 'x');
  const Md5Digest whole = md5_digest(text);
  // The steps lie around the 64-byte block: 63 leaves a block one byte short, 64 fills it exactly
  // and 65 spills one byte into the next. The last piece may be shorter, since substr stops at the
  // end: with step 7 it has 6 bytes.
  for (std::size_t step : {1u, 7u, 55u, 56u, 63u, 64u, 65u}) {
    Md5 md5;
    for (std::size_t i = 0; i < text.size(); i += step) md5.update(std::string_view(text).substr(i, step));
    EXPECT_EQ(md5.finish(), whole) << step;
  }
}

// The 56-byte input is the shortest length at which the 9 bytes of padding no longer fit the first
// block, because 56 + 9 is 65.
TEST(Sha1, Fips180Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(hex_of(sha1_digest(input)), expected) << input;
}

TEST(Sha1, MillionAs) {
  Sha1 sha1;
  const std::string chunk(1000, 'a');
  // Each chunk is 15 full blocks and 40 bytes, so calls begin with the block buffer filled to
  // different depths, and the total length must be carried across all of them.
  for (int i = 0; i < 1000; ++i) sha1.update(chunk);
  EXPECT_EQ(hex_of(sha1.finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Base64, Rfc4648Vectors) {
  // The last input is given its length because it starts with a zero byte. Its bits split into 0,
  // 15, 63 and 62, so it covers the two symbols that are neither letters nor digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    std::string decoded;
    ASSERT_TRUE(base64_decode(encoded, decoded)) << encoded;
    EXPECT_EQ(decoded, plain);
  }
}

TEST(Base64, DecoderSkipsWhiteSpaceAndRefusesTheRest) {
  std::string out;
  ASSERT_TRUE(base64_decode("Zm9v\r\nYmFy", out));
  EXPECT_EQ(out, "foobar");
  ASSERT_TRUE(base64_decode(" Zm9vYg = = \n", out));
  EXPECT_EQ(out, "foob");
  ASSERT_TRUE(base64_decode("Zm9vYg", out));  // fill dropped by the peer
  EXPECT_EQ(out, "foob");
  // Fill may be left out entirely but not in part, so Zm9vYg is accepted and Zm9vYg= is not. A
  // single symbol left over, as in Zm9vY, holds 6 bits and cannot make an octet. The first case
  // begins with text still in the output and has a good group before its bad symbol, so the
  // decoder must drop both.
  for (const char* bad : {"Zm9v!", "Zm=9v", "Z===", "Zm9vY", "Zg===", "=Zm9", "Zm9vYg=", "Zg==Zg==", "Zm9\x80"}) {
    EXPECT_FALSE(base64_decode(bad, out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
}

// The encoder returns the length without its terminating zero but needs room for it: 8 symbols
// take 9 bytes. The decoder adds no zero, so 6 octets fit an area of 6, and the caller must keep
// the returned count to know where they end.
TEST(Base64, CallerAreaTooSmallIsAFailure) {
  char area[9];
  EXPECT_EQ(base64_encode("foobar", 6, area, sizeof area), 8);
  EXPECT_STREQ(area, "Zm9vYmFy");
  EXPECT_EQ(base64_encode("foobar", 6, area, 8), -1);  // no room for the terminating zero
  char octets[6];
  EXPECT_EQ(base64_decode("Zm9vYmFy", octets, 6), 6);
  EXPECT_EQ(std::string(octets, 6), "foobar");
  EXPECT_EQ(base64_decode("Zm9vYmFy", octets, 5), -1);
  EXPECT_EQ(base64_decode("Zm9v*", octets, 6), -1);
}

}  // namespace
}  // namespace kestrune::foundation
