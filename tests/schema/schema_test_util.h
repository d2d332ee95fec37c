// Shared fixture of the schema tests: a fresh temporary schema folder, files
// written into it, and the log captured so tests can check the messages the
// administrator would see.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/log.h"
#include "schema/schema.h"

namespace kestrune::schema::testing {

class SchemaFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-schema-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = std::make_shared<foundation::LogFile>();
    ASSERT_TRUE(log_->open(dir_, "test.log", true));
    log_->set_file_level(foundation::kLogExtDebug);
    foundation::log_make_current(log_);
    std::filesystem::create_directories(dir() + "/schema");
  }
  void TearDown() override {
    foundation::log_make_current(nullptr);
    log_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir() const { return dir_; }
  std::string schema_dir() const { return dir_ + "/schema"; }

  void write(const std::string& name, const std::string& text) {
    std::ofstream out(schema_dir() + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(schema_dir() + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(schema_dir() + "/" + name); }

  // Everything logged since the last call.
  std::string take_log() {
    foundation::log_flush();
    std::ifstream in(dir_ + "/test.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string all = s.str();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  // Loads `text` as "schema.dat" into a new schema.
  SchemaLoadResult load_text(Schema& schema, const std::string& text) {
    write("schema.dat", text);
    return schema.load(schema_dir(), "schema.dat");
  }

 private:
  std::string dir_;
  std::shared_ptr<foundation::LogFile> log_;
  size_t seen_ = 0;
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace kestrune::schema::testing
