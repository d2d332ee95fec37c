// Small fixtures shared by the store tests: a field table standing in for
// the schema, a temporary bins folder, and a way to capture main-log lines.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "store/bin.h"
#include "store/bin_format.h"
#include "store/bin_record.h"

namespace kestrune::store::testing {

// Fields by name with fixed ids; unknown names become new string fields, as
// the schema does for attributes no definition names.
class TableCatalog : public FieldCatalog {
 public:
  TableCatalog() {
    fields_.push_back({std::string("\xC8\x00", 2), "cn", false});
    fields_.push_back({std::string("\xC8\x01", 2), "photo", true});
    fields_.push_back({std::string("\xC8\x02", 2), "mail", false});
  }
  std::optional<FieldRef> field_for_name(std::string_view name) const override {
    for (const auto& field : fields_) {
      if (compare_dn(field.name, name) == 0) return field;
    }
    std::string id("\xC8", 1);
    id.push_back(static_cast<char>(fields_.size()));
    fields_.push_back({id, std::string(name), false});
    return fields_.back();
  }
  std::optional<FieldRef> field_for_id(std::string_view id) const override {
    for (const auto& field : fields_) {
      if (field.id == id) return field;
    }
    return std::nullopt;
  }

 private:
  mutable std::vector<FieldRef> fields_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-bins-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Routes the main log into a file for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir) : log_(std::make_shared<foundation::LogFile>()) {
    log_->open(dir.path(), "capture.log", true);
    log_->set_file_level(foundation::kLogExtDebug);
    foundation::log_make_current(log_);
  }
  ~LogCapture() { foundation::log_make_current(nullptr); }
  std::string text() {
    foundation::log_flush();
    return read_all(log_->path());
  }

 private:
  std::shared_ptr<foundation::LogFile> log_;
};

// A record image built by hand-free means for tests that only need some record.
inline std::string record_for(const FieldCatalog& catalog, const std::string& dn, char id,
                              const std::string& cn_value, const RecordBuildOptions& options = {}) {
  Entry entry;
  entry.dn = dn;
  db_entry_add_text(entry, kTagAdd, "cn", cn_value);
  auto image = build_record_image(catalog, std::string(1, id), std::string("1-") + std::to_string(id), entry, options);
  return image ? image->bytes : std::string();
}

// A bin file of four zero bytes at `path`, loaded.
inline std::unique_ptr<Bin> empty_bin_file(const std::string& path, int capacity_k) {
  write_all(path, std::string(4, '\0'));
  auto bin = std::make_unique<Bin>(path, 4);
  bin_load(*bin, capacity_k);
  return bin;
}

}  // namespace kestrune::store::testing
