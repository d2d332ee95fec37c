// LDIF from outside (change files replayed by a point-in-time restore):
// any text either fails with a message or gives records that the writer
// writes and the reader reads back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/ldif_reader.h"
#include "exchange/ldif_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::exchange;
  const std::string text(reinterpret_cast<const char*>(data), size);
  LdifReader reader(text);
  int records = 0;
  while (auto read = reader.next()) {
    if (++records > 100000) std::abort();
    const std::string again = ldif_change_record(read->record);
    LdifReader back(again);
    auto reread = back.next();
    if (!reread || reread->record.dn != read->record.dn || reread->record.type != read->record.type ||
        reread->record.attributes.size() != read->record.attributes.size() ||
        reread->record.modifications.size() != read->record.modifications.size()) {
      std::abort();
    }
  }
  if (!reader.error().empty() && reader.next()) std::abort();
  return 0;
}
