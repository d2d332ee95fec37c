// The index files: byte layout checked against bytes worked out by hand,
// byte-identical rewrites, the older "V" records, damaged files and
// counters, and the unchanged / changed / broken outcome of a load.
#include <gtest/gtest.h>

#include "schema/schema.h"
#include "schema_test_util.h"

namespace kestrune::schema {
namespace {

using testing::contains;

// The index records are full of zero bytes, so the expected contents are built byte by byte
// instead of from C strings.
std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

class SchemaIndexTest : public testing::SchemaFolder {};

// Small enough to work out by hand, yet it covers an explicit id, a counter id, a match pattern, a
// structure and a map. The explicit id of "a" uses up no counter value, so "b" gets the first one,
// 200-0. So does "s", because structures have a counter of their own.
const char* kSmall =
    "[1.2]a = string(10) SINGLE-VALUE\n"
    "b = integer MATCH(1*)\n"
    "s = REQUIRES a ALLOWS b\n"
    "#map x a\n";

// A file starts with the version letter 'a' and then holds one record after another. Ids have a
// one-byte length, while strings and lists have a four-byte length or count, low byte first. A
// maximum of 10 is therefore stored as 10, 0, 0, 0.
TEST_F(SchemaIndexTest, FilesHoldTheDocumentedBytes) {
  Schema schema;
  auto r = load_text(schema, kSmall);
  ASSERT_EQ(r.code, 1);
  EXPECT_TRUE(r.index_saved);
  EXPECT_STREQ(r.outcome(), "changed");
  EXPECT_EQ(read("fields.idx"),
            std::string("a") +
                // v, id [1.2], name "a", STRING, max 10, SINGLE-VALUE, no match, usage 0
                bytes_of({'v', 2, 1, 2, 1, 0, 0, 0, 'a', 2, 10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
                // v, id 200.0, name "b", INTEGER, no max, MATCH flag, match "1*", usage 0
                bytes_of({'v', 2, 200, 0, 1, 0, 0, 0, 'b', 6, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, '1', '*', 0, 0, 0, 0}));
  // Members are stored by id and not by name, in three lists for system, required and allowed.
  // Reading this file thus depends on the fields being known already.
  EXPECT_EQ(read("struct.idx"), std::string("a") + bytes_of({'S', 2, 200, 0, 1, 0, 0, 0, 's',
                                                              0, 0, 0, 0,              // system
                                                              1, 0, 0, 0, 2, 1, 2,     // requires a
                                                              1, 0, 0, 0, 2, 200, 0}));  // allows b
  // After the version letter come the next field id and the next structure id. Both are 200-1
  // because each counter has handed out one id.
  EXPECT_EQ(read("next.id"), bytes_of({'a', 2, 200, 1, 2, 200, 1}));
  EXPECT_EQ(read("map.idx"), "map x a\r\n");
}

TEST_F(SchemaIndexTest, SecondLoadIsUnchangedAndRewritesNothing) {
  {
    Schema schema;
    ASSERT_EQ(load_text(schema, kSmall).code, 1);
  }
  // The contents are taken before the second load, so that a rewrite with other bytes would show
  // up below.
  const std::string fields = read("fields.idx"), structs = read("struct.idx"), next = read("next.id");
  std::filesystem::remove(schema_dir() + "/map.idx");  // would be rewritten if anything were saved
  Schema again;
  auto r = again.load(schema_dir(), "schema.dat");
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.index_saved);
  EXPECT_STREQ(r.outcome(), "unchanged");
  EXPECT_FALSE(exists("map.idx"));
  EXPECT_EQ(read("fields.idx"), fields);
  EXPECT_EQ(read("struct.idx"), structs);
  EXPECT_EQ(read("next.id"), next);
  // The maps came back from the definition file alone.
  EXPECT_EQ(again.map_by_name("x")->field, again.field_by_name("a"));
}

TEST_F(SchemaIndexTest, NewDefinitionsKeepEveryExistingId) {
  {
    Schema schema;
    ASSERT_EQ(load_text(schema, "b = integer\nc = string\ns = ALLOWS b c\n").code, 1);
  }
  // New items placed first in the file must not take the old ids.
  Schema schema;
  // The index is read before the definitions, so "b", "c" and "s" already own their ids when "n"
  // and "t" are met. The newcomers take the next counter values, 200-2 for the field and 200-1 for
  // the structure.
  auto r = load_text(schema, "n = string\nb = integer\nc = string\nt = ALLOWS n\ns = ALLOWS b c\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_STREQ(r.outcome(), "changed");
  EXPECT_EQ(schema.field_by_name("b")->id.printed(), "2-200-0");
  EXPECT_EQ(schema.field_by_name("c")->id.printed(), "2-200-1");
  EXPECT_EQ(schema.field_by_name("n")->id.printed(), "2-200-2");
  EXPECT_EQ(schema.structure_by_name("s")->id.printed(), "2-200-0");
  EXPECT_EQ(schema.structure_by_name("t")->id.printed(), "2-200-1");
  // Field list order is load order: the index first, then new fields.
  auto fields = schema.fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[2]->name, "n");
}

TEST_F(SchemaIndexTest, ShortFlagRecordsAreReadAndWrittenBackInFull) {
  // A 'V' record holds its flags in one byte where a 'v' record uses four. 0x21 is SINGLE-VALUE
  // (1) plus ADMIN-MOD (0x20).
  write("fields.idx", std::string("a") + bytes_of({'V', 2, 200, 0, 1, 0, 0, 0, 'q', 2, 0, 0, 0, 0, 0x21, 0, 0, 0, 0,
                                                   7, 0, 0, 0}));
  write("next.id", bytes_of({'a', 2, 200, 1, 2, 200, 0}));
  Schema schema;
  // The new field "r" changes the schema and so makes the load save its index, which is what
  // writes "q" back in the longer form.
  ASSERT_EQ(load_text(schema, "q = string SINGLE-VALUE ADMIN-MOD\nr = string\n").code, 1) << take_log();
  SchemaField* q = schema.field_by_name("q");
  EXPECT_EQ(q->flags, kFlagSingleValue | kFlagAdminMod);
  // The usage count lives in the index and not in the definition file, so it has to survive the
  // conversion.
  EXPECT_EQ(q->usage_count.load(), 7);
  // One version byte and the 26 bytes of q's record make 27, which leaves the record of "r" out of
  // the comparison.
  EXPECT_EQ(read("fields.idx").substr(0, 27),
            std::string("a") + bytes_of({'v', 2, 200, 0, 1, 0, 0, 0, 'q', 2, 0, 0, 0, 0, 0x21, 0, 0, 0, 0, 0, 0, 0,
                                         7, 0, 0, 0}));
}

TEST_F(SchemaIndexTest, DamagedIndexIsReportedAndDefinitionsStillRead) {
  {
    Schema schema;
    ASSERT_EQ(load_text(schema, kSmall).code, 1);
  }
  const std::string fields = read("fields.idx");
  struct Case {
    const char* what;
    std::string file;
    std::string contents;
    const char* message;
  };
  // The cut removes three of the four bytes of b's usage count, so the last record ends in the
  // middle of a number. In the structure case the record requires id 9.9, which no field has.
  const std::vector<Case> cases = {
      {"bad version", "fields.idx", "b" + fields.substr(1), "SCHEMA: Error 'fields.idx' Incorrect Version {b}"},
      {"cut short", "fields.idx", fields.substr(0, fields.size() - 3), "SCHEMA: Loading 'fields.idx' {1} {a}"},
      {"unknown tag", "fields.idx", fields.substr(0, 1) + "?" + fields.substr(1), "SCHEMA: Loading 'fields.idx' {0} {a}"},
      {"struct member missing", "struct.idx",
       std::string("a") + bytes_of({'S', 2, 200, 0, 1, 0, 0, 0, 's', 0, 0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 0, 0, 0, 0}),
       "SCHEMA: Failed to Locate Var {2-9-9} {s} {REQUIRES}"},
      {"next.id version", "next.id", bytes_of({'z', 2, 200, 1, 2, 200, 1}), "SCHEMA: Error next.id Incorrect Version {z}"},
  };
  for (const auto& c : cases) {
    Schema ref;
    ASSERT_EQ(ref.load(schema_dir(), "schema.dat").code, 1);  // also restores the files
    // Taken after the reference load succeeded, so this is the good content to put back at the end
    // of the round.
    const std::string saved = read(c.file);
    write(c.file, c.contents);
    // Messages from the reference load are dropped here, so the log read below belongs to the
    // damaged load alone.
    take_log();
    Schema schema;
    auto r = schema.load(schema_dir(), "schema.dat");
    std::string log = take_log();
    // Damage to an index file gives 0, not the -1 used for definitions that contradict each other.
    EXPECT_EQ(r.code, 0) << c.what;
    EXPECT_TRUE(contains(log, c.message)) << c.what << "\n" << log;
    // The definition file was read all the same.
    EXPECT_NE(schema.field_by_name("a"), nullptr) << c.what;
    EXPECT_NE(schema.field_by_name("b"), nullptr) << c.what;
    EXPECT_NE(schema.structure_by_name("s"), nullptr) << c.what;
    EXPECT_TRUE(contains(log, "SCHEMA: Loaded: ")) << c.what;
    write(c.file, saved);
  }
}

// A new id must lie above those already in the index, whatever next.id says. Otherwise "c" would
// share an id with "a" or "b", and files that refer to fields by id would become ambiguous.
TEST_F(SchemaIndexTest, CountersNeverFallBehindTheIdsInUse) {
  {
    Schema schema;
    ASSERT_EQ(load_text(schema, "a = string\nb = string\ns = ALLOWS a\n").code, 1);
  }
  for (const char* damage : {"missing", "stale"}) {
    if (std::string(damage) == "missing") {
      std::filesystem::remove(schema_dir() + "/next.id");
    } else {
      // Both counters are set back to 200-0, although "a" and "b" hold 200-0 and 200-1 and "s"
      // holds 200-0.
      write("next.id", bytes_of({'a', 2, 200, 0, 2, 200, 0}));
    }
    Schema schema;
    ASSERT_EQ(load_text(schema, "a = string\nb = string\ns = ALLOWS a\nc = string\nt = ALLOWS c\n").code, 1);
    EXPECT_EQ(schema.field_by_name("c")->id.printed(), "2-200-2") << damage;
    EXPECT_EQ(schema.structure_by_name("t")->id.printed(), "2-200-1") << damage;
    // The folder is rebuilt for the next round. If the old index stayed, "c" and "t" would already
    // have ids and the counters would not be put to the test.
    std::filesystem::remove_all(schema_dir());
    std::filesystem::create_directories(schema_dir());
    Schema fresh;
    ASSERT_EQ(load_text(fresh, "a = string\nb = string\ns = ALLOWS a\n").code, 1);
  }
}

// Checks by extension, so it covers whichever files the save produced.
TEST_F(SchemaIndexTest, WritesLeaveNoTemporaryFiles) {
  Schema schema;
  ASSERT_EQ(load_text(schema, kSmall).code, 1);
  for (const auto& entry : std::filesystem::directory_iterator(schema_dir()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

}  // namespace
}  // namespace kestrune::schema
