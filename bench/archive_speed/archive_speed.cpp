// Speed of the archive's block coder over real data: every file given is
// cut into 16384-byte blocks, each encoded and decoded (repeated until a
// second has passed), and the MB/s of both directions and the size ratio
// are printed on one line: "encode_mbs decode_mbs ratio bytes".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exchange/archive_coder.h"

int main(int argc, char** argv) {
  using namespace kestrune::exchange;
  std::vector<std::string> blocks;
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < data.size(); at += kMaxBlockSize) {
      blocks.push_back(data.substr(at, kMaxBlockSize));
      total += blocks.back().size();
    }
  }
  if (total == 0) {
    std::fprintf(stderr, "usage: archive_speed FILE...\n");
    return 1;
  }
  std::vector<std::string> encoded(blocks.size());
  using Clock = std::chrono::steady_clock;
  auto run = [&](auto body) {
    int rounds = 0;
    const auto start = Clock::now();
    do {
      body();
      ++rounds;
    } while (Clock::now() - start < std::chrono::seconds(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) * rounds / seconds / 1e6;
  };
  const double encode = run([&] {
    for (std::size_t i = 0; i < blocks.size(); ++i) encode_block(blocks[i], encoded[i]);
  });
  std::size_t packed = 0;
  for (const std::string& e : encoded) packed += e.size();
  std::string out;
  std::string error;
  bool ok = true;
  const double decode = run([&] {
    for (std::size_t i = 0; i < blocks.size(); ++i) ok = decode_block(encoded[i], out, kMaxBlockSize, error) && ok;
  });
  if (!ok) {
    std::fprintf(stderr, "decode failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("%.1f %.1f %.3f %zu\n", encode, decode, static_cast<double>(packed) / total, total);
  return 0;
}
