// The keyed rewrite of the settings file against expected bytes, and the
// text rewrites of "user.dat" and the raw editors.
#include "web/admin/keyed_rewrite.h"

#include <gtest/gtest.h>

#include "web/admin/module_lines.h"
#include "web/admin/raw_editor_text.h"
#include "web/admin/user_file.h"

namespace kestrune::web {
namespace {

// A group holds the keys it owns and then the new lines for them, written without line ends.
// "before" and "after" are compared byte for byte, so line ends count.
struct RewriteCase {
  const char* what;
  std::string before;
  std::vector<KeyedGroup> groups;
  std::string after;
};

// The rules behind the expected texts: written lines end in CRLF whatever the file uses, and lines
// that are not touched keep their own bytes, line ends included.
TEST(KeyedRewrite, GivesTheExpectedBytes) {
  const std::string long_value(20000, 'v');
  // A line ending in "/" continues on the next one, so "base_dn dc=a /" and its second line go
  // together, and a key at the start of a continuation is no key. "vhost" and "vagent" open a
  // section that "vend" closes; lines inside never match, and an open section is closed before
  // anything is appended. After a dangling "/" an empty line goes in first, otherwise the new
  // setting would be read as part of the old one.
  const std::vector<RewriteCase> cases = {
      {"replaced in place, comments and order kept",
       "# top\r\nworkarea ./\r\nlog_path ./log/\r\n",
       {{{"workarea"}, {"workarea /w"}}},
       "# top\r\nworkarea /w\r\nlog_path ./log/\r\n"},
      {"a tab after the key, any letter case",
       "WorkArea\t./\nlog_level info\n",
       {{{"workarea"}, {"workarea /w"}}},
       "workarea /w\r\nlog_level info\n"},
      {"a continued setting is one unit",
       "base_dn dc=a /\n\tdc=b\nlog_level info\n",
       {{{"base_dn"}, {"base_dn dc=x"}}},
       "base_dn dc=x\r\nlog_level info\n"},
      {"a continuation line that looks like a key is not one",
       "note a /\nworkarea ./\n",
       {{{"workarea"}, {"workarea /w"}}},
       "note a /\nworkarea ./\nworkarea /w\r\n"},
      {"the key inside a host section is left alone",
       "base_dn dc=a\nvhost h1\nbase_dn dc=h\nvend\n",
       {{{"base_dn"}, {"base_dn dc=n"}}},
       "base_dn dc=n\r\nvhost h1\nbase_dn dc=h\nvend\n"},
      {"appended after a last line without line end",
       "log_level info",
       {{{"default_dn"}, {"default_dn dc=x"}}},
       "log_level info\r\ndefault_dn dc=x\r\n"},
      {"appended lines close an open section first, also after a comment in it",
       "vagent Mozilla\nimg a\n# end\n",
       {{{"img"}, {"img b"}}},
       "vagent Mozilla\nimg a\n# end\nvend\r\nimg b\r\n"},
      {"a closed section is not closed again",
       "vhost h\nimg a\nvend\n",
       {{{"img"}, {"img b"}}},
       "vhost h\nimg a\nvend\nimg b\r\n"},
      {"later lines of a group dropped, new lines at the first",
       "base_dn a\nx 1\nbase_dn b\n",
       {{{"base_dn"}, {"base_dn c", "base_dn d"}}},
       "base_dn c\r\nbase_dn d\r\nx 1\n"},
      {"an empty group removes its lines",
       "default_dn a\r\nx 1\r\n",
       {{{"default_dn"}, {}}},
       "x 1\r\n"},
      {"a longer name with the key as prefix is another key",
       "workarea_old ./\n",
       {{{"workarea"}, {"workarea /w"}}},
       "workarea_old ./\nworkarea /w\r\n"},
      {"comments and empty lines never match",
       "#workarea x\n\r\n\nworkarea ./\n",
       {{{"workarea"}, {"workarea /w"}}},
       "#workarea x\n\r\n\nworkarea /w\r\n"},
      {"a key without value matches",
       "allow_ip\r\nx 1\r\n",
       {{{"allow_ip"}, {"allow_ip 10.*"}}},
       "allow_ip 10.*\r\nx 1\r\n"},
      {"missing groups append in the groups' order",
       "x 1\n",
       {{{"workarea"}, {"workarea /w"}}, {{"log_path"}, {"log_path /l"}}},
       "x 1\nworkarea /w\r\nlog_path /l\r\n"},
      {"one group of several keys",
       "max_ip_rate A 1 2 3\nmodule ldap 1 2\nmax_ip_connection A 5\n",
       {{{"max_ip_connection", "max_ip_rate", "max_pass_guess"}, {"max_ip_connection B 7"}}},
       "max_ip_connection B 7\r\nmodule ldap 1 2\n"},
      {"long lines of other keys survive uncut",
       "other " + long_value + "\nworkarea ./\n",
       {{{"workarea"}, {"workarea /w"}}},
       "other " + long_value + "\nworkarea /w\r\n"},
      {"a dangling continuation at the end does not swallow the new line",
       "note a /\n",
       {{{"workarea"}, {"workarea /w"}}},
       "note a /\n\r\nworkarea /w\r\n"},
      {"an empty file gets the lines", "", {{{"base_dn"}, {"base_dn dc=x"}}}, "base_dn dc=x\r\n"},
  };
  for (const RewriteCase& c : cases) {
    EXPECT_EQ(keyed_rewrite(c.before, c.groups), c.after) << c.what;
  }
}

TEST(KeyedRewrite, UnitsGiveTheTextBackAndTheLoadersValues) {
  // Seven lines but six units, because the module setting continues over two lines. The last line
  // has no line end on purpose.
  const std::string text = "# c\nmodule ldap 127.0.0.1 389 /\n\t3600 10 LDAP\nvhost a\nimg x  \nvend\nlast  one";
  const std::vector<SettingsUnit> units = settings_units(text);
  std::string joined;
  for (const SettingsUnit& unit : units) joined += unit.text;
  // The units must give back every byte, comments and line ends included, or a rewrite would alter
  // lines it has no business with.
  EXPECT_EQ(joined, text);
  ASSERT_EQ(units.size(), 6u);
  EXPECT_FALSE(units[0].setting);
  EXPECT_TRUE(unit_is_key(units[1], "MODULE"));
  // Joining drops the " /" and the leading tab and puts nothing in between, so "389" and "3600"
  // become the single word "3893600".
  EXPECT_EQ(unit_value(units[1]), "ldap 127.0.0.1 3893600 10 LDAP");
  EXPECT_TRUE(units[3].in_section);
  // The name fits, but the unit lies inside a section. This is the same rule that leaves the key
  // of a host section alone in the cases above.
  EXPECT_FALSE(unit_is_key(units[3], "img"));
  // The two blanks at the end of the line are not part of the value.
  EXPECT_EQ(unit_value(units[3]), "x");
  EXPECT_FALSE(units[5].in_section);
  // Tells an appending caller that a line end is still missing here, as in the "log_level info"
  // case above.
  EXPECT_FALSE(units[5].ends_line);
  EXPECT_EQ(unit_value(units[5]), "one");
}

TEST(ModuleLines, ParseAndFormatKeepEveryWord) {
  // The tab after the type counts as a blank and comes back as one. The word "extra" has no field
  // of its own in these checks but must survive the round trip.
  const ModuleLine line = parse_module_value("http\t0.0.0.0 8080 60 20 Web 10.*,127.0.0.1 extra");
  EXPECT_EQ(line.type, "http");
  EXPECT_EQ(line.port, 8080);
  EXPECT_EQ(line.id, "Web");
  ASSERT_TRUE(line.allow);
  EXPECT_EQ(format_module_line(line), "module http 0.0.0.0 8080 60 20 Web 10.*,127.0.0.1 extra");
  const ModuleLine bare = parse_module_value("ldap 127.0.0.1 389");
  // A line that stops early is still parsed; the words not given stay empty or zero.
  EXPECT_TRUE(bare.id.empty());
  EXPECT_EQ(bare.timeout, 0);
  for (auto [type, port] : {std::pair{"LDAP", 389L}, {"http", 6680L}, {"manager", 6670L}}) {
    EXPECT_EQ(default_module_port(type), port) << type;
  }
  EXPECT_FALSE(is_module_word("a b"));
  EXPECT_FALSE(is_module_word(""));
  // The length is given because a plain literal would end at the NUL and test just "a". A word may
  // hold neither blanks nor a NUL and may not be empty.
  EXPECT_FALSE(is_module_word(std::string("a\0b", 3)));
}

// Each right brings its own leading comma, so the field is empty when no right is set. ADMIN comes
// before the others, and the number from "hidden" is glued to HIDDEN.
TEST(UserFile, RightsFieldsInTheirOrder) {
  struct Case {
    bool admin;
    UserRightsRow row;
    const char* rights;
  };
  // The first two rows belong together: with "modify" set, "add" and "del" are not written, while
  // without it they appear as ADD and DEL.
  const std::vector<Case> cases = {
      {false, {.dn = "*", .search = true, .modify = true, .add = true, .del = true, .hidden = ""}, ",SEARCH,MODIFY"},
      {false, {.dn = "*", .add = true, .del = true, .hidden = ""}, ",ADD,DEL"},
      {true, {.dn = "*", .all = true, .hidden = "20"}, ",ADMIN,ALL,HIDDEN20"},
      {false, {.dn = "*", .modrn = true, .extended = true, .hidden = ""}, ",MODRN,EXTENDED"},
      {false, {.dn = "*", .hidden = ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(user_rights_field(c.admin, c.row), c.rights) << c.rights;
  EXPECT_EQ(user_file_line("ann", "{ssha}x", "*", ""), "ann:{ssha}x:*:");
}

TEST(UserFile, LinesOfOneUserReplacedOrRemovedWithoutRegardToCase) {
  // Two lines belong to one user in different spellings, between a comment that contains a colon
  // and a line that contains none. Both of those must survive each rewrite.
  const std::string text = "# c:x\r\nAnn:{ssha}A:*:,SEARCH\r\nbob:{ssha}B:*:,ALL\r\nann:{ssha}A:ou=x:,MODRN\r\nno colon\r\n";
  EXPECT_EQ(user_stored_password(text, "ANN"), "{ssha}A");
  EXPECT_EQ(user_stored_name(text, "ANN"), "Ann");
  EXPECT_FALSE(user_stored_password(text, "cid"));
  // The new line takes the place of the user's first line, and the second one, with MODRN, is
  // dropped.
  EXPECT_EQ(users_file_with(text, "ann", {"Ann:{ssha}A:*:,ALL"}),
            "# c:x\r\nAnn:{ssha}A:*:,ALL\r\nbob:{ssha}B:*:,ALL\r\nno colon\r\n");
  // The old last line has no line end, so one is added first, or the new user would run into it.
  EXPECT_EQ(users_file_with("bob:p:*:", "cid", {"cid:q:*:,SEARCH"}), "bob:p:*:\r\ncid:q:*:,SEARCH\r\n");
  EXPECT_EQ(users_file_without(text, "ANN"), "# c:x\r\nbob:{ssha}B:*:,ALL\r\nno colon\r\n");
}

TEST(RawEditorText, SecretsMaskedAndPutBackByteForByte) {
  const std::string ini = "workarea ./\nadmin_password s3cret /\n\tmore\nrecord_password userPassword\n"
                          "max_pass_guess LDAP 5 60 300\nsmtp_key k3y\ntls_key_file ./k.pem\n"
                          "vhost a\nadmin_password other\nvend\n";
  // The continued password has to vanish with its second line, and so does the one inside the host
  // section.
  const std::string shown = masked_settings_text(ini);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.find("other"), std::string::npos);
  EXPECT_EQ(shown.find("k3y"), std::string::npos);
  // These names contain "password", "pass" or "key" too, yet their values are no secrets, so
  // masking cannot go by parts of a name.
  for (const char* kept : {"record_password userPassword", "max_pass_guess LDAP 5 60 300", "tls_key_file ./k.pem"}) {
    EXPECT_NE(shown.find(kept), std::string::npos) << kept;
  }
  std::string back, error;
  // The stored text supplies what the masks hide. Both admin_password values must return to their
  // own places, the first one with its line break.
  ASSERT_TRUE(unmasked_settings_text(shown, ini, back, error)) << error;
  EXPECT_EQ(back, ini);
  // A typed value replaces; a mask without a stored value is refused.
  ASSERT_TRUE(unmasked_settings_text("admin_password new\n", ini, back, error));
  EXPECT_EQ(back, "admin_password new\n");
  // Accepting this would store the mask text itself as the password.
  EXPECT_FALSE(unmasked_settings_text("managers_password (secret kept)\n", ini, back, error));

  // One user has two lines with different passwords, so putting back by name alone would not give
  // the same text. The line without a name has nothing to mask.
  const std::string users = "ann:{ssha}A:*:,SEARCH\r\nann:{ssha}B:ou=x:,ALL\r\n:::SEARCH\r\n# x:y\r\n";
  const std::string masked = masked_users_text(users);
  EXPECT_EQ(masked.find("{ssha}"), std::string::npos);
  ASSERT_TRUE(unmasked_users_text(masked, users, back, error)) << error;
  EXPECT_EQ(back, users);
  EXPECT_FALSE(unmasked_users_text("cid:(secret kept):*:\r\n", users, back, error));

  EXPECT_EQ(line_ends_like("a\r\nb\r\n", "x\ny\n"), "a\nb\n");
  EXPECT_EQ(line_ends_like("a\r\nb\r\n", "x\r\ny\r\n"), "a\r\nb\r\n");
  // A file of mixed line ends comes back as it was; new lines take the
  // more usual end.
  EXPECT_EQ(line_ends_like("a\r\nb\r\nnew\r\nb\r\nlast", "a\nb\r\nc\nb\nlast"), "a\nb\r\nnew\nb\nlast");
}

}  // namespace
}  // namespace kestrune::web
