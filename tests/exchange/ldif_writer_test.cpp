// The LDIF writer: which values go base64, folding of long lines, and the
// body of each kind of change record.
#include "exchange/ldif_writer.h"

#include <gtest/gtest.h>

namespace kestrune::exchange {
namespace {

TEST(LdifWriter, SafeStringsStayTextEverythingElseGoesBase64) {
  struct Case {
    std::string value;
    std::string line;
  };
  // A space, colon or "<" matters only at the start of a value, and a space also at its end;
  // inside they stay text. Line breaks, tabs, zero octets and bytes beyond ASCII send the whole
  // value to base64. An empty value stays text, with the space after the colon.
  const std::vector<Case> cases = {
      {"plain value", "cn: plain value\n"},
      {"", "cn: \n"},
      {"inner: colon < and space", "cn: inner: colon < and space\n"},
      {" leading space", "cn:: IGxlYWRpbmcgc3BhY2U=\n"},
      {"trailing space ", "cn:: dHJhaWxpbmcgc3BhY2Ug\n"},
      {":colon", "cn:: OmNvbG9u\n"},
      {"<url", "cn:: PHVybA==\n"},
      {"line\nbreak", "cn:: bGluZQpicmVhaw==\n"},
      {"cr\r", "cn:: Y3IN\n"},
      {"tab\t", "cn:: dGFiCQ==\n"},
      {std::string("nul\0", 4), "cn:: bnVsAA==\n"},
      {"J\xC3\xBCrgen", "cn:: SsO8cmdlbg==\n"},
      {"\xFF\xFE", "cn:: //4=\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    ldif_append_line(out, "cn", c.value);
    EXPECT_EQ(out, c.line) << c.value;
  }
}

TEST(LdifWriter, LongLinesFoldAtTheLimit) {
  // With "description: " in front this makes 213 characters, enough for several folds.
  const std::string value(200, 'v');
  std::string out;
  ldif_append_line(out, "description", value);
  std::string unfolded;
  std::size_t start = 0;
  bool first = true;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    // The leading space of a continuation line counts towards the limit too.
    EXPECT_LE(line.size(), kLdifLineLimit);
    if (!first) {
      ASSERT_EQ(line[0], ' ');
      // Undoes the fold as a reader would, dropping exactly one space. The comparison at the end
      // then shows that no character was lost or doubled at a fold.
      unfolded += line.substr(1);
    } else {
      unfolded += line;
    }
    first = false;
    start = end + 1;
  }
  EXPECT_EQ(unfolded, "description: " + value);
}

TEST(LdifWriter, ChangeRecords) {
  // The type is left unset, so this also checks that a new record is an add by default.
  LdifChangeRecord add;
  add.comments = {"Time: 10:00:00am"};
  add.dn = "cn=a,o=x";
  add.attributes = {{"objectClass", {"top", "person"}}, {"cn", {"a"}}};
  EXPECT_EQ(ldif_change_record(add),
            "# Time: 10:00:00am\ndn: cn=a,o=x\nchangetype: add\nobjectClass: top\nobjectClass: person\ncn: a\n");

  LdifChangeRecord modify;
  modify.dn = "cn=a,o=x";
  modify.type = LdifChangeType::kModify;
  // A delete without values writes only its own line and "-". Each modification is closed by its
  // own "-", the last one included.
  modify.modifications = {{LdifModifyOp::kDelete, "mail", {}}, {LdifModifyOp::kReplace, "sn", {"b", "c"}}};
  EXPECT_EQ(ldif_change_record(modify),
            "dn: cn=a,o=x\nchangetype: modify\ndelete: mail\n-\nreplace: sn\nsn: b\nsn: c\n-\n");

  LdifChangeRecord rename;
  rename.dn = "cn=a,o=x";
  rename.type = LdifChangeType::kModRdn;
  rename.new_rdn = "cn=b";
  rename.delete_old_rdn = true;
  rename.new_superior = "o=y";
  EXPECT_EQ(ldif_change_record(rename),
            "dn: cn=a,o=x\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\nnewsuperior: o=y\n");

  LdifChangeRecord remove;
  // The rule for values holds for the DN as well: one letter beyond ASCII turns the line into
  // "dn::" with base64.
  remove.dn = "cn=\xC3\xA9,o=x";
  remove.type = LdifChangeType::kDelete;
  EXPECT_EQ(ldif_change_record(remove), "dn:: Y249w6ksbz14\nchangetype: delete\n");
}

}  // namespace
}  // namespace kestrune::exchange
