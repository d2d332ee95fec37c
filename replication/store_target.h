// The apply pass's target over the local store: change files become adds and
// removes through the data access layer with the no-journal flag, so a
// change taken from a partner is never journalled back to it.
#pragma once

#include <string>

#include "replication/incoming.h"
#include "store/bin_record.h"
#include "store/entry.h"

namespace kestrune::store {
class DataAccess;
struct DATA_SPEED;
}

namespace kestrune::replication {

// The entry a change file's record image describes, its values kept in
// value files taken from the file in record order. Nothing (with `error`)
// when the image does not parse, names a field this schema lacks, or the
// file carries another number of values than the record names.
std::optional<store::Entry> entry_of_change(const store::FieldCatalog& catalog, const ChangeFile& file,
                                            std::string& error);

class StoreTarget : public ApplyTarget {
 public:
  // Both must outlive the target.
  StoreTarget(store::DataAccess& access, store::DATA_SPEED& speed) : access_(access), speed_(speed) {}
  int add(const std::string& origin, const ChangeFile& file, const WriterGate& gate) override;
  int remove(const std::string& origin, const std::string& dn, const WriterGate& gate) override;

 private:
  store::DataAccess& access_;
  store::DATA_SPEED& speed_;
};

}  // namespace kestrune::replication
