// Entries: adding values under change tags, and merging a stored record into
// a modification (schema_update) so that replacements and deletions win.
#include <gtest/gtest.h>

#include "store/bin_record.h"
#include "store/entry.h"
#include "tests/store/bin_test_support.h"

namespace kestrune::store {
namespace {

using testing::TableCatalog;

// Copies each value through text(), which leaves out the terminating zero that length() counts, so
// results can be compared with plain literals.
std::vector<std::string> texts(const EntryAttribute& attribute) {
  std::vector<std::string> out;
  for (const auto& value : attribute.values) out.emplace_back(value.text());
  return out;
}

TEST(Entry, AddValueFollowsNameAndTagRules) {
  Entry entry;
  db_entry_add_text(entry, kTagAdd, "mail", "a@x");
  db_entry_add_text(entry, kTagAdd, "MAIL", "b@x");  // same attribute, case ignored
  db_entry_add_list(entry, kTagReplace, "cn", "Ann", -1);  // -1: text plus zero
  // "mail" and "MAIL" share one attribute, so three adds give two attributes, in the order their
  // names first came.
  ASSERT_EQ(entry.attributes.size(), 2u);
  EXPECT_EQ(texts(entry.attributes[0]), (std::vector<std::string>{"a@x", "b@x"}));
  // Three letters of "Ann" plus the terminating zero.
  EXPECT_EQ(entry.attributes[1].values[0].length(), 4);
  // A stored value gives way to a modification of the attribute...
  EXPECT_EQ(db_entry_add_text(entry, kTagStored, "cn", "Old"), nullptr);
  // The null result alone would not show that the replacing value survived, hence the count.
  EXPECT_EQ(entry.attributes[1].values.size(), 1u);
  // ...but joins an ordinary one, and makes a new attribute tagged as stored.
  EXPECT_NE(db_entry_add_text(entry, kTagStored, "mail", "c@x"), nullptr);
  EXPECT_EQ(entry.attributes[0].values.size(), 3u);
  ASSERT_NE(db_entry_add_text(entry, kTagStored, "sn", "S"), nullptr);
  EXPECT_EQ(entry.attributes.back().tag, kTagStored);
}

TEST(Entry, MergingStoredRecordKeepsModifications) {
  TableCatalog catalog;
  Entry stored;
  stored.dn = "cn=ann,o=x";
  db_entry_add_text(stored, kTagAdd, "cn", "ann");
  db_entry_add_text(stored, kTagAdd, "mail", "old@x");
  db_entry_add_text(stored, kTagAdd, "description", "goes");
  db_entry_add_list(stored, kTagAdd, "photo", "\x00\x01\x00", 3);
  // The image is a complete stored record. Both merging into a change and plain reading below
  // start from these same bytes.
  auto image = build_record_image(catalog, "\x05", "1-5", stored, {});
  ASSERT_TRUE(image);

  Entry change;
  db_entry_add_text(change, kTagReplace, "mail", "new@x");
  db_entry_add_text(change, kTagDelete, "description", "");
  // The change is completed in place: stored attributes it does not mention are added to it, and
  // those it replaces or deletes keep the modification's outcome.
  ASSERT_TRUE(schema_update(catalog, change, image->bytes, 0, ""));

  std::vector<std::string> names;
  for (const auto& attribute : change.attributes) names.push_back(attribute.name);
  // "mail" keeps the place it had in the change, "description" is gone together with its delete
  // tag, and "cn" and "photo" follow in record order.
  EXPECT_EQ(names, (std::vector<std::string>{"mail", "cn", "photo"}));
  EXPECT_EQ(texts(change.attributes[0]), std::vector<std::string>{"new@x"});
  EXPECT_EQ(texts(change.attributes[1]), std::vector<std::string>{"ann"});
  EXPECT_EQ(change.attributes[2].values[0].bytes, std::string("\x00\x01\x00", 3));  // exact binary length

  auto read = entry_of_record(catalog, image->bytes, 0, "");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dn, "cn=ann,o=x");
  // Read without a modification, the same image gives back all four attributes, "description"
  // included.
  ASSERT_EQ(read->attributes.size(), 4u);
  EXPECT_EQ(read->attributes[1].values[0].length(), 6);  // "old@x" with its zero
  // Plain reading tags attributes as ordinary adds, not as stored, so the result can serve as a
  // fresh entry.
  for (const auto& attribute : read->attributes) EXPECT_EQ(attribute.tag, kTagAdd);
}

TEST(Entry, UnknownFieldsAreSkippedAndDamageRefused) {
  TableCatalog writer;
  Entry stored;
  stored.dn = "cn=a";
  db_entry_add_text(stored, kTagAdd, "cn", "a");
  db_entry_add_text(stored, kTagAdd, "custom", "c");  // a field only the writer knows
  auto image = build_record_image(writer, "\x01", "1-1", stored, {});
  ASSERT_TRUE(image);
  TableCatalog reader;
  auto read = entry_of_record(reader, image->bytes, 0, "");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->attributes.size(), 1u);
  EXPECT_EQ(read->attributes[0].name, "cn");

  // Cutting two bytes off the end leaves a record shorter than it was built to be; both ways of
  // reading it must refuse.
  std::string damaged = image->bytes.substr(0, image->bytes.size() - 2);
  EXPECT_FALSE(entry_of_record(reader, damaged, 0, ""));
  Entry untouched;
  db_entry_add_text(untouched, kTagReplace, "cn", "b");
  EXPECT_FALSE(schema_update(reader, untouched, damaged, 0, ""));
  // A refused merge must not leave half the record behind: the entry still holds just its own
  // attribute.
  EXPECT_EQ(untouched.attributes.size(), 1u);
}

TEST(Entry, AttributeAccessors) {
  Entry entry;
  db_entry_add_text(entry, kTagAdd, "a", "1");
  db_entry_add_text(entry, kTagAdd, "b", "2");
  auto taken = entry_take_attribute(entry, 0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->name, "a");
  // Taking "a" left "b" alone at index 0, so index 5 is clamped to the end and "a" lands at 1.
  entry_insert_attribute(entry, *taken, 5);  // past the end: appended
  EXPECT_EQ(entry.attributes[1].name, "a");
  // Index 2 equals the size, the first position out of range.
  EXPECT_EQ(entry_attribute_at(entry, 2), nullptr);
  EXPECT_FALSE(entry_take_attribute(entry, 9));
  EXPECT_EQ(entry_find_attribute(entry, "B"), &entry.attributes[0]);
}

}  // namespace
}  // namespace kestrune::store
