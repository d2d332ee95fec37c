// Bank operations: the layout version check, referral rules and the
// referrals left for the LDAP layer, the RootDSE entry, and the dump text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "bank_test_support.h"

namespace kestrune::store {
namespace {

using testing::BankFixture;

TEST(Referrals, RulesAndScopes) {
  auto rules = parse_referral_rules({"ldap://far.example:389/ou=remote,dc=x ou=remote,dc=x",
                                     "ldap://host:389 ou=plain, dc=x", "\"ldap://a b/cn=z\" ou=quoted,dc=x",
                                     "noslash ou=bad,dc=x", "ldap://lonely/"});
  // An ASSERT, since the lines below index rules[0] to rules[2] and must not run on a shorter
  // list.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].dn, "ou=remote,dc=x");
  // The DN was written "ou=plain, dc=x". Its inner blank is dropped, and it must not be taken for
  // the blank between URL and DN.
  EXPECT_EQ(rules[1].dn, "ou=plain,dc=x");
  // Quotes keep a URL with a blank in one piece, and the blank is stored as %20. The first member
  // of the pair is the text before the slash that starts the DN, so "cn=z" is not in it.
  EXPECT_EQ(rules[2].urls[0].first, "ldap://a%20b");

  struct Case {
    const char* dn;
    int scope;
    // One inner list for each rule that applies, in rule order, holding that rule's URLs. An empty
    // outer list means the request is not referred.
    std::vector<std::vector<std::string>> expected;
  };
  // Base scope needs the rule's own DN, compared without case, so an entry below "ou=remote" gets
  // nothing here. One-level and subtree scopes from "dc=x" pick up the rules that lie under it.
  const Case cases[] = {
      {"ou=remote,dc=x", kScopeBase, {{"ldap://far.example:389/ou=remote,dc=x"}}},
      {"OU=Remote,dc=x", kScopeBase, {{"ldap://far.example:389/ou=remote,dc=x"}}},
      {"cn=a,ou=remote,dc=x", kScopeBase, {}},
      // No DN part: the requested DN is referred to.
      {"ou=plain,dc=x", kScopeBase, {{"ldap://host:389/ou=plain,dc=x"}}},
      {"dc=x", kScopeOneLevel, {{"ldap://far.example:389/ou=remote,dc=x"}, {"ldap://host:389/ou=plain,dc=x"},
                                {"ldap://a%20b/cn=z"}}},
      {"dc=x", kScopeSubtree, {{"ldap://far.example:389/ou=remote,dc=x"}, {"ldap://host:389/ou=plain,dc=x"},
                               {"ldap://a%20b/cn=z"}}},
      {"c=x", kScopeSubtree, {}},  // "dc=x" ends with "c=x", but not at an RDN boundary
  };
  for (const Case& c : cases) EXPECT_EQ(referrals_for(rules, c.dn, c.scope), c.expected) << c.dn << c.scope;
}

TEST(DbVersion, Ordering) {
  EXPECT_EQ(db_version_compare("v2.0e", "v2.0e"), 0);
  EXPECT_LT(db_version_compare("v1.0i", "v1.0j"), 0);
  EXPECT_LT(db_version_compare("v1.0j", "v2.0e"), 0);
  // The major number compares as a number. As plain text "v10.0" would sort before "v2.0e",
  // because '1' is less than '2'.
  EXPECT_GT(db_version_compare("v10.0", "v2.0e"), 0);
  // A text that is not a version compares as equal, so neither a "less" nor a "greater" test
  // catches it.
  EXPECT_EQ(db_version_compare("x", "v2.0e"), 0);
}

// Adds nothing to BankFixture. The derived type only gives these tests a suite name of their own.
class DataBankTest : public BankFixture {};

TEST_F(DataBankTest, NewWorkAreaGetsTheLayoutVersionAndOldOnesAreRefused) {
  open();
  std::ifstream in(work_ + "/bins/db_version.keep");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "v2.0e");
  // The first bank is released before the version file is rewritten, so two banks never work on
  // this directory at once.
  bank_.reset();
  // The temporary stream closes at the end of the statement, so the text is on disk before open()
  // reads it. "v1.0a" orders below "v2.0e", which is why this open is refused.
  std::ofstream(work_ + "/bins/db_version.keep") << "v1.0a\n";
  DataBank old;
  DataBankOptions options;
  options.access_settings = settings_;
  EXPECT_FALSE(old.open(work_, {}, ini_, options));
  // No version can be read from this text, and the work area is still accepted. Only a version
  // known to be older stops the open.
  std::ofstream(work_ + "/bins/db_version.keep") << "unversioned\n";
  DataBank plain;
  EXPECT_TRUE(plain.open(work_, {}, ini_, options));
}

TEST_F(DataBankTest, ReferralsAnswer10AndSearchLeavesThem) {
  // The rule has to be loaded before open(), so that it is in place when the bank starts.
  load_ini("referral ldap://far.example/ou=remote,dc=x ou=remote,dc=x\n");
  open({"dc=x"});
  DATA_SPEED speed(foundation::current_thread_identity());
  StoreResult own = bank_->add(&speed, "ou=remote,dc=x", entry_of({{"objectClass", "organizationalUnit"},
                                                                   {"ou", "remote"}}),
                               std::nullopt, "");
  EXPECT_EQ(own.code, kResultReferral);
  EXPECT_EQ(own.message, "LDAP Referral");
  // The result carries only the code and message. The URLs are left on the DATA_SPEED passed in,
  // one list per rule that applied.
  ASSERT_EQ(speed.referrals.size(), 1u);
  EXPECT_EQ(speed.referrals[0][0], "ldap://far.example/ou=remote,dc=x");
  EXPECT_EQ(bank_->remove(&speed, "ou=remote,dc=x").code, kResultReferral);
  EXPECT_EQ(bank_->compare(&speed, "ou=remote,dc=x", "ou", "remote").code, kResultReferral);
  ASSERT_TRUE(add_unit("ou=here,dc=x", "here").ok());
  // Here the referred DN is the new parent, not the entry being renamed. That is refused as
  // unwilling, with no referral answer.
  EXPECT_EQ(bank_->rename(&speed, "ou=here,dc=x", "ou=h2", true, std::string_view("ou=remote,dc=x")).code,
            kResultUnwilling);
  auto filter = filter_test(kFilterPresent, "objectClass");
  // A search over a subtree that holds a referred branch still succeeds. It returns the local
  // entry and leaves the referral beside it. "dc=x" is not in the result because no base entry was
  // created for it.
  SearchResult result = bank_->search(&speed, "dc=x", SearchOptions(), *filter);
  EXPECT_EQ(result.code, kResultSuccess);
  EXPECT_EQ(result.dns, std::vector<std::string>{"ou=here,dc=x"});
  // Still one list, after several operations on the same DATA_SPEED that met the same rule.
  // Referrals of earlier calls do not pile up.
  ASSERT_EQ(speed.referrals.size(), 1u);
  // Version 2 sessions are left without referral lists.
  DATA_SPEED old(foundation::current_thread_identity());
  old.protocol_version = 2;
  bank_->search(&old, "dc=x", SearchOptions(), *filter);
  EXPECT_TRUE(old.referrals.empty());
}

TEST_F(DataBankTest, RootDseValuesAndRefresh) {
  load_ini("default_dn dc=example,dc=com\n");
  open({"dc=example,dc=com", "o=second"});
  ASSERT_TRUE(bank_->rootdse_setup());
  // values_of joins the values with '|'. The contexts come back in the order in which the base DNs
  // were given to open().
  EXPECT_EQ(values_of("dc=RootDSE", "namingContexts"), "dc=example,dc=com|o=second");
  EXPECT_EQ(values_of("dc=RootDSE", "supportedControl"),
            "1.2.840.113556.1.4.473|2.16.840.1.113730.3.4.9|1.2.840.113556.1.4.319|1.2.840.113556.1.4.473|"
            "1.2.840.113556.1.4.474");
  EXPECT_EQ(values_of("dc=RootDSE", "supportedLDAPVersion"), "3|2");
  EXPECT_EQ(values_of("dc=RootDSE", "subschemaSubentry"), "cn=schema,dc=RootDSE");
  EXPECT_EQ(values_of("dc=RootDSE", "defaultNamingContext"), "dc=example,dc=com");
  EXPECT_EQ(values_of("dc=RootDSE", "supportedLDAPPolicies"),
            "MaxConnections|MaxConnIdleTime|MaxQueryDuration|MaxResultSetSize");
  std::string now = values_of("dc=RootDSE", "currentTime");
  // Fourteen digits for date and time, then the three characters ".0Z", make 17. The substr(14)
  // below relies on that length.
  EXPECT_EQ(now.size(), 17u) << now;
  EXPECT_EQ(now.substr(14), ".0Z");
  // A second set-up replaces the entry instead of failing on it.
  EXPECT_TRUE(bank_->rootdse_setup());
  // The filter asks for a cn that the entry does not have, yet the entry is returned. For this
  // base the filter does not decide. The DN matches without case and comes back in its stored
  // spelling.
  for (int scope : {kScopeBase, kScopeSubtree}) {
    SearchOptions options;
    options.scope = scope;
    auto nothing = filter_test(kFilterEquality, "cn", "nobody");
    EXPECT_EQ(bank_->search(nullptr, "DC=rootdse", options, *nothing).dns, std::vector<std::string>{"dc=RootDSE"});
  }
}

// The journals and the change backup must never carry the RootDSE: it is
// this server's own description, rebuilt at every start.
TEST_F(DataBankTest, RootDseChangesReachNoChangeListener) {
  open({"dc=example,dc=com"});
  std::vector<std::string> heard;
  // Registered after open() but before the first set-up, so any event for the RootDSE would end up
  // in heard. A rename is noted with both its names.
  bank_->access().hooks().add_listener([&](const ChangeEvent& event) {
    heard.push_back(event.dn + (event.old_dn.empty() ? "" : " from " + event.old_dn));
  });
  ASSERT_TRUE(bank_->rootdse_setup());
  ASSERT_TRUE(bank_->rootdse_setup());  // the replacing path
  ASSERT_TRUE(bank_->rootdse_refresh());
  auto all = filter_test(kFilterPresent, "objectClass");
  // Proves that the entry really exists. Without this, an empty heard could also mean that nothing
  // had been written.
  EXPECT_EQ(bank_->search(nullptr, "dc=RootDSE", SearchOptions(), *all).dns.size(), 1u);
  // Nor when a client writes it or renames something onto it.
  Entry change;
  db_entry_add_text(change, kTagReplace, "currentTime", "20260101000000.0Z");
  EXPECT_TRUE(bank_->modify(nullptr, "DC=RootDSE", std::move(change), std::nullopt, "").ok());
  // The event is built by hand and given straight to the journal. Only old_dn names the RootDSE,
  // in another case, while dn is ordinary. So both names have to be checked, and without case.
  ChangeEvent renamed;
  renamed.kind = ChangeKind::Rename;
  renamed.dn = "cn=x,dc=example,dc=com";
  renamed.old_dn = "dc=rootdse";
  EXPECT_TRUE(bank_->access().journal().offer(renamed).ok());
  // Both halves, offer and finish, are run, so a listener called from either one would show.
  bank_->access().journal().finish(renamed, true);
  // The streamed text is evaluated only when the expectation fails. At that point heard has at
  // least one element, so front() is valid.
  EXPECT_TRUE(heard.empty()) << heard.front();
  // Ordinary changes are still heard, once each.
  ASSERT_TRUE(bank_->create_missing_base_entries() == 1);
  EXPECT_EQ(heard, std::vector<std::string>{"dc=example,dc=com"});
}

// The subschema entry is built with the RootDSE, named under it (so no
// change listener hears it), and rebuilt when a field appeared since.
TEST_F(DataBankTest, SubschemaEntryFollowsTheLoadedSchema) {
  open({"dc=example,dc=com"});
  ASSERT_TRUE(bank_->rootdse_setup());
  // Finds the subschema entry by a base search, then reads it and looks through its attributeTypes
  // values for the name. A missing entry counts as false.
  auto types_hold = [&](std::string_view name) {
    auto all = filter_test(kFilterPresent, "objectClass");
    SearchOptions options;
    options.scope = kScopeBase;
    // Searched before it is read. No set-up call runs between the last two uses of this lambda, so
    // the lookups themselves must bring the entry up to date.
    if (bank_->search(nullptr, "CN=Schema,DC=RootDSE", options, *all).dns.size() != 1) return false;
    auto entry = bank_->read_entry(nullptr, "cn=schema,dc=RootDSE");
    if (!entry) return false;
    for (const EntryAttribute& attribute : entry->attributes) {
      if (!foundation::equals_ignore_case(attribute.name, "attributeTypes")) continue;
      // The name is sought with its single quotes, so that "sn" does not match inside a longer
      // name.
      for (const EntryValue& value : attribute.values)
        if (value.text().find("'" + std::string(name) + "'") != std::string_view::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(types_hold("sn"));
  EXPECT_FALSE(types_hold("madeOnDemand"));
  // With true as second argument the lookup creates a field that is not there. The line above
  // shows that it was absent until now.
  ASSERT_NE(bank_->schema().field_by_name("madeOnDemand", true), nullptr);
  EXPECT_TRUE(types_hold("madeOnDemand"));
}

// Schema changes found at start are applied once: by their verifier when
// there is one (it applies what it passed), else by the bank.
TEST_F(DataBankTest, SchemaChangesAreAppliedOnceByTheirVerifier) {
  // This first open and close leaves a complete work area whose schema file can then be edited
  // with no bank running.
  open();
  bank_.reset();
  const std::string core = work_ + "/schema/core.dat";
  std::string text = testing::read_all_bytes(core);
  const std::string before = "[2.5.4.13]description = string\n";
  // The replace below would throw on npos, so a changed schema file has to end the test here.
  ASSERT_NE(text.find(before), std::string::npos);
  text.replace(text.find(before), before.size(), "[2.5.4.13]description = string SINGLE-VALUE\n");
  testing::write_all_bytes(core, text);

  int calls = 0;
  std::size_t pending_seen = 0;
  bank_ = std::make_unique<DataBank>();
  DataBankOptions options;
  options.access_settings = settings_;
  // Stands in for the real verifier. It counts its calls, notes how many changes were waiting when
  // it was called, and answers yes without applying any of them.
  options.verify_schema_changes = [&](DataAccess& access, schema::Schema& schema) {
    ++calls;
    pending_seen = schema.pending_new().size();
    return access.ready();  // passes, and (unlike the real one) leaves the changes pending
  };
  ASSERT_TRUE(bank_->open(work_, {"dc=example,dc=com"}, ini_, options));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pending_seen, 1u);
  // The change is still pending and the field still takes several values. This shows that the bank
  // leaves applying to the verifier, even when that one has passed the change without doing it.
  EXPECT_EQ(bank_->schema().pending_new().size(), 1u);
  EXPECT_FALSE(bank_->schema().field_by_name("description")->single_value());

  // Without a verifier the bank applies them itself.
  bank_.reset();
  bank_ = std::make_unique<DataBank>();
  // core.dat still holds the edited line and the change was never applied, so this open finds it
  // again.
  options.verify_schema_changes = nullptr;
  ASSERT_TRUE(bank_->open(work_, {"dc=example,dc=com"}, ini_, options));
  EXPECT_TRUE(bank_->schema().pending_new().empty());
  EXPECT_TRUE(bank_->schema().field_by_name("description")->single_value());
}

TEST_F(DataBankTest, MissingBaseEntriesAreCreatedOnce) {
  open({"dc=example,dc=com", "ou=units,o=top"});
  // Both base DNs get an entry, although nothing is stored for "o=top", the parent of the second.
  // The next call counts 0 because entries that exist are passed over.
  EXPECT_EQ(bank_->create_missing_base_entries(), 2);
  EXPECT_EQ(bank_->create_missing_base_entries(), 0);
  // The naming attribute is filled from the first part of the DN: "ou=units" gives ou the value
  // "units".
  EXPECT_EQ(values_of("ou=units,o=top", "ou"), "units");
}

// The console's "stats" text: one CR LF line per bin, field and structure,
// each part only when its flag is given, and a held bin still shows its
// holder instead of being walked while it may change.
class BankDumpTest : public BankFixture {
 protected:
  // Splits at each CR LF, so "a\r\n\r\n" gives "a" and an empty line, and an empty text gives no
  // lines. A rest without CR LF is reported and left out. ADD_FAILURE is used because ASSERT
  // macros cannot return from a function with a result.
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "line without CR LF: " << text.substr(at);
        break;
      }
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }
  static bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const std::string& line : lines) {
      if (line == wanted) return true;
    }
    return false;
  }
  // Despite its name this only pads. "cn" at width 20 gets 18 blanks, and a text longer than the
  // width is returned whole.
  static std::string cut(const std::string& text, std::size_t width) {
    std::string padded = text;
    padded.resize(std::max(width, text.size()), ' ');
    return padded;
  }
};

