// The data checksums: one row per parent DN with the sums of the entries
// directly under it and of its whole subtree, which replicating servers and
// the "-crc_check" listing compare. The arithmetic and the sort are
// schema's (schema/checksum.h); this walks the store's bins for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "schema/checksum.h"

namespace kestrune::store {

class DataAccess;

// Walks every bin in list order under a read lock (loading it when needed);
// a bin that cannot be locked or loaded is left out. With a `base`, only the
// children of that DN are listed, one row each. `access` must be started.
std::vector<schema::DataChecksum> data_checksums(DataAccess& access, std::optional<std::string> base = std::nullopt);

}  // namespace kestrune::store
