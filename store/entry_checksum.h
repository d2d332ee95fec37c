// The entry checksum of one stored record, read straight from a bin image:
// what the data checksums sum per entry, and what replicating servers compare.
// The arithmetic and the rules of what is left out are schema's
// (schema/checksum.h); this only walks the record's attribute blocks.
#pragma once

#include <cstdint>
#include <string_view>

#include "schema/checksum.h"
#include "store/bin_record.h"

namespace kestrune::store {

// Sums the DN as stored and, in record order, every attribute whose field id
// names a field (operational attributes left out): the field's name, then
// each value - binary values exactly, text values without their terminating
// zero, values kept in value files read from the file under `bins_root`.
std::uint32_t entry_checksum(const schema::Schema& schema, const ParsedRecord& record, std::string_view bins_root);

}  // namespace kestrune::store
