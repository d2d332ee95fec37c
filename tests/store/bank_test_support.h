// Fixture of the bank tests: a temporary work area with the shipped schema,
// a bank opened on it, and helpers that write entries in a line.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "store/data_bank.h"
#include "store/filter.h"

namespace kestrune::store::testing {

inline std::string read_all_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class BankFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-bank-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    std::filesystem::copy(std::string(KESTRUNE_SOURCE_DIR) + "/dist/schema", work_ + "/schema",
                          std::filesystem::copy_options::recursive);
    log_ = std::make_shared<foundation::LogFile>();
    log_->open(work_, "test.log", true);
    log_->set_file_level(foundation::kLogDebug);
    foundation::log_make_current(log_);
    ini_.load_table(true);
    settings_.log_path = work_;
    settings_.busy_wait_seconds = 2;
  }
  void TearDown() override {
    bank_.reset();
    foundation::log_make_current(nullptr);
    log_.reset();
    std::filesystem::remove_all(work_);
  }

  // Settings as "kestrune.ini" lines ("name value").
  void load_ini(const std::string& text) {
    std::ofstream(work_ + "/kestrune.ini") << text;
    ASSERT_TRUE(ini_.load_file(work_, "kestrune"));
  }

  // Opens (or reopens) the bank on the work area.
  void open(const std::vector<std::string>& bases = {"dc=example,dc=com"}) {
    bank_.reset();
    bank_ = std::make_unique<DataBank>();
    DataBankOptions options;
    options.access_settings = settings_;
    ASSERT_TRUE(bank_->open(work_, bases, ini_, options));
  }

  static Entry entry_of(const std::vector<std::pair<std::string, std::string>>& values) {
    Entry entry;
    for (const auto& [name, value] : values) db_entry_add_text(entry, kTagAdd, name, value);
    return entry;
  }

  StoreResult add_unit(const std::string& dn, const std::string& ou) {
    return bank_->add(nullptr, dn, entry_of({{"objectClass", "organizationalUnit"}, {"ou", ou}}), std::nullopt, "");
  }
  StoreResult add_person(const std::string& dn, const std::string& cn, const std::string& sn = "Doe") {
    return bank_->add(nullptr, dn, entry_of({{"objectClass", "person"}, {"cn", cn}, {"sn", sn}}), std::nullopt,
                      "");
  }

  // `record` with the block of `field` renamed to an id no schema field has:
  // a record whose boundaries stay whole but whose content the rules refuse.
  // Empty (and a failure) when the record holds no such block.
  std::string with_unknown_field(std::string record, const std::string& field) {
    std::string id(bank_->schema().field_by_name(field)->id.bytes());
    std::size_t at = record.find(std::string(1, static_cast<char>(id.size())) + id);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << field << " block in the record";
      return {};
    }
    std::string unknown = id;
    do {
      unknown.back() = static_cast<char>(unknown.back() + 1);
    } while (bank_->schema().field_by_id(schema::ItemId::from_bytes(unknown)));
    record.replace(at + 1, id.size(), unknown);
    return record;
  }

  std::vector<std::string> search(const std::string& base, int scope, std::unique_ptr<FilterNode> filter = nullptr,
                                  SearchResult* full = nullptr) {
    if (!filter) filter = filter_test(kFilterPresent, "objectClass");
    SearchOptions options;
    options.scope = scope;
    SearchResult result = bank_->search(nullptr, base, options, *filter);
    if (full) *full = result;
    return result.dns;
  }

  // Gives the block of field `name` in `bin` (its first occurrence) an id
  // that names no field: the record boundaries stay whole, so only the
  // record rules can tell the bin is damaged.
  void give_unknown_field_id(Bin& bin, const std::string& name) {
    const schema::SchemaField* field = bank_->schema().field_by_name(name);
    ASSERT_NE(field, nullptr);
    std::string id(field->id.bytes());
    const std::string block = std::string(1, static_cast<char>(id.size())) + id;
    std::size_t at = bin.image.find(block);
    ASSERT_NE(at, std::string::npos);
    std::string unknown = id;
    do {
      unknown.back() = static_cast<char>(unknown.back() + 1);
    } while (bank_->schema().field_by_id(schema::ItemId::from_bytes(unknown)));
    bin.image.replace(at + 1, id.size(), unknown);
  }

  std::string values_of(const std::string& dn, const std::string& name) {
    auto entry = bank_->read_entry(nullptr, dn);
    if (!entry) return "<missing>";
    std::string out;
    for (const auto& attribute : entry->attributes) {
      if (!foundation::equals_ignore_case(attribute.name, name)) continue;
      for (const auto& value : attribute.values) {
        if (!out.empty()) out += "|";
        out += std::string(value.text());
      }
    }
    return out;
  }

  std::string work_;
  std::shared_ptr<foundation::LogFile> log_;
  foundation::IniStore ini_;
  DataAccessSettings settings_;
  std::unique_ptr<DataBank> bank_;
};

// Runs the tests of `Fixture` once per store mode (TEST_P on the derived
// class, instantiated with kEveryStoreMode): each mode writes bins its own
// way, and what one leaves on disk or in memory must read back the same.
template <typename Fixture>
class InEveryStoreMode : public Fixture, public ::testing::WithParamInterface<StoreMode> {
 protected:
  void SetUp() override {
    this->settings_.mode = this->GetParam();
    Fixture::SetUp();
  }
  // False for the mode that keeps every change in memory only.
  bool persists() const { return this->GetParam() != StoreMode::NoDisk; }
};

inline const auto kEveryStoreMode = ::testing::Values(StoreMode::SafeWrite, StoreMode::PatchInPlace, StoreMode::NoDisk);

inline std::string store_mode_name(const ::testing::TestParamInfo<StoreMode>& info) {
  switch (info.param) {
    case StoreMode::SafeWrite:
      return "SafeWrite";
    case StoreMode::PatchInPlace:
      return "PatchInPlace";
    case StoreMode::NoDisk:
      return "NoDisk";
  }
  return "Unknown";
}

}  // namespace kestrune::store::testing
