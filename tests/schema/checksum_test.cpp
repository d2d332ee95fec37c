// Checksums: the arithmetic two replicating servers must share, the schema
// sums over load order, entry sums that ignore what each server writes for
// itself, and the data checksum rows.
#include "schema/checksum.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "schema_test_util.h"

namespace kestrune::schema {
namespace {

using testing::SchemaFolder;

TEST(CrcArithmetic, SelfTestValuesReproduce) {
  // The text is compared whole, so its layout counts as well as the numbers. The start value,
  // 4294967295, is all 32 bits set, which is minus one in the wrapping sums further down.
  EXPECT_EQ(crc_self_test(),
            " init CRC: 4294967295\n"
            "7bit data: 3289208643\n"
            "8bit data: 1401776604\n"
            "both data: 3355033011\n");
}

TEST(CrcArithmetic, KnownValuesOverAbc) {
  EXPECT_EQ(crc_update8(kCrcStart, "abc"), 0x9B73448Cu);
  // The 7-bit and 8-bit forms differ even for plain ASCII letters, so swapping one for the other
  // in any sum would make two servers disagree.
  EXPECT_EQ(crc_update7(kCrcStart, "abc"), 0xBD22125Du);
  // Standard check value of this CRC over "123456789".
  EXPECT_EQ(crc_update8(kCrcStart, "123456789"), 0x0376E6E7u);
  // This CRC shifts left. Entry 1 begins as 0x01000000, seven shifts bring its bit to the top, and
  // the eighth drops it and leaves the bare polynomial.
  EXPECT_EQ(crc_table()[1], kCrcPolynomial);
}

TEST(CrcArithmetic, IntegersAreFedLittleEndian) {
  // The lowest octet goes in first, whatever the byte order of the machine, so servers on
  // different hardware get equal sums.
  EXPECT_EQ(crc_update8_u32(kCrcStart, 0x04030201u), crc_update8(kCrcStart, std::string_view("\x01\x02\x03\x04", 4)));
}

class SchemaChecksumTest : public SchemaFolder {};

// Small but with something for each branch of the sums: a length limit on cn, a pattern on mail,
// and a structure with a system, a required and an allowed member.
const char* kSchemaText =
    "[2.5.4.3]cn = string(64)\n"
    "mail = string SINGLE-VALUE MATCH(*@*)\n"
    "person = STRUCTURE SYSTEM objectClass REQUIRES cn ALLOWS mail\n";

TEST_F(SchemaChecksumTest, SumsFollowTheDefinedByteOrder) {
  Schema schema;
  ASSERT_NE(load_text(schema, kSchemaText).code, -1);

  // Recompute by hand from the fields in list order.
  uint32_t fields = kCrcStart;
  // Order and form are both part of the result: the id in the 8-bit form, the name in the 7-bit
  // form, the type as one octet, then length and flags as 32-bit integers. A field without a
  // pattern adds nothing in its place.
  for (const SchemaField* f : schema.fields()) {
    fields = crc_update8(fields, f->id.bytes());
    fields = crc_update7(fields, f->name);
    fields = crc_update8(fields, std::string(1, static_cast<char>(f->type)));
    fields = crc_update8_u32(fields, static_cast<uint32_t>(f->max_length));
    fields = crc_update8_u32(fields, f->flags);
    if (f->match) fields = crc_update7(fields, *f->match);
  }
  uint32_t structs = kCrcStart;
  for (const auto& s : schema.structures()) {
    structs = crc_update8(structs, s->id.bytes());
    structs = crc_update7(structs, s->name);
    // Members enter by id alone, in the order system, required, allowed, so renaming a field
    // leaves the structure sum as it was.
    for (auto* m : s->system) structs = crc_update8(structs, m->id.bytes());
    for (auto* m : s->required) structs = crc_update8(structs, m->id.bytes());
    for (auto* m : s->allowed) structs = crc_update8(structs, m->id.bytes());
  }
  SchemaChecksums sums = schema_checksums(schema, true, true);
  EXPECT_EQ(sums.fields, fields);
  EXPECT_EQ(sums.structures, structs);
  // The total is a plain wrapping addition and not a CRC over the two sums. With the start value
  // acting as minus one, it equals fields + structures - 1.
  EXPECT_EQ(sums.total, static_cast<uint32_t>(kCrcStart + fields + structs));

  SchemaChecksums only_fields = schema_checksums(schema, true, false);
  // The part left out reports the start value but is not added to the total, which would otherwise
  // be one lower.
  EXPECT_EQ(only_fields.structures, kCrcStart);
  EXPECT_EQ(only_fields.total, static_cast<uint32_t>(kCrcStart + fields));
}

TEST_F(SchemaChecksumTest, UsageCountIgnoredHiddenLevelAndRenameCount) {
  Schema schema;
  ASSERT_NE(load_text(schema, kSchemaText).code, -1);
  SchemaField* cn = schema.field_by_name("cn");
  ASSERT_NE(cn, nullptr);
  const uint32_t before = schema_checksums(schema, true, true).fields;
  // The usage count differs between servers that hold the same schema, so it must stay out of the
  // sum. The hidden level lives in the flags and does count.
  cn->usage_count += 7;
  EXPECT_EQ(schema_checksums(schema, true, true).fields, before);
  cn->flags = with_hidden_level(cn->flags, 3);
  // Kept as the new base, so that the rename below is tested by itself and not together with the
  // hidden level.
  const uint32_t hidden = schema_checksums(schema, true, true).fields;
  EXPECT_NE(hidden, before);
  cn->name = "commonName";
  EXPECT_NE(schema_checksums(schema, true, true).fields, hidden);
}

TEST_F(SchemaChecksumTest, ListingHasHeadersAndOneStepPerItem) {
  Schema schema;
  ASSERT_NE(load_text(schema, kSchemaText).code, -1);
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* listing = open_memstream(&buffer, &size);
  ASSERT_NE(listing, nullptr);
  SchemaChecksums sums = schema_checksums(schema, true, true, listing);
  // The buffer and size of a memory stream are valid only after a flush or close, so this comes
  // before they are read. The buffer then belongs to the caller, hence the free.
  std::fclose(listing);
  std::string text(buffer, size);
  std::free(buffer);
  EXPECT_EQ(text.rfind("\r\n----------------------------------\r\nSchema Fields:\r\n", 0), 0u) << text;
  EXPECT_TRUE(testing::contains(text, "\r\n----------------------------------\r\nSchema Structs:\r\n"));
  const size_t fields = schema.field_count();
  char expected[256];
  // Step numbers start at 0 and run on from the fields into the structures, so the first structure
  // has the number of fields as its step. Each line shows the running sum, and after the one
  // structure that is the final sum.
  std::snprintf(expected, sizeof expected, "Step %04d:  %10lu  %-30s%s", static_cast<int>(fields),
                static_cast<unsigned long>(sums.structures), "person", "\r\n");
  EXPECT_TRUE(testing::contains(text, expected)) << text;
  EXPECT_TRUE(testing::contains(text, "Step 0000:  ")) << text;
  // The listing prints the definition in the schema's own form, not the source line: string(64)
  // comes out as STRING[64].
  EXPECT_TRUE(testing::contains(text, "'[4-2-5-4-3]cn = STRING[64]'")) << text;
}

TEST_F(SchemaChecksumTest, EntrySumSkipsOperationalAndUnknownFields) {
  Schema schema;
  ASSERT_NE(load_text(schema, kSchemaText + std::string("modifyTimestamp = time\n")).code, -1);
  const SchemaField* cn = schema.field_by_name("cn");
  const SchemaField* ts = schema.field_by_name("modifyTimestamp");
  ASSERT_TRUE(cn && ts);

  // begin_attribute answers whether the field is summed, and values may be added only after a
  // true. Each call makes a new EntryChecksum, so no state passes from one sum to the next.
  auto sum = [&](std::string_view timestamp, std::string_view cn_value, bool with_unknown) {
    EntryChecksum c(schema, "cn=A,dc=x");
    if (c.begin_attribute(cn->id.bytes())) c.add_value(cn_value);
    if (c.begin_attribute(ts->id.bytes())) c.add_value(timestamp);
    if (with_unknown && c.begin_attribute(std::string_view("\x7f\x7f", 2))) c.add_value("junk");
    return c.value();
  };
  // The timestamp and the unknown field differ at once and the sums still agree. The next check
  // changes cn alone, to show that the sum does react to ordinary values.
  EXPECT_EQ(sum("202601010000Z", "A", false), sum("203001010000Z", "A", true));
  EXPECT_NE(sum("202601010000Z", "A", false), sum("202601010000Z", "B", false));

  // The DN as given, then the field's name and its value, all in the 8-bit form and with nothing
  // between them.
  uint32_t by_hand = crc_update8(kCrcStart, "cn=A,dc=x");
  by_hand = crc_update8(by_hand, "cn");
  by_hand = crc_update8(by_hand, "A");
  EXPECT_EQ(sum("x", "A", false), by_hand);

  // The schema's spelling is summed: a rename changes the entry sum.
  schema.field_by_name("cn")->name = "commonName";
  EXPECT_NE(sum("x", "A", false), by_hand);
}

TEST(DataChecksums, EmptyDatabaseGivesOnlyStartValues) {
  DataChecksumBuilder builder;
  // No name stands for the root. A bin without entries still yields its row, with both sums at the
  // start value.
  builder.add_bin(std::nullopt, {});
  auto rows = builder.finish();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].name);
  EXPECT_EQ(rows[0].own_sum, kCrcStart);
  EXPECT_EQ(rows[0].subtree_sum, kCrcStart);
  EXPECT_EQ(rows[0].count, 0);
}