TEST_F(BankDumpTest, EveryPartInOrder) {
  open({"dc=example,dc=com"});
  EXPECT_EQ(bank_->create_missing_base_entries(), 1);
  ASSERT_TRUE(add_unit("ou=people,dc=example,dc=com", "people").ok());
  ASSERT_TRUE(add_person("cn=ann,ou=people,dc=example,dc=com", "ann").ok());
  ASSERT_TRUE(add_person("cn=bob,ou=people,dc=example,dc=com", "bob").ok());
  // Leaves a cleared record behind in the bin, which the free block column has to show further
  // down.
  ASSERT_TRUE(bank_->remove(nullptr, "cn=bob,ou=people,dc=example,dc=com").ok());
  // One search on cn: its field's usage column reads 1.
  search("dc=example,dc=com", kScopeSubtree, filter_test(kFilterEquality, "cn", "ann"));

  const std::vector<std::string> lines = lines_of(bank_->dump(kDumpAll));
  ASSERT_GE(lines.size(), 12u);
  const std::string dashes(78, '-');
  const std::vector<Bin*> bins = bank_->access().bins();
  ASSERT_FALSE(bins.empty());
  EXPECT_EQ(lines[0], dashes);
  EXPECT_EQ(lines[1], "DataBank - " + work_ + "/bins");
  EXPECT_EQ(lines[2], "         Num Bins - " + std::to_string(bins.size()) + "     Max Bin Size - 100k bytes");
  std::size_t total = 0;
  for (Bin* bin : bins) total += bin->size;
  // The same total stands on both sides of "of", because every bin is expected to be loaded.
  EXPECT_EQ(lines[3], "         Bins Loaded - " + std::to_string(bins.size()) + "     Bin Size - " +
                          std::to_string(total) + " of " + std::to_string(total) + " bytes");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], " BIN   Loaded     Size  Clear Blocks  Records  Read  Lock");

  // Bin rows: relative paths of real files, the records still stored, and
  // the cleared record of bob among the free blocks of its bin.
  std::size_t records = 0;
  bool cleared_seen = false;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const std::string& row = lines[6 + i];
    char index[8];
    std::snprintf(index, sizeof index, "%04d", static_cast<int>(i));
    // Four digits and the nine characters of " -  true " make the 13 compared here. The scan below
    // starts at column 15, past them.
    EXPECT_EQ(row.substr(0, 13), std::string(index) + " -  true ") << row;
    int size = 0, clear = 0, blocks = 0, used = 0, readers = -1;
    char lock[16] = {0}, path[512] = {0};
    // Seven conversions must succeed, and the literal "in" has to stand between the clear and
    // block figures. The widths 15 and 511 leave room for the ending zero in lock and path.
    ASSERT_EQ(std::sscanf(row.c_str() + 15, "%d %d in %d %d %d %15s %511s", &size, &clear, &blocks, &used, &readers,
                          lock, path),
              7)
        << row;
    EXPECT_EQ(static_cast<std::size_t>(size), bins[i]->size) << row;
    EXPECT_EQ(readers, 0) << row;
    EXPECT_STREQ(lock, "false") << row;
    EXPECT_NE(path[0], '/') << row;
    EXPECT_EQ(work_ + "/bins/" + path, bins[i]->path) << row;
    records += static_cast<std::size_t>(used);
    // Free room at the end of a bin is one block already. A second block can only come from a
    // cleared record.
    if (blocks > 1) cleared_seen = true;
  }
  EXPECT_EQ(records, bank_->access().entry_count());
  // The base entry, "people" and "ann". The removed "bob" is no longer counted.
  EXPECT_EQ(records, 3u);
  EXPECT_TRUE(cleared_seen);

  // Six heading lines and one row per bin come first, so the schema part starts at this index.
  std::size_t at = 6 + bins.size();
  schema::Schema& schema = bank_->schema();
  EXPECT_EQ(lines[at], dashes);
  EXPECT_EQ(lines[at + 1], "Schema - " + schema.directory());
  EXPECT_EQ(lines[at + 2], "         objectclass = 'objectClass'     Structures = " +
                               std::to_string(schema.structures().size()) +
                               "     Field = " + std::to_string(schema.field_count()));
  EXPECT_EQ(lines[at + 3], "              Next Structure = " + schema.next_struct_id().printed() +
                               "     Next Field = " + schema.next_field_id().printed());
  EXPECT_EQ(lines[at + 4], "");
  EXPECT_EQ(lines[at + 5], "  Field ID  Name                   Type    Size  Search  Extra");

  // A coded hidden field without a size, a searched field, and a person.
  const schema::SchemaField* password = schema.field_by_name("userPassword");
  ASSERT_NE(password, nullptr);
  // The row expected below has a blank size column, which holds only for a field without a maximum
  // length.
  ASSERT_LT(password->max_length, 1);
  std::string id = password->id.printed();
  // The id is right-aligned to ten columns. std::min keeps the unsigned subtraction from wrapping
  // when an id is longer than that.
  EXPECT_TRUE(has_line(lines, std::string(10 - std::min<std::size_t>(10, id.size()), ' ') + id + "  " +
                                  cut("userPassword", 20) + "  String              0   HIDDEN10 CODE_SSHA"));
  const schema::SchemaField* cn = schema.field_by_name("cn");
  ASSERT_NE(cn, nullptr);
  bool cn_row = false;
  for (const std::string& line : lines) {
    // Ten columns of id and two blanks put the name at 12. Its 20 columns and two more blanks end
    // at 34. The length test comes first because substr throws when it starts past the end of a
    // short line.
    if (line.size() < 34 || line.substr(12, 22) != cut("cn", 20) + "  ") continue;
    cn_row = true;
    int usage = -1;
    std::string tail = line.substr(34);
    // Type, then the size column when the field has one, then the usage.
    char type[16];
    int first = 0, second = -1;
    // A field with a size gives type, size and usage, so three items are read. Without a size the
    // first number is already the usage and only two are read. max_length tells which of the two
    // applies.
    int read = std::sscanf(tail.c_str(), "%15s %d %d", type, &first, &second);
    usage = cn->max_length < 1 ? first : second;
    EXPECT_GE(read, 2) << line;
    EXPECT_STREQ(type, "String") << line;
    EXPECT_EQ(usage, 1) << line;
  }
  EXPECT_TRUE(cn_row);

  const schema::SchemaStructure* person = schema.structure_by_name("person");
  ASSERT_NE(person, nullptr);
  char row[200];
  // The id is aligned right and the name left, followed by the three attribute counts. They are
  // cast because %d takes an int, not a size_t.
  std::snprintf(row, sizeof row, "%10s  %-20s   %4d     %4d     %4d", person->id.printed().c_str(), "person",
                static_cast<int>(person->system.size()), static_cast<int>(person->required.size()),
                static_cast<int>(person->allowed.size()));
  EXPECT_TRUE(has_line(lines, row));
  EXPECT_TRUE(has_line(lines, " Struct ID  Name                  System  Requires  Allowed"));
  EXPECT_EQ(lines.back(), dashes);
}

