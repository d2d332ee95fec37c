// Change files and names from a peer: any bytes are read or refused, never
// read past their end; what is read composes back to the same file, and a
// record image in it becomes an entry or a refusal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "replication/change_file.h"
#include "replication/store_target.h"

namespace {

using namespace kestrune;

class OneField : public store::FieldCatalog {
 public:
  std::optional<store::FieldRef> field_for_name(std::string_view) const override {
    return store::FieldRef{std::string("\x01\x01", 2), "cn", false};
  }
  std::optional<store::FieldRef> field_for_id(std::string_view id) const override {
    if (id == std::string_view("\x01\x01", 2)) return field_for_name("cn");
    return std::nullopt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto file = replication::read_change_file(bytes, error)) {
    if (!replication::read_change_head(bytes, error)) std::abort();
    if (file->command == "add") {
      if (replication::compose_add(file->dn, file->record, file->values) != bytes) std::abort();
      std::string why;
      replication::entry_of_change(OneField{}, *file, why);
    }
  } else if (error.empty()) {
    std::abort();
  }
  // The first line as a peer's SEND name and as a bare file name.
  std::string line = bytes.substr(0, bytes.find('\n'));
  std::string hour, name;
  if (auto delivered = replication::parse_delivered_name(line, hour, name)) {
    if (!replication::valid_hour(hour) || name.find_first_of("/\\") != std::string::npos) std::abort();
    if (!replication::valid_tag(delivered->tag)) std::abort();
  }
  if (auto parsed = replication::parse_change_file_name(line)) {
    if (parsed->seconds >= 3600 || parsed->milliseconds >= 1000) std::abort();
  }
  return 0;
}
