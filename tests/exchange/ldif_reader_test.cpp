// LDIF texts into records: folding, base64 with zero octets, comments and
// the version line, every change type, and the malformed records refused
// with their line numbers while the reader goes on at the next record.
#include "exchange/ldif_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "exchange/ldif_read_ahead.h"
#include "exchange/ldif_writer.h"

namespace kestrune::exchange {
namespace {

// Records and errors are kept in separate lists, so how they were interleaved in the text is not
// preserved.
struct Read {
  std::vector<LdifRecord> records;
  std::vector<std::string> errors;
};

// The reader has three outcomes: true is a record, false with an error text is a refused record
// after which reading goes on, and false with an empty error is the end. The error string is new
// in each pass, so an old message cannot hide the end.
Read read_all(const std::string& text) {
  std::istringstream input(text);
  LdifReader reader(input);
  Read out;
  for (;;) {
    LdifRecord record;
    std::string error;
    if (reader.next(record, error)) {
      out.records.push_back(std::move(record));
    } else if (!error.empty()) {
      out.errors.push_back(error);
    } else {
      return out;
    }
  }
}

TEST(LdifReaderTest, ContentRecordsWithFoldingBase64AndComments) {
  Read read = read_all(
      "version: 1\n"
      "# a comment\n"
      "#  folded comment\n"
      "dn: cn=Zo\xC3\xAB,dc=example,\r\n"
      " dc=com\r\n"
      "objectClass: person\n"
      "cn: Zo\xC3\xAB\n"
      "description:: AAEC/w==\n"
      "sn: a long\n"
      "  value\n"
      "\n\n"
      "dn:: Y249YixkYz14\n"
      "cn: b\n");
  ASSERT_EQ(read.errors, std::vector<std::string>{});
  ASSERT_EQ(read.records.size(), 2u);
  const LdifRecord& first = read.records[0];
  EXPECT_TRUE(first.content);
  // The version line and two comment lines come first, so the record's line is that of its dn:,
  // not of the comments attached to it.
  EXPECT_EQ(first.line, 4);
  // The DN was folded with CR LF line ends; the CR and the single space that marks the
  // continuation must both be gone.
  EXPECT_EQ(first.change.dn, "cn=Zo\xC3\xAB,dc=example,dc=com");
  ASSERT_EQ(first.change.attributes.size(), 4u);
  // The length is given because the value starts with a zero octet, and a plain C string would end
  // right there.
  EXPECT_EQ(first.change.attributes[2].values[0], std::string("\x00\x01\x02\xff", 4));
  // The continuation line begins with two spaces. The first marks the fold and is dropped, the
  // second belongs to the value.
  EXPECT_EQ(first.change.attributes[3].values[0], "a long value");
  EXPECT_EQ(read.records[1].change.dn, "cn=b,dc=x");
  // Comments stay with the record they precede (the day files' instants).
  EXPECT_EQ(first.change.comments, (std::vector<std::string>{"a comment", " folded comment"}));
  // Comments go to the record that follows them and are not carried on to the next one.
  EXPECT_TRUE(read.records[1].change.comments.empty());
}

TEST(LdifReaderTest, ChangeRecordsOfEachType) {
  Read read = read_all(
      "dn: cn=a,dc=x\nchangetype: add\nobjectClass: person\ncn: a\ncn: A\n\n"
      "dn: cn=a,dc=x\nchangetype: modify\nadd: mail\nmail: a@x\nmail: b@x\n-\ndelete: sn\n-\n"
      "replace: description\ndescription: d\n-\n\n"
      "dn: cn=a,dc=x\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\nnewsuperior: ou=y,dc=x\n\n"
      "dn: cn=b,ou=y,dc=x\nchangetype: moddn\nnewrdn: cn=c\ndeleteoldrdn: 0\n\n"
      "dn: cn=c,ou=y,dc=x\nchangetype: delete\n");
  ASSERT_EQ(read.errors, std::vector<std::string>{});
  ASSERT_EQ(read.records.size(), 5u);
  EXPECT_EQ(read.records[0].change.type, LdifChangeType::kAdd);
  // The type is the same as for a record without changetype; `content` is what tells the two forms
  // apart.
  EXPECT_FALSE(read.records[0].content);
  // The two cn lines become one attribute with two values, in second place after objectClass.
  EXPECT_EQ(read.records[0].change.attributes[1].values.size(), 2u);
  const auto& modifications = read.records[1].change.modifications;
  ASSERT_EQ(modifications.size(), 3u);
  EXPECT_EQ(modifications[0].op, LdifModifyOp::kAdd);
  EXPECT_EQ(modifications[0].values.size(), 2u);
  EXPECT_EQ(modifications[1].op, LdifModifyOp::kDelete);
  // A delete section without values means the whole attribute, so an empty list is a valid result
  // here.
  EXPECT_TRUE(modifications[1].values.empty());
  EXPECT_EQ(modifications[2].op, LdifModifyOp::kReplace);
  EXPECT_EQ(read.records[2].change.new_superior, "ou=y,dc=x");
  EXPECT_TRUE(read.records[2].change.delete_old_rdn);
  // moddn is read like modrdn, and deleteoldrdn: 0 keeps the old RDN value.
  EXPECT_FALSE(read.records[3].change.delete_old_rdn);
  EXPECT_EQ(read.records[4].change.type, LdifChangeType::kDelete);
}

TEST(LdifReaderTest, MalformedRecordsAreRefusedWithTheirLineAndReadingGoesOn) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each error is the beginning of the expected message. The line is that of the offending text,
  // but where something is missing, as with the modrdn without deleteoldrdn, it is the dn: line.
  const Case cases[] = {
      {"dn: cn=a\nphoto:< file:///etc/passwd\n", "line 2: values given by URL"},
      {"dn: cn=a\nchangetype: rename\n", "line 2: unknown changetype"},
      {"cn: a\n", "line 1: a record must begin with \"dn:\""},
      {"dn: cn=a\nno colon here\n", "line 2: no attribute name"},
      {"dn: cn=a\ncn:: ***\n", "line 2: the base64 value"},
      {"dn: cn=a\nchangetype: modify\nfrobnicate: cn\n", "line 3: expected add:"},
      {"dn: cn=a\nchangetype: modify\nadd: cn\nsn: x\n-\n", "line 4: a value of {sn}"},
      {"dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\n", "line 1: a modrdn record needs"},
      {"dn: cn=a\nchangetype: delete\ncn: a\n", "line 3: a delete record"},
      {"version: 2\n", "line 1: unknown LDIF version"},
  };
  for (const Case& c : cases) {
    // A good record follows each bad one after a blank line, which shows where the reader picks up
    // again.
    Read read = read_all(std::string(c.text) + "\ndn: cn=next\ncn: next\n");
    ASSERT_EQ(read.errors.size(), 1u) << c.text;
    EXPECT_EQ(read.errors[0].rfind(c.error, 0), 0u) << read.errors[0];
    // Exactly one record also means that the refused one did not come out in part.
    ASSERT_EQ(read.records.size(), 1u) << c.text;
    EXPECT_EQ(read.records[0].change.dn, "cn=next");
  }
}

TEST(LdifReaderTest, ReadsBackWhatTheWriterWrites) {
  LdifChangeRecord record;
  // LDIF does not allow a plain value to begin with a space, so this DN survives only if the
  // writer encodes it.
  record.dn = " cn=lead,dc=x";
  record.type = LdifChangeType::kAdd;
  // This value has bytes above 127, zero octets and a trailing space, each of which a plain text
  // line could lose. The explicit length of 9 keeps the literal from ending at the first zero.
  record.attributes = {{"cn", {"lead"}}, {"jpegPhoto", {std::string("\xff\xd8\x00\x00tail ", 9)}},
                       {"description", {std::string(300, 'x')}}};
  Read read = read_all(ldif_change_record(record));
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].change.dn, record.dn);
  ASSERT_EQ(read.records[0].change.attributes.size(), 3u);
  EXPECT_EQ(read.records[0].change.attributes[1].values[0], record.attributes[1].values[0]);
  EXPECT_EQ(read.records[0].change.attributes[2].values[0], record.attributes[2].values[0]);
}

