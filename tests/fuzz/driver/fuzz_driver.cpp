// Plain driver for fuzz targets, so the ordinary test run exercises every
// decoder without clang's libFuzzer: it replays each corpus file, then feeds
// a fixed number of deterministic random mutations of them (seeded, so a
// failure reproduces).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus;
  if (argc > 1 && std::filesystem::is_directory(argv[1])) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (corpus.empty()) corpus.push_back({});
  for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());

  long rounds = argc > 2 ? std::atol(argv[2]) : 10000;
  std::mt19937_64 random(12345);
  for (long round = 0; round < rounds; ++round) {
    std::vector<uint8_t> input = corpus[random() % corpus.size()];
    int edits = 1 + static_cast<int>(random() % 8);
    for (int edit = 0; edit < edits; ++edit) {
      switch (random() % 4) {
        case 0:
          if (!input.empty()) input[random() % input.size()] = static_cast<uint8_t>(random());
          break;
        case 1:
          input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : random() % input.size()),
                       static_cast<uint8_t>(random()));
          break;
        case 2:
          if (!input.empty()) input.erase(input.begin() + static_cast<long>(random() % input.size()));
          break;
        default:
          if (!input.empty()) input.resize(random() % (input.size() + 1));
          break;
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("fuzz driver: %zu corpus inputs, %ld mutations, no crash\n", corpus.size(), rounds);
  return 0;
}
