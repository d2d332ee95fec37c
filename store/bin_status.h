// What the console dump and the status pages show of each bin: the lock
// columns, read first and always, and the figures of a loaded bin, read
// under its read lock (a bin being rewritten could otherwise be walked
// half-written). A bin held past the reader's wait shows as busy, with its
// holder, instead of stalling the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::store {

struct Bin;
class DataAccess;

struct BinStatus {
  bool loaded = false;
  bool busy = false;  // loaded, but no read lock within the reader's wait
  std::size_t size = 0;
  std::int64_t clear_size = 0;
  std::size_t clear_blocks = 0;
  std::size_t records = 0;
  int readers = 0;
  std::string holder = "false";  // the lock holder's identity, or "false"
  std::string path;              // below the bins directory
  std::optional<std::string> lowest_dn;
  std::optional<std::string> highest_dn;
  long use_count = 0;
  bool sorted = false;
};

BinStatus bin_status(Bin& bin, int capacity_k, const std::string& bins_directory);
// Every bin of the store in order; empty when it is not ready.
std::vector<BinStatus> bin_statuses(DataAccess& access);

// "Binary", "String", "Bit String", "IOD String", "DN", "Integer", "Bool",
// "Time" for the type codes 1 to 8, "Unknown" otherwise.
const char* field_type_name(int type);

}  // namespace kestrune::store