TEST(DataChecksums, SumsFoldIntoRealAncestorsAndSort) {
  DataChecksumBuilder builder;
  builder.add_bin(std::nullopt, {{"dc=com", 10}, {"dc=RootDSE", 99}});
  builder.add_bin(std::string("dc=com"), {{"o=x,dc=com", 1}, {"o=xy,dc=com", 2}});
  builder.add_bin(std::string("o=x,dc=com"), {{"ou=a,o=x,dc=com", 100}});
  // "o=x,dc=com" occurs inside this name as text, but is no ancestor of it.
  builder.add_bin(std::string("o=xy,dc=com"), {{"ou=b,o=xy,dc=com", 1000}, {"ou=z,o=xy,dc=com", 0}});
  auto rows = builder.finish();
  // One row for each bin added. The ou entries have no bin of their own, so they appear just in
  // their parent's sums.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows[0].name);
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[0].own_sum, kCrcStart + 10);  // the RootDSE is counted, not summed
  // The start value enters once, from the bin itself; the sums of lower bins are added without
  // theirs. Otherwise each bin below would lower the result by one.
  EXPECT_EQ(rows[0].subtree_sum, kCrcStart + 10 + 1 + 2 + 100 + 1000);
  EXPECT_EQ(rows[1].name, "dc=com");
  EXPECT_EQ(rows[1].subtree_sum, kCrcStart + 1 + 2 + 100 + 1000);
  EXPECT_EQ(rows[2].name, "o=x,dc=com");
  EXPECT_EQ(rows[2].own_sum, kCrcStart + 100);
  EXPECT_EQ(rows[2].subtree_sum, kCrcStart + 100);
  EXPECT_EQ(rows[3].name, "o=xy,dc=com");
  EXPECT_EQ(rows[3].count, 2);  // a zero sum is counted but adds nothing
  EXPECT_EQ(rows[3].subtree_sum, kCrcStart + 1000);
  // Sums wrap modulo 2^32; the root's name prints empty.
  EXPECT_EQ(data_checksum_line(rows[0]), "     " + std::string(30, ' ') + "          9  (      1112)\n");
  EXPECT_EQ(data_checksum_line(rows[2]), "     " + std::string(20, ' ') + "o=x,dc=com         99  (        99)\n");
}

TEST(DataChecksums, BaseListsChildrenOfThatBinOnly) {
  // The base is matched without regard to case. The root bin added next is passed over, and each
  // child of the base gets a row, named without the base.
  DataChecksumBuilder builder(std::string("DC=com"));
  builder.add_bin(std::nullopt, {{"dc=com", 10}});
  builder.add_bin(std::string("dc=com"), {{"o=x,dc=com", 1}, {"o=a\\,b,dc=com", 2}});
  auto rows = builder.finish();
  ASSERT_EQ(rows.size(), 2u);
  // Commas are counted as written, so the escaped one sorts this row last.
  EXPECT_EQ(rows[0].name, "o=x");
  EXPECT_EQ(rows[1].name, "o=a\\,b");
  // With a base, a row's own sum is the entry's sum itself, with no start value added. The subtree
  // sum is 0 because no bin was added below this child.
  EXPECT_EQ(rows[1].own_sum, 2u);
  EXPECT_EQ(rows[1].subtree_sum, 0u);
  EXPECT_EQ(rows[1].count, 1);
}

}  // namespace
}  // namespace kestrune::schema
