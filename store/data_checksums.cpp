// The bin walk behind the data checksums. Each bin holds the entries of one
// parent only, so the parent of its lowest DN names the row it feeds.
#include "store/data_checksums.h"

#include "store/bin.h"
#include "store/bin_lock.h"
#include "store/bin_record.h"
#include "store/data_access.h"
#include "store/dn.h"
#include "store/entry_checksum.h"

namespace kestrune::store {

std::vector<schema::DataChecksum> data_checksums(DataAccess& access, std::optional<std::string> base) {
  schema::DataChecksumBuilder builder(std::move(base));
  const schema::Schema* schema = access.schema();
  if (schema == nullptr) return builder.finish();
  for (Bin* bin : access.bins()) {
    if (bin == nullptr || !bin_read_lock(*bin, access.settings().bin_ksize)) continue;
    BinReadGuard hold(bin);
    std::optional<std::string> name;
    if (bin->lowest_dn) {
      std::string_view parent = dn_parent(*bin->lowest_dn);
      if (!parent.empty()) name = std::string(parent);
    }
    std::vector<schema::ChecksumRecord> records;
    BinRecordReader reader(bin->view(), bin->size);
    while (reader.next()) {
      if (reader.cleared()) continue;
      auto record = reader.parse();
      if (record) records.push_back({std::string(record->dn), entry_checksum(*schema, *record, access.bins_directory())});
    }
    builder.add_bin(name, records);
  }
  return builder.finish();
}

}  // namespace kestrune::store
