// Block coder: the fixed encodings other archive readers rely on, round trips
// over the lengths and patterns where the coder changes its mind (run
// threshold, copy limits, control-word boundaries, block size), and a table
// of malformed blocks that must fail rather than overrun.
#include "exchange/archive_coder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrune::exchange {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string encoded(std::string_view input) {
  std::string out;
  encode_block(input, out);
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

void expect_round_trip(const std::string& input, const std::string& what) {
  std::string code = encoded(input);
  ASSERT_LE(code.size(), input.size() + 1) << what;
  std::string back;
  std::string error;
  ASSERT_TRUE(decode_block(code, back, kMaxBlockSize, error)) << what << ": " << error;
  EXPECT_EQ(back, input) << what;
}

TEST(ArchiveCoder, GoldenEncodings) {
  std::string zeros_tail;
  for (int i = 0; i < 4; ++i) zeros_tail += bytes({0x00, 0x0F, 0xEF, 0x00});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(20, 'a'), bytes({0x40, 0x80, 0x00, 0x00, 0x00, 0x04, 0x61})},
      {"abcabcabc", bytes({0x40, 0x10, 0x00, 0x61, 0x62, 0x63, 0x00, 0x33})},
      {"x", bytes({0x80, 0x78})},
      {"", bytes({0x80})},
      // Four runs of 4095, then one literal zero and a copy of three at
      // distance 1: 22 bytes.
      {std::string(16384, '\0'), bytes({0x40, 0xF4, 0x00}) + zeros_tail + bytes({0x00, 0x00, 0x10})},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(encoded(input), expected) << "input of " << input.size() << " bytes";
    expect_round_trip(input, "golden");
  }
  const std::string noise = random_bytes(1000, 7);
  const std::string code = encoded(noise);
  ASSERT_EQ(code.size(), 1001u);
  EXPECT_EQ(static_cast<unsigned char>(code[0]), kStoredBlock);
  EXPECT_EQ(code.substr(1), noise);
}

TEST(ArchiveCoder, RoundTripsAcrossBoundaries) {
  const std::vector<std::size_t> lengths = {1, 2, 3, 15, 16, 17, 4095, 4096, 4111, 16383, 16384};
  for (std::size_t n : lengths) {
    expect_round_trip(std::string(n, 'z'), "run of " + std::to_string(n));
    expect_round_trip(random_bytes(n, static_cast<unsigned>(n)), "noise of " + std::to_string(n));
  }
  for (std::size_t period = 1; period <= 19; ++period) {
    std::string input;
    for (std::size_t i = 0; i < 5000; ++i) input.push_back(static_cast<char>('A' + i % period));
    expect_round_trip(input, "period " + std::to_string(period));
  }
  // A repeat exactly 4095 back is copied; 4096 back it goes as literals.
  std::vector<std::size_t> sizes;
  for (std::size_t distance : {4095u, 4096u}) {
    const std::string head = random_bytes(18, 3);
    const std::string input = head + std::string(distance - head.size(), 'f') + head;
    expect_round_trip(input, "distance " + std::to_string(distance));
    sizes.push_back(encoded(input).size());
  }
  // 18 literal bytes and the extra control word they spill into, in place
  // of one two-byte copy item.
  EXPECT_EQ(sizes[1] - sizes[0], 18u);
  // 16 and 17 items: one control word exactly full, then one spilling over.
  for (std::size_t items : {16u, 17u}) {
    std::string input = random_bytes(items - 1, 9) + std::string(40, 'q');
    expect_round_trip(input, std::to_string(items) + " items");
  }
  // Text-like data with every kind of item mixed.
  std::string mixed;
  for (int i = 0; i < 800; ++i) mixed += "cn=user" + std::to_string(i % 37) + std::string(i % 23, ' ') + "\n";
  expect_round_trip(mixed.substr(0, kMaxBlockSize), "mixed");
}

TEST(ArchiveCoder, OverlappingCopyRepeatsTheLastByte) {
  // Literal 'k' then a copy of 18 at distance 1.
  std::string out;
  std::string error;
  ASSERT_TRUE(decode_block(bytes({0x40, 0x40, 0x00, 'k', 0x00, 0x1F}), out, kMaxBlockSize, error)) << error;
  EXPECT_EQ(out, std::string(19, 'k'));
}

TEST(ArchiveCoder, MalformedBlocksFail) {
  const std::string stored_too_long = std::string(1, static_cast<char>(kStoredBlock)) + std::string(16385, 'a');
  struct Case {
    const char* what;
    std::string block;
    std::size_t max_output;
  };
  const std::vector<Case> cases = {
      {"empty", "", kMaxBlockSize},
      {"unknown type byte", bytes({0x41, 0x00, 0x00}), kMaxBlockSize},
      {"compressed without its control word", bytes({0x40, 0x80}), kMaxBlockSize},
      {"second control word cut in half", bytes({0x40, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                  16, 0x80}),
       kMaxBlockSize},
      {"copy item cut short", bytes({0x40, 0x40, 0x00, 'a', 0x00}), kMaxBlockSize},
      {"run item cut short", bytes({0x40, 0x80, 0x00, 0x00, 0x00, 0x04}), kMaxBlockSize},
      {"copy before the block start", bytes({0x40, 0x40, 0x00, 'a', 0x00, 0x20}), kMaxBlockSize},
      {"copy from an empty output", bytes({0x40, 0x80, 0x00, 0x00, 0x10}), kMaxBlockSize},
      {"run past the block limit", bytes({0x40, 0xF8, 0x00, 0, 0x0F, 0xFF, 1, 0, 0x0F, 0xFF, 1, 0, 0x0F, 0xFF, 1, 0,
                                          0x0F, 0xFF, 1, 0, 0x0F, 0xFF, 1}),
       kMaxBlockSize},
      {"run past the caller's limit", bytes({0x40, 0x80, 0x00, 0x00, 0x00, 0x04, 0x61}), 19},
      {"literal past the caller's limit", bytes({0x40, 0x00, 0x00, 'a', 'b'}), 1},
      {"stored block over 16384", stored_too_long, kMaxBlockSize},
      {"stored block over the caller's limit", bytes({0x80, 'a', 'b'}), 1},
  };
  for (const Case& c : cases) {
    std::string out = "left over";
    std::string error;
    EXPECT_FALSE(decode_block(c.block, out, c.max_output, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kestrune::exchange