// Read ahead on its own thread, the records come out as the reader gives
// them: every record, error, position and line, across many chunks, with
// records handed back for freeing while the thread still reads.
TEST(LdifReadAheadTest, GivesWhatTheReaderGives) {
  std::string text = "version: 1\n";
  for (int i = 0; i < 1500; ++i) {
    text += "\ndn: cn=p" + std::to_string(i) + ",dc=x\ncn: p" + std::to_string(i) + "\n";
    // True for i = 7, 407, 807 and 1207, so four of the 1500 records are refused.
    if (i % 400 == 7) text += "photo:< file:///etc/passwd\n";
    // Continues the cn line before it, so the value for i = 5 becomes "p5folded".
    if (i % 300 == 5) text += " folded\n";
  }
  // Without the thread the same class must give the same results, so both ways are compared with
  // the plain reader.
  for (bool threaded : {false, true}) {
    std::istringstream plain_input(text);
    LdifReader plain(plain_input);
    std::istringstream ahead_input(text);
    LdifReadAhead ahead(ahead_input, threaded);
    std::vector<LdifRecord> done;
    int records = 0;
    int errors = 0;
    while (true) {
      LdifRecord expected;
      std::string expected_error;
      const bool expected_read = plain.next(expected, expected_error);
      LdifRecord got;
      std::string error;
      const bool read = ahead.next(got, error);
      ASSERT_EQ(read, expected_read) << records;
      ASSERT_EQ(error, expected_error) << records;
      // Position and line must belong to the record just handed out, even if the thread has
      // already read far beyond it.
      EXPECT_EQ(ahead.position(), plain.position()) << records;
      EXPECT_EQ(ahead.line(), plain.line()) << records;
      if (!read && error.empty()) break;
      if (!read) {
        ++errors;
        continue;
      }
      ++records;
      EXPECT_EQ(got.change.dn, expected.change.dn);
      EXPECT_EQ(got.line, expected.line);
      ASSERT_EQ(got.change.attributes.size(), expected.change.attributes.size());
      EXPECT_EQ(got.change.attributes[0].values, expected.change.attributes[0].values);
      done.push_back(std::move(got));
      // Records are handed back in batches of 100 while reading is still under way, so giving them
      // back must not disturb those still to come.
      if (done.size() == 100) {
        ahead.recycle(std::move(done));
        // After the move the vector's contents are unspecified; clearing it makes it usable for
        // the next batch.
        done.clear();
      }
    }
    EXPECT_EQ(records, 1500 - 4) << threaded;
    EXPECT_EQ(errors, 4) << threaded;
  }
}

}  // namespace
}  // namespace kestrune::exchange