TEST_F(BankDumpTest, FlagsChooseTheParts) {
  open({"dc=example,dc=com"});
  struct Case {
    int flags;
    bool summary, bins, fields, structures;
  };
  // Each flag set must bring its own headings and keep the others out. The third case shows that
  // flags can be combined.
  const Case cases[] = {
      {kDumpSummary, true, false, false, false},
      {kDumpBins, false, true, false, false},
      {kDumpFields | kDumpStructures, false, false, true, true},
      {kDumpAll, true, true, true, true},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = lines_of(bank_->dump(c.flags));
    // rfind with position 0 can match only at the start of the line, so this is a plain "begins
    // with" test.
    auto has_prefix = [&](const std::string& prefix) {
      for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      return false;
    };
    EXPECT_EQ(has_prefix("DataBank - "), c.summary) << c.flags;
    EXPECT_EQ(has_prefix("Schema - "), c.summary) << c.flags;
    EXPECT_EQ(has_prefix(" BIN   Loaded"), c.bins) << c.flags;
    EXPECT_EQ(has_prefix("  Field ID"), c.fields) << c.flags;
    EXPECT_EQ(has_prefix(" Struct ID"), c.structures) << c.flags;
    ASSERT_FALSE(lines.empty());
    // The closing rule of dashes is there whichever parts were asked for.
    EXPECT_EQ(lines.back(), std::string(78, '-')) << c.flags;
  }
  bank_->close();
  EXPECT_EQ(bank_->dump(kDumpAll), "");
}

