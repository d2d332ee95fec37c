// Fuzz target: reading a damaged bin. The input is taken as a bin image; the
// whole-image walk, every record's parse, the DN accessor and the reading of
// an entry must stay inside the bytes given and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/bin_record.h"
#include "store/entry.h"

namespace {

using namespace kestrune::store;

class AnyField : public FieldCatalog {
 public:
  std::optional<FieldRef> field_for_name(std::string_view name) const override {
    return FieldRef{std::string(name.substr(0, 8)), std::string(name), false};
  }
  std::optional<FieldRef> field_for_id(std::string_view id) const override {
    return FieldRef{std::string(id), "f", !id.empty() && (id[0] & 1)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  AnyField catalog;
  scan_image(image, image.size(), false);
  scan_image(image, image.size(), true);
  std::size_t offset = 0;
  for (int records = 0; records < 10000; ++records) {
    if (is_terminator(image, image.size(), offset)) break;
    record_dn(image, image.size(), offset);
    auto record = parse_record(image, image.size(), offset);
    if (record && !record->cleared) {
      // No bins folder: value-file paths in the input are never followed.
      entry_of_record(catalog, image, offset, "");
      Entry change;
      db_entry_add_text(change, kTagReplace, "f", "x");
      schema_update(catalog, change, image, offset, "");
    }
    auto next = next_record_offset(image, image.size(), offset);
    if (!next) break;
    offset = *next;
  }
  return 0;
}
