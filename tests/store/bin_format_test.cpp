// Record layout: the bytes of a bin for known entries, computed by hand, and
// the reader's refusal of damaged records.
#include <gtest/gtest.h>

#include "store/bin.h"
#include "store/bin_format.h"
#include "store/bin_record.h"
#include "tests/store/bin_test_support.h"

namespace kestrune::store {
namespace {

using testing::TableCatalog;
using testing::TempDir;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(BinFormat, BinForKnownEntryMatchesHandComputedBytes) {
  TableCatalog catalog;
  Entry entry;
  entry.dn = "cn=a,o=x";
  db_entry_add_text(entry, kTagAdd, "cn", "a");
  db_entry_add_list(entry, kTagAdd, "photo", "\x01\x02", 2);
  auto image = build_record_image(catalog, "\x01", "1-1", entry, {});
  ASSERT_TRUE(image);

  std::string expected = bytes({0x00, 0x00, 0x00, 0x3D,  // record body length 61
                                0x01, 0x01,              // record id: length 1, byte 1
                                0x00, 0x00, 0x00, 0x09}) +
                         std::string("cn=a,o=x\0", 9) +  // DN with its zero
                         bytes({0x00, 0x00, 0x00, 0x11,  // cn block: 17 bytes follow
                                0x02, 0xC8, 0x00,        // field id 200,0
                                0x00, 0x00, 0x00, 0x0A,  // values: one item of 6 plus end mark
                                0x00, 0x00, 0x00, 0x02, 'a', 0x00,  // text value counts its zero
                                0x00, 0x00, 0x00, 0x00,             // end of values
                                0x00, 0x00, 0x00, 0x11,             // photo block
                                0x02, 0xC8, 0x01, 0x00, 0x00, 0x00, 0x0A,
                                0x40, 0x00, 0x00, 0x02, 0x01, 0x02,  // bit 30: binary, no zero
                                0x00, 0x00, 0x00, 0x00,              // end of values
                                0x00, 0x00, 0x00, 0x00});            // end of attributes
  EXPECT_EQ(image->bytes, expected);

  TempDir dir;
  auto bin = testing::empty_bin_file(dir.file("1.bin"), 100);
  BinOptions options;
  options.bins_root = dir.path();
  ASSERT_EQ(bin_add(*bin, image->bytes, options), 1);
  EXPECT_EQ(testing::read_all(dir.file("1.bin")), expected + bytes({0, 0, 0, 0}));
}

TEST(BinFormat, EmptyBinIsFourZeroBytesWithFullEndSpace) {
  TempDir dir;
  auto bin = testing::empty_bin_file(dir.file("1.bin"), 100);
  ASSERT_TRUE(bin->loaded);
  EXPECT_EQ(bin->size, 4u);
  ASSERT_EQ(bin->clear_spaces.size(), 1u);
  EXPECT_TRUE(bin->clear_spaces[0].end);
  EXPECT_EQ(bin->clear_spaces[0].position, 0u);
  EXPECT_EQ(bin->clear_spaces[0].size, 100000);
}

// Values at and around the value-file threshold, text and binary.
TEST(BinFormat, ValueFilesAtTheSizeThreshold) {
  struct Case {
    const char* attribute;
    std::size_t data_length;  // bytes as stored (text includes its zero)
    bool in_file;
  };
  const Case cases[] = {
      {"cn", 1999, false},   // text of 1998 characters plus zero: inline
      {"cn", 2000, true},    // reaches the threshold with its zero
      {"photo", 1999, false},
      {"photo", 2000, true},
      {"x_y", 2500, false},  // name not allowed in a file name: stays inline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " " + std::to_string(c.data_length));
    TempDir dir;
    TableCatalog catalog;
    bool binary = std::string(c.attribute) == "photo";
    Entry entry;
    entry.dn = "cn=v";
    std::string data(c.data_length, 'q');
    if (binary) {
      db_entry_add_list(entry, kTagAdd, c.attribute, data.data(), static_cast<std::int32_t>(data.size()));
    } else {
      db_entry_add_text(entry, kTagAdd, c.attribute, data.substr(0, data.size() - 1));
    }
    RecordBuildOptions options{dir.path(), 2000, dir.path()};
    auto image = build_record_image(catalog, "\x07", "1-7", entry, options);
    ASSERT_TRUE(image);
    auto record = parse_record(image->bytes, image->bytes.size(), 0);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->attributes.size(), 1u);
    const RecordValue& value = record->attributes[0].values.at(0);
    EXPECT_EQ(value.in_file, c.in_file);
    EXPECT_EQ(value.binary, binary);
    std::string expected = binary ? data : data.substr(0, data.size() - 1) + std::string(1, '\0');
    if (c.in_file) {
      std::string name = std::string("1-7[") + c.attribute + "=1].value";
      // Relative to the bins folder, then the zero and the value's length.
      std::string length;
      bin_format::append_u32(length, static_cast<std::uint32_t>(expected.size()));
      EXPECT_EQ(std::string(value.data), name + std::string(1, '\0') + length);
      EXPECT_EQ(testing::read_all(dir.file(name)), expected);
      EXPECT_EQ(std::filesystem::status(dir.file(name)).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    auto read_back = read_record_value(value, dir.path());
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, expected);
  }
}

TEST(BinFormat, ValueFileCutShortOrMissingYieldsNoValue) {
  TempDir dir;
  testing::TableCatalog catalog;
  Entry entry;
  entry.dn = "cn=v";
  db_entry_add_list(entry, kTagAdd, "photo", std::string(3000, 'p').data(), 3000);
  db_entry_add_text(entry, kTagAdd, "cn", "v");
  auto image = build_record_image(catalog, "\x07", "1-7", entry, {dir.path(), 2000, dir.path()});
  ASSERT_TRUE(image);
  ASSERT_EQ(image->value_files.size(), 1u);
  const std::string file = image->value_files[0];
  testing::write_all(file, std::string(1000, 'p'));  // a crash or a full disk cut it
  auto record = parse_record(image->bytes, image->bytes.size(), 0);
  ASSERT_TRUE(record);
  EXPECT_FALSE(read_record_value(record->attributes[0].values[0], dir.path()));
  // The entry stays readable without the value.
  auto read = entry_of_record(catalog, image->bytes, 0, dir.path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->attributes.size(), 1u);
  EXPECT_EQ(read->attributes[0].name, "cn");
  EXPECT_EQ(read->attributes[0].values.at(0).text(), "v");
  std::filesystem::remove(file);
  EXPECT_FALSE(read_record_value(record->attributes[0].values[0], dir.path()));
}

TEST(BinFormat, ValueFileOutsideTheBinsFolderIsNotFollowed) {
  TempDir bins;
  TempDir elsewhere;
  testing::write_all(elsewhere.file("secret"), "do not read");
  std::string path = elsewhere.file("secret") + std::string(1, '\0');
  RecordValue value{path, true, false};
  EXPECT_FALSE(read_record_value(value, bins.path()));
  std::string climbing = bins.path() + "/../" + std::filesystem::path(elsewhere.path()).filename().string() +
                         "/secret" + std::string(1, '\0');
  EXPECT_FALSE(read_record_value(RecordValue{climbing, true, false}, bins.path()));
}

// Damaged record heads and bodies: the reader says malformed, never reads past the end.
TEST(BinFormat, DamagedRecordsAreRefused) {
  TableCatalog catalog;
  std::string good = testing::record_for(catalog, "cn=a", 1, "a");
  ASSERT_FALSE(good.empty());
  ASSERT_TRUE(parse_record(good, good.size(), 0));
  struct Case {
    const char* what;
    std::size_t at;
    int byte;
  };
  const Case cases[] = {
      {"record length beyond the data", 3, 0x7F},
      {"negative record length", 0, 0x80},
      {"id length beyond the record", 4, 0xF0},
      {"DN length beyond the record", 9, 0x70},
      {"DN without its zero", 14, 'x'},
      {"attribute length too large", 18, 0x60},
      {"values length disagrees", 25, 0x03},
      {"value length beyond its block", 29, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = good;
    ASSERT_LT(c.at, damaged.size());
    damaged[c.at] = static_cast<char>(c.byte);
    std::string reason;
    EXPECT_FALSE(parse_record(damaged, damaged.size(), 0, &reason));
    EXPECT_FALSE(reason.empty());
  }
  EXPECT_FALSE(parse_record(good, good.size() - 1, 0));
}

}  // namespace
}  // namespace kestrune::store

namespace kestrune::store {
namespace {

// The one record cursor: every record in order, cleared ones included; the
// walk ends at the terminator, or at a length that leads nowhere, which is
// reported once with its offset.
TEST(BinRecordReader, WalksRecordsAndReportsWhereTheyBreak) {
  testing::TableCatalog catalog;
  const std::string a = testing::record_for(catalog, "cn=a", 1, "a");
  const std::string b = testing::record_for(catalog, "cn=b", 2, "b");
  std::string cleared = b;
  cleared[bin_format::kLengthSize] = '\0';
  std::string negative(4, '\xFF');
  std::string beyond;
  bin_format::append_u32(beyond, 5000);
  const std::string end(4, '\0');
  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> seen;  // DN, or "-" for a cleared record
    std::optional<std::size_t> damage_at;
  };
  const Case cases[] = {
      {"records and a cleared one", a + cleared + b + end, {"cn=a", "-", "cn=b"}, std::nullopt},
      {"empty bin", end, {}, std::nullopt},
      {"length past the end", a + beyond + "xxxx", {"cn=a"}, a.size()},
      {"negative length", a + negative + end, {"cn=a"}, a.size()},
      {"no terminator", a, {"cn=a"}, a.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::size_t> reported;
    BinRecordReader reader(c.image, c.image.size(),
                           [&](std::size_t at, std::string_view) { reported.push_back(at); });
    std::vector<std::string> seen;
    while (reader.next()) {
      seen.push_back(reader.cleared() ? "-" : std::string(reader.dn().value_or("?")));
      EXPECT_EQ(reader.extent(), c.image.substr(reader.offset()).starts_with(a) ? a.size() : b.size());
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(reader.damaged(), c.damage_at.has_value());
    EXPECT_EQ(reported, c.damage_at ? std::vector<std::size_t>{*c.damage_at} : std::vector<std::size_t>{});
  }
}

}  // namespace
}  // namespace kestrune::store