TEST_F(BankDumpTest, HeldBinShowsItsHolder) {
  open({"dc=example,dc=com"});
  EXPECT_EQ(bank_->create_missing_base_entries(), 1);
  Bin* held = bank_->access().bins().front();
  // The lock is held by the same thread that calls dump(), so the dump must give its row without
  // waiting for the bin.
  ASSERT_TRUE(bin_lock(*held));
  const std::string text = bank_->dump(kDumpBins);
  // Released before any check on the text, because a failing ASSERT leaves the test at once and
  // would leave the bin locked.
  bin_unlock(*held);
  const std::string holder = foundation::identity_text(foundation::current_thread_identity());
  bool found = false;
  for (const std::string& line : lines_of(text)) {
    // The held bin is the first one, so its row carries index 0000. Rows of other bins are
    // skipped.
    if (line.rfind("0000 -", 0) != 0) continue;
    found = true;
    char path[512] = {0};
    int readers = -1;
    char lock[64] = {0};
    // The dashes for size, clear, blocks and records are literal text in the format. A figure in
    // any of those places stops the scan before its three conversions are done.
    ASSERT_EQ(std::sscanf(line.c_str(), "0000 -  true        -       - in  -        -   %d   %63s %511s", &readers,
                          lock, path),
              3)
        << line;
    EXPECT_EQ(readers, 0);
    EXPECT_EQ(lock, holder);
  }
  // Without this the test would also pass if the loop had met no row for the bin.
  EXPECT_TRUE(found);
}

