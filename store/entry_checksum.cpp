// Entry checksum of a stored record; see entry_checksum.h.
#include "store/entry_checksum.h"

namespace kestrune::store {

std::uint32_t entry_checksum(const schema::Schema& schema, const ParsedRecord& record, std::string_view bins_root) {
  schema::EntryChecksum sum(schema, record.dn);
  for (const RecordAttribute& attribute : record.attributes) {
    if (!sum.begin_attribute(attribute.field_id)) continue;
    for (const RecordValue& value : attribute.values) {
      std::string from_file;
      std::string_view bytes = value.data;
      if (value.in_file) {
        // An unreadable value file is logged by the reader and sums as an
        // empty value, so the difference shows against a sound copy.
        from_file = read_record_value(value, bins_root).value_or(std::string());
        bytes = from_file;
      }
      if (!value.binary && !bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
      sum.add_value(bytes);
    }
  }
  return sum.value();
}

}  // namespace kestrune::store
