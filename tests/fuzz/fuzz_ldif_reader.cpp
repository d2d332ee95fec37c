// LDIF from outside (imports, uploaded files, change files replayed): any
// input reads to records or line-numbered errors, never a crash or a loop,
// and a record read writes out and reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "exchange/ldif_reader.h"
#include "exchange/ldif_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::exchange;
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  LdifReader reader(input);
  for (int records = 0; records <= static_cast<int>(size) + 1; ++records) {
    LdifRecord record;
    std::string error;
    if (!reader.next(record, error)) {
      if (error.empty()) return 0;
      if (error.rfind("line ", 0) != 0) std::abort();
      continue;
    }
    std::istringstream again(ldif_change_record(record.change));
    LdifReader second(again);
    LdifRecord back;
    if (!second.next(back, error) || back.change.dn != record.change.dn ||
        back.change.attributes.size() != record.change.attributes.size() ||
        back.change.modifications.size() != record.change.modifications.size())
      std::abort();
  }
  std::abort();  // more records than octets: the reader did not advance
}
