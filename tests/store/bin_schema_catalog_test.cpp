// Records built through the real schema: binary fields keep exact lengths,
// unknown attributes become new string fields, ids read back to names.
#include <gtest/gtest.h>

#include "schema/schema.h"
#include "store/bin_record.h"
#include "store/bin_schema_catalog.h"
#include "tests/store/bin_test_support.h"

namespace kestrune::store {
namespace {

// The catalog is not a passive lookup: building a record with a name the schema lacks adds that
// field to the schema.
TEST(SchemaFieldCatalog, BuildsAndReadsRecordsWithSchemaFields) {
  testing::TempDir dir;
  testing::write_all(dir.file("schema.dat"), "cn = string\njpegPhoto = binary\n");
  schema::Schema schema;
  schema.load(dir.path(), "schema.dat");
  SchemaFieldCatalog catalog(schema);

  Entry entry;
  entry.dn = "cn=a";
  // A record stores the field's id, not the name given here, so "CN" finds the field cn and reads
  // back in the schema's spelling.
  db_entry_add_text(entry, kTagAdd, "CN", "a");
  // The length is passed explicitly because the value ends in a zero byte; a binary value must
  // come back with both bytes, not cut at the zero.
  db_entry_add_list(entry, kTagAdd, "jpegPhoto", "\x01\x00", 2);
  db_entry_add_text(entry, kTagAdd, "undefinedThing", "u");
  auto image = build_record_image(catalog, "\x01", "1-1", entry, {});
  ASSERT_TRUE(image);
  auto record = parse_record(image->bytes, image->bytes.size(), 0);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->attributes.size(), 3u);
  EXPECT_FALSE(record->attributes[0].values[0].binary);
  EXPECT_TRUE(record->attributes[1].values[0].binary);
  ASSERT_NE(schema.field_by_name("undefinedThing"), nullptr);

  auto read = entry_of_record(catalog, image->bytes, 0, "");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->attributes.size(), 3u);
  EXPECT_EQ(read->attributes[0].name, "cn");
  EXPECT_EQ(read->attributes[1].values[0].bytes, std::string("\x01\x00", 2));
  EXPECT_EQ(read->attributes[2].name, "undefinedThing");
}

}  // namespace
}  // namespace kestrune::store
