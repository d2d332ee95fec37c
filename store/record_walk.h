// The walk over the used records of one bin, shared by the data access
// layer and its equality index.
//
// The one idea: the caller holds the bin's read lock for the whole walk, so
// the image cannot move under it; the walk stops at the terminator or at the
// first record whose length does not lead to another record.
#pragma once

#include <cstddef>
#include <string_view>

#include "store/bin.h"
#include "store/bin_record.h"

namespace kestrune::store {

// Calls visit(offset, dn) for each record; a false answer ends the walk.
template <typename Visit>
void for_each_record(const Bin& bin, Visit visit) {
  std::string_view image = bin.view();
  std::size_t offset = 0;
  while (offset < bin.size && !is_terminator(image, bin.size, offset)) {
    auto dn = record_dn(image, bin.size, offset);
    if (dn && !visit(offset, *dn)) return;
    auto next = next_record_offset(image, bin.size, offset);
    if (!next) return;
    offset = *next;
  }
}

}  // namespace kestrune::store
