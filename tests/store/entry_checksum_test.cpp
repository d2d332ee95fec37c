// Entry checksum read from a real record image: the same sum as feeding the
// entry by hand, with operational attributes and value files handled.
#include "store/entry_checksum.h"

#include <gtest/gtest.h>

#include "store/bin_schema_catalog.h"
#include "tests/schema/schema_test_util.h"

namespace kestrune::store {
namespace {

class EntryChecksumTest : public schema::testing::SchemaFolder {};

TEST_F(EntryChecksumTest, RecordSumMatchesTheDefinedFeed) {
  schema::Schema schema;
  ASSERT_NE(load_text(schema,
                      "cn = string\n"
                      "photo = binary\n"
                      "modifyTimestamp = time\n")
                .code,
            -1);
  SchemaFieldCatalog catalog(schema);
  auto checksum_of = [&](const std::string& timestamp, const std::string& big, size_t var_file_size) {
    Entry entry;
    entry.dn = "cn=A,dc=x";
    db_entry_add_text(entry, kTagAdd, "CN", "A");
    db_entry_add_text(entry, kTagAdd, "modifyTimestamp", timestamp);
    db_entry_add_list(entry, kTagAdd, "photo", "\x00\x01", 2);
    db_entry_add_text(entry, kTagAdd, "cn", big);
    RecordBuildOptions options;
    options.directory = dir();
    options.var_file_size = var_file_size;
    auto image = build_record_image(catalog, "\x01", "1-1", entry, options);
    EXPECT_TRUE(image);
    if (!image) return 0u;
    auto record = parse_record(image->bytes, image->bytes.size(), 0);
    EXPECT_TRUE(record);
    if (!record) return 0u;
    size_t in_file = 0;
    for (const auto& a : record->attributes)
      for (const auto& v : a.values) in_file += v.in_file ? 1 : 0;
    EXPECT_EQ(in_file, var_file_size < 50 ? 1u : 0u);
    return entry_checksum(schema, *record, dir());
  };
  uint32_t expected = schema::crc_update8(schema::kCrcStart, "cn=A,dc=x");
  expected = schema::crc_update8(expected, "cn");
  expected = schema::crc_update8(expected, "A");
  expected = schema::crc_update8(expected, std::string(50, 'b'));
  expected = schema::crc_update8(expected, "photo");
  expected = schema::crc_update8(expected, std::string_view("\x00\x01", 2));

  EXPECT_EQ(checksum_of("202601010000Z", std::string(50, 'b'), 2000), expected);
  // Another server's own timestamp does not change the sum.
  EXPECT_EQ(checksum_of("203001010000Z", std::string(50, 'b'), 2000), expected);
  // Nor does keeping the long value in a value file.
  EXPECT_EQ(checksum_of("202601010000Z", std::string(50, 'b'), 20), expected);
}

}  // namespace
}  // namespace kestrune::store
