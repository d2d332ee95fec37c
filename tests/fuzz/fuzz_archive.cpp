// Archive decoding from outside bytes (restored backups, replica grabs): the
// block decoder either fails or gives at most 16384 bytes that encode and
// decode back to themselves, and unpacking any input fails or succeeds
// without crashing and without writing outside its target folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "exchange/archive.h"
#include "exchange/archive_coder.h"
#include "exchange/archive_format.h"

namespace {
namespace fs = std::filesystem;

const fs::path& work_root() {
  static const fs::path root = [] {
    fs::path path = fs::temp_directory_path() / ("kestrune_fuzz_archive_" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path / "target");
    std::atexit([] { fs::remove_all(work_root()); });
    return path;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::exchange;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string block;
  std::string error;
  if (decode_block(input, block, kMaxBlockSize, error)) {
    if (block.size() > kMaxBlockSize) std::abort();
    std::string code;
    std::string back;
    encode_block(block, code);
    if (code.size() > block.size() + 1 || !decode_block(code, back, kMaxBlockSize, error) || back != block) {
      std::abort();
    }
  }
  // As an archive: the magic in front, so the records are reached.
  const fs::path target = work_root() / "target";
  std::string archive(reinterpret_cast<const char*>(kArchiveMagic), sizeof kArchiveMagic);
  archive += input;
  std::string message;
  const int result = unpack_bytes(archive, "fuzz", target.string(), message);
  if (result < 0 && message.empty()) std::abort();
  for (const auto& entry : fs::directory_iterator(work_root())) {
    if (entry.path() != target) std::abort();
  }
  if (!fs::is_empty(target)) {
    fs::remove_all(target);
    fs::create_directories(target);
  }
  return 0;
}
