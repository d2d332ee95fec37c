// ItemId forms: explicit encoding, printed form, the counter carry rule and
// the serialised form the index files and bins share.
#include "schema/item_id.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::schema {
namespace {

// Appending byte by byte keeps zero bytes, which a C string literal would end at. The int list
// lets values above 127, such as 200 or 0x82, be written without a cast at the call site.
std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A number up to 127 takes one byte. A larger one takes 0x80 plus the count of bytes that follow,
// then the value with its high byte first, so 300 (0x012C) becomes 82 01 2C. The printed form
// opens with the byte length, not the count of numbers: 1.300.5 is 1 + 3 + 1 = 5 bytes and prints
// as 5-1-300-5.
TEST(ItemIdTest, ExplicitFormEncodesEachNumber) {
  struct Case {
    const char* dotted;
    std::string bytes;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"1.2.3", bytes_of({1, 2, 3}), "3-1-2-3"},
      {"1.300.5", bytes_of({1, 0x82, 0x01, 0x2C, 5}), "5-1-300-5"},
      {"127.128", bytes_of({127, 0x81, 128}), "3-127-128"},
      {"255.256", bytes_of({0x81, 255, 0x82, 1, 0}), "5-255-256"},
      {"65535.65536", bytes_of({0x82, 0xFF, 0xFF, 0x83, 1, 0, 0}), "7-65535-65536"},
      {"16777216", bytes_of({0x84, 1, 0, 0, 0}), "5-16777216"},
      {"4294967295", bytes_of({0x84, 0xFF, 0xFF, 0xFF, 0xFF}), "5-4294967295"},
      {"2.5.4.3", bytes_of({2, 5, 4, 3}), "4-2-5-4-3"},
      {"200", bytes_of({0x81, 200}), "2-200"},
  };
  for (const auto& c : cases) {
    ItemId id;
    ASSERT_TRUE(item_id_from_dotted(c.dotted, id)) << c.dotted;
    EXPECT_EQ(id.bytes(), c.bytes) << c.dotted;
    EXPECT_EQ(id.printed(), c.printed) << c.dotted;
    // [200] must not read as an automatic id.
    EXPECT_FALSE(id.is_schema_automatic()) << c.dotted;
  }
}

// 4294967296 is one above the largest 32-bit value, so it is refused rather than wrapped to 0.
TEST(ItemIdTest, ExplicitFormRejectsMalformedLists) {
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.a", "1 .2", "4294967296", "-1"}) {
    ItemId id;
    EXPECT_FALSE(item_id_from_dotted(bad, id)) << bad;
  }
  // 51 numbers of 5 bytes each make 255 bytes; one more does not fit.
  std::string longest = "4294967295";
  for (int i = 1; i < 51; ++i) longest += ".4294967295";
  ItemId id;
  EXPECT_TRUE(item_id_from_dotted(longest, id));
  EXPECT_EQ(id.length(), 255);
  // The extra number needs just one byte, yet 255 + 1 is more than an id holds.
  EXPECT_FALSE(item_id_from_dotted(longest + ".1", id));
}

// After the marker byte 200 come digits of 0 to 127, lowest digit first. 200-127 grows to 200-1-0
// and the next step raises the first digit, giving 200-2-0.
TEST(ItemIdTest, SchemaCounterCarriesAndGrows) {
  ItemId id = item_id_schema_initial();
  EXPECT_EQ(id.printed(), "2-200-0");
  item_id_increment_schema(id);
  EXPECT_EQ(id.printed(), "2-200-1");
  // One increment is already done, so starting at 1 makes the total 127.
  for (int i = 1; i < 127; ++i) item_id_increment_schema(id);
  EXPECT_EQ(id.printed(), "2-200-127");
  item_id_increment_schema(id);
  EXPECT_EQ(id.bytes(), bytes_of({200, 1, 0}));
  item_id_increment_schema(id);
  EXPECT_EQ(id.printed(), "3-200-2-0");
  for (int i = 2; i < 127; ++i) item_id_increment_schema(id);
  EXPECT_EQ(id.bytes(), bytes_of({200, 127, 0}));
  // The digit at 127 wraps to 1 and carries into the next position.
  item_id_increment_schema(id);
  EXPECT_EQ(id.bytes(), bytes_of({200, 1, 1}));
}

TEST(ItemIdTest, RecordCounterHasNoMarker) {
  ItemId id = item_id_record_initial();
  EXPECT_EQ(id.bytes(), bytes_of({1}));
  for (int i = 1; i < 127; ++i) item_id_increment_record(id);
  EXPECT_EQ(id.bytes(), bytes_of({127}));
  item_id_increment_record(id);
  EXPECT_EQ(id.bytes(), bytes_of({1, 0}));
  item_id_increment_record(id);
  EXPECT_EQ(id.bytes(), bytes_of({2, 0}));
  // An empty id counts as the state before the first record id, so one increment yields the
  // initial value.
  ItemId empty;
  item_id_increment_record(empty);
  EXPECT_EQ(empty, item_id_record_initial());
}

TEST(ItemIdTest, CounterOrderFollowsIssueOrder) {
  // Every id a counter hands out compares greater than all before it.
  ItemId previous = item_id_schema_initial();
  ItemId id = previous;
  // At most 128 + 128 * 128 = 16512 ids fit in two digits, so 20000 steps reach a third one and
  // both changes of length are crossed. A plain byte comparison would fail here: 200-1-1 is issued
  // after 200-127-0 but sorts before it.
  for (int i = 0; i < 20000; ++i) {
    item_id_increment_schema(id);
    ASSERT_GT(item_id_counter_compare(id, previous, 1), 0) << id.printed();
    ASSERT_LT(item_id_counter_compare(previous, id, 1), 0) << id.printed();
    previous = id;
  }
  EXPECT_EQ(item_id_counter_compare(id, id, 1), 0);
}

// 0x83 announces three bytes but two are left, so the value is 1 * 256 + 2 = 258.
TEST(ItemIdTest, PrintedFormOfPrefixBytesStopsAtTheEnd) {
  // A prefix announcing more bytes than remain prints what is there.
  EXPECT_EQ(ItemId::from_bytes(bytes_of({1, 0x83, 1, 2})).printed(), "4-1-258");
  EXPECT_EQ(ItemId().printed(), "0");
}

TEST(ItemIdTest, SerialisedFormRoundTripsAndRefusesShortInput) {
  std::string out;
  item_id_append(ItemId::from_bytes(bytes_of({200, 5})), out);
  item_id_append(ItemId(), out);
  EXPECT_EQ(out, bytes_of({2, 200, 5, 0}));
  // Both reads share this cursor, and a successful read moves it past the length byte and the id.
  size_t pos = 0;
  ItemId a, b;
  ASSERT_TRUE(item_id_read(out, pos, a));
  ASSERT_TRUE(item_id_read(out, pos, b));
  EXPECT_EQ(a.bytes(), bytes_of({200, 5}));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(pos, out.size());
  EXPECT_FALSE(item_id_read(out, pos, a));
  size_t short_pos = 0;
  EXPECT_FALSE(item_id_read(bytes_of({3, 1, 2}), short_pos, a));
  // A failed read leaves the cursor where it was, so the caller still knows where the bad entry
  // starts.
  EXPECT_EQ(short_pos, 0u);
}

}  // namespace
}  // namespace kestrune::schema
