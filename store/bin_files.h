// Files beside the bins: the temporaries a crash can leave behind, and the
// record counter file "next.id". Both are settled or written here so that a
// crash at any moment leaves the store loadable and no record id reused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "schema/item_id.h"

namespace kestrune::store {

inline constexpr const char* kNextIdFile = "next.id";

struct TemporaryRecovery {
  std::vector<std::string> accepted;  // temporaries that became their bin
  std::vector<std::string> removed;   // temporaries deleted
  int errors = 0;                     // temporaries that could be neither
};

// Settles every "*.bin.tmp" below `bins_root`, in every store mode, before
// the bins are listed. A temporary whose bin exists is an unfinished rewrite
// and is removed (the bin is still the old, whole file). A temporary whose
// bin is missing is taken as the bin only when it is complete - every record
// whole and a terminator inside the file - and removed otherwise.
TemporaryRecovery bin_recover_temporaries(std::string_view bins_root);

// Writes the record counter to "next.id" in `bins_root` (its length byte
// and its bytes) through the safe rewrite. False after logging
// "DATA_ACCESS: failed to write to {%s}".
bool write_next_id(std::string_view bins_root, const schema::ItemId& counter);

enum class NextIdState { Missing, Read, Damaged };
// Reads "next.id". Damaged (length byte disagrees with the file) must not be
// treated as missing: restarting the counter would hand out ids again.
NextIdState read_next_id(std::string_view bins_root, schema::ItemId& counter);

}  // namespace kestrune::store
