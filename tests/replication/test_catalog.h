// A two-field catalog and a record builder for replication tests.
#pragma once

#include <optional>
#include <string>

#include "store/bin_record.h"
#include "store/entry.h"

namespace kestrune::replication::testing {

class TwoFields : public store::FieldCatalog {
 public:
  std::optional<store::FieldRef> field_for_name(std::string_view name) const override {
    if (name == "cn" || name == "CN") return store::FieldRef{std::string("\x01\x01", 2), "cn", false};
    if (name == "photo") return store::FieldRef{std::string("\x01\x02", 2), "photo", true};
    return std::nullopt;
  }
  std::optional<store::FieldRef> field_for_id(std::string_view id) const override {
    if (id == std::string_view("\x01\x01", 2)) return field_for_name("cn");
    if (id == std::string_view("\x01\x02", 2)) return field_for_name("photo");
    return std::nullopt;
  }
};

// The stored record of `dn` with one cn value (and a photo kept in a value
// file under `bins_root` when `photo` is long).
inline std::string record_of(const std::string& dn, const std::string& cn, const std::string& photo = "",
                             const std::string& bins_root = "") {
  store::Entry entry;
  entry.dn = dn;
  store::db_entry_add_text(entry, store::kTagAdd, "cn", cn);
  if (!photo.empty()) {
    store::db_entry_add_list(entry, store::kTagAdd, "photo", photo.data(), static_cast<std::int32_t>(photo.size()));
  }
  store::RecordBuildOptions options;
  options.directory = bins_root;
  options.bins_root = bins_root;
  options.var_file_size = 100;
  auto image = store::build_record_image(TwoFields{}, std::string("\x00\x00\x01", 3), "1", entry, options);
  return image ? image->bytes : std::string();
}

}  // namespace kestrune::replication::testing
