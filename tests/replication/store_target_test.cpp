// A change file's record image becomes the entry it describes, values kept
// in value files taken from the file in record order; any disagreement
// between the record and the file refuses the change.
#include "replication/store_target.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/file_utils.h"
#include "tests/replication/test_catalog.h"
#include "tests/support/test_folder.h"

namespace kestrune::replication {
namespace {

TEST(EntryOfChange, ValuesFromTheRecordAndFromTheFile) {
  auto folder = testing_support::fresh_test_folder("kestrune_store_target_");
  std::string photo(300, '\x07');
  std::string record = testing::record_of("cn=a,o=x", "alpha", photo, folder.string());
  ASSERT_FALSE(record.empty());
  testing::TwoFields catalog;
  std::string error;

  ChangeFile file;
  file.command = "add";
  file.dn = "cn=a,o=x";
  file.record = record;
  file.values = {{"elsewhere/v", photo}};
  auto entry = entry_of_change(catalog, file, error);
  ASSERT_TRUE(entry) << error;
  ASSERT_EQ(entry->attributes.size(), 2u);
  EXPECT_EQ(entry->attributes[0].name, "cn");
  EXPECT_EQ(entry->attributes[0].values[0].bytes, std::string("alpha\0", 6));
  EXPECT_EQ(entry->attributes[1].name, "photo");
  EXPECT_EQ(entry->attributes[1].values[0].bytes, photo);

  ChangeFile missing = file;
  missing.values.clear();
  EXPECT_FALSE(entry_of_change(catalog, missing, error));
  ChangeFile extra = file;
  extra.values.push_back({"x", "y"});
  EXPECT_FALSE(entry_of_change(catalog, extra, error));
  ChangeFile damaged = file;
  damaged.record.resize(damaged.record.size() - 3);
  EXPECT_FALSE(entry_of_change(catalog, damaged, error));
}

}  // namespace
}  // namespace kestrune::replication
