// Files beside the bins: the temporaries a crash can leave behind, and the
// record counter file "next.id". Both are settled or written here so that a
// crash at any moment leaves the store loadable and no record id reused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "schema/item_id.h"
#include "store/bin.h"

namespace kestrune::store {

inline constexpr const char* kNextIdFile = "next.id";

struct TemporaryRecovery {
  std::vector<std::string> accepted;  // temporaries that became their bin
  std::vector<std::string> removed;   // temporaries deleted
  int errors = 0;                     // temporaries that could be neither
  // Temporaries standing for a missing bin that are not whole (and hold
  // more than an empty bin): kept, and reported as damage.
  std::vector<std::string> damaged;
};

// Settles every "*.bin.tmp" below `bins_root`, in every store mode, before
// the bins are listed. A temporary whose bin exists is an unfinished rewrite
// and is removed (the bin is still the old, whole file). A temporary whose
// bin is missing is taken as the bin only when it is complete - every record
// whole and a terminator inside the file; one that is not whole is removed
// when it holds no more than an empty bin (a bin creation cut short) and
// kept as damage otherwise.
TemporaryRecovery bin_recover_temporaries(std::string_view bins_root);

// da_create_bin's file part: creates `directory` (with parents) and the
// first free "%d.bin" in it holding an empty bin (four zero bytes, made
// durable with its folder), and returns its loaded Bin. The name is claimed
// with an exclusive create, so two threads never share a bin file. Nothing
// (after logging) when the file cannot be made.
std::unique_ptr<Bin> bin_create_in(std::string_view directory, int capacity_k);
// The same without a file, for a store that keeps its bins in memory only:
// the first "%d.bin" of `directory` for which `taken` is false.
std::unique_ptr<Bin> bin_create_in_memory(std::string_view directory, int capacity_k,
                                          const std::function<bool(const std::string&)>& taken);

// Writes the record counter to "next.id" in `bins_root` (its length byte
// and its bytes) through the safe rewrite. False after logging
// "DATA_ACCESS: failed to write to {%s}".
bool write_next_id(std::string_view bins_root, const schema::ItemId& counter);

enum class NextIdState { Missing, Read, Damaged };
// Reads "next.id". Damaged (length byte disagrees with the file) must not be
// treated as missing: restarting the counter would hand out ids again.
NextIdState read_next_id(std::string_view bins_root, schema::ItemId& counter);

}  // namespace kestrune::store