// A bin that fails its check after a change is a fatal condition of the
// store: the bank's shutdown request is called for it, for an add (whose
// written record fails the record rules) and for a remove (after which the
// record boundaries no longer hold), and never for a change whose bin is sound.
TEST_F(DataBankTest, BinFailingItsCheckAfterAChangeAsksForShutdown) {
  int requests = 0;
  DataBankOptions options;
  options.access_settings = settings_;
  options.request_shutdown = [&requests] { ++requests; };
  bank_ = std::make_unique<DataBank>();
  ASSERT_TRUE(bank_->open(work_, {"dc=example,dc=com"}, ini_, options));
  ASSERT_TRUE(bank_->access().bin_options().verify_changes);
  EXPECT_EQ(bank_->create_missing_base_entries(), 1);
  ASSERT_TRUE(add_unit("ou=p,dc=example,dc=com", "p").ok());
  const std::string bea = "cn=bea,ou=p,dc=example,dc=com";
  ASSERT_TRUE(add_person(bea, "bea").ok());
  ASSERT_TRUE(add_person("cn=bill,ou=p,dc=example,dc=com", "bill").ok());
  EXPECT_EQ(requests, 0);

  Bin* bin = nullptr;
  std::string record;
  {
    DATA_SPEED speed(foundation::current_thread_identity());
    auto found = bank_->access().find(speed, bea);
    ASSERT_TRUE(found.has_value());
    bin = found->bin;
    auto neighbour = bank_->access().find(speed, "cn=bill,ou=p,dc=example,dc=com");
    ASSERT_TRUE(neighbour.has_value());
    ASSERT_EQ(neighbour->bin, bin);
    std::size_t end = next_record_offset(bin->view(), bin->size, found->offset).value_or(found->offset);
    record = bin->image.substr(found->offset, end - found->offset);
  }
  // A copy of bea's record whose "sn" block names no field, written into
  // the same bin.
  record = with_unknown_field(record, "sn");
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(bin_add(*bin, record, bank_->access().bin_options()), 0);
  EXPECT_EQ(requests, 1);

  // The terminator no longer ends the bin: the walk of the record
  // boundaries after bill's removal runs off the image.
  bin->image[bin->size - 1] = '\x01';
  bank_->remove(nullptr, "cn=bill,ou=p,dc=example,dc=com");
  EXPECT_EQ(requests, 2);
  // Changes elsewhere find their bins sound.
  ASSERT_TRUE(add_unit("ou=q,dc=example,dc=com", "q").ok());
  ASSERT_TRUE(add_person("cn=quinn,ou=q,dc=example,dc=com", "quinn").ok());
  EXPECT_EQ(requests, 2);
}

}  // namespace
}  // namespace kestrune::store
