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
  BinRecordReader reader(bin.view(), bin.size);
  while (reader.next()) {
    auto dn = reader.dn();
    if (dn && !visit(reader.offset(), *dn)) return;
  }
}

}  // namespace kestrune::store
