// The schema we ship in dist/schema: it loads without a single error, its
// ids are the published OIDs, and the entries real directories export
// (people, groups, units, Unix accounts) meet its required and allowed
// fields as the RFCs define them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "foundation/strings.h"
#include "schema/schema.h"
#include "schema/subschema.h"
#include "schema_test_util.h"

namespace kestrune::schema {
namespace {

using testing::contains;

// Fixture that gives each test a private copy of the shipped schema, already loaded. The load
// writes index files next to schema.dat, so working on the copy keeps dist/schema as it is and
// lets a test load the same folder a second time. SetUp leaves the loaded schema, the load result
// and the log of that load in the three members.
class ShippedSchemaTest : public testing::SchemaFolder {
 protected:
  // The base SetUp has to run first, because it creates the temporary folder, the schema subfolder
  // copied into here and the log that take_log() reads.
  void SetUp() override {
    SchemaFolder::SetUp();
    // The target folder exists already, so the contents of dist/schema land directly in it,
    // subfolders included. KESTRUNE_SOURCE_DIR comes from the build and must point to the source
    // tree.
    std::filesystem::copy(std::string(KESTRUNE_SOURCE_DIR) + "/dist/schema", schema_dir(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    result_ = schema_.load(schema_dir(), "schema.dat");
    // Taken right after the load, so it holds what was logged up to then. A later take_log()
    // returns only newer text.
    log_ = take_log();
  }
  Schema schema_;
  SchemaLoadResult result_;
  // A string with the captured text, separate from the private log_ of the base class, which is
  // the log file object.
  std::string log_;
};

// Looks for a field by name, ignoring case. The name is compared literally, so "*" finds only a
// field that is itself called "*", as in the extensibleObject case below.
bool has(const std::vector<SchemaField*>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const SchemaField* f) { return foundation::equals_ignore_case(f->name, name); });
}

// Covers two loads of one folder: the first builds and saves the index files, the second finds
// them in place and must change nothing.
TEST_F(ShippedSchemaTest, LoadsCleanlyAndThenReportsUnchanged) {
  // The log is appended to the failure message, so a broken schema file shows its own error text
  // in the test output.
  EXPECT_EQ(result_.code, 1) << log_;
  EXPECT_TRUE(result_.index_saved);
  EXPECT_FALSE(contains(log_, "Error:")) << log_;
  for (const char* f : {"fields.idx", "struct.idx", "map.idx", "next.id"}) EXPECT_TRUE(exists(f)) << f;
  // Every item carries an explicit id, so the counters never moved.
  EXPECT_EQ(schema_.next_field_id().printed(), "2-200-0");
  EXPECT_EQ(schema_.next_struct_id().printed(), "2-200-0");

  // Read before the second load, so that the comparison below would notice a rewrite with
  // different content.
  const std::string fields = read("fields.idx");
  // A new Schema object starts with nothing in memory, so the second load can rely only on the
  // files the first one left in the folder.
  Schema again;
  auto r = again.load(schema_dir(), "schema.dat");
  EXPECT_EQ(r.code, 1);
  // outcome() is compared as text, not as a pointer, which is what EXPECT_STREQ is for.
  EXPECT_STREQ(r.outcome(), "unchanged");
  EXPECT_EQ(read("fields.idx"), fields);
  EXPECT_EQ(again.fields().size(), schema_.fields().size());
}

// Pins the identity of well-known attributes: a changed OID, type or single-value rule would alter
// how clients see existing data. The table is a sample, not the complete list of fields.
TEST_F(ShippedSchemaTest, FieldsCarryTheirOidsAndSyntax) {
  struct Case {
    const char* name;
    const char* oid;
    uint8_t type;
    // True where the field may hold one value only, as for c or uidNumber. False for fields such
    // as member, which may repeat.
    bool single;
  };
  const std::vector<Case> cases = {
      {"objectClass", "2.5.4.0", kTypeString, false},
      {"cn", "2.5.4.3", kTypeString, false},
      {"sn", "2.5.4.4", kTypeString, false},
      {"c", "2.5.4.6", kTypeString, true},
      {"member", "2.5.4.31", kTypeDn, false},
      {"uniqueMember", "2.5.4.50", kTypeDn, false},
      {"userPassword", "2.5.4.35", kTypeString, false},
      {"x500UniqueIdentifier", "2.5.4.45", kTypeBitString, false},
      {"dc", "0.9.2342.19200300.100.1.25", kTypeString, true},
      {"uid", "0.9.2342.19200300.100.1.1", kTypeString, false},
      {"mail", "0.9.2342.19200300.100.1.3", kTypeString, false},
      {"jpegPhoto", "0.9.2342.19200300.100.1.60", kTypeBinary, false},
      {"userCertificate", "2.5.4.36", kTypeBinary, false},
      {"displayName", "2.16.840.1.113730.3.1.241", kTypeString, true},
      {"uidNumber", "1.3.6.1.1.1.1.0", kTypeInteger, true},
      {"gidNumber", "1.3.6.1.1.1.1.1", kTypeInteger, true},
      {"homeDirectory", "1.3.6.1.1.1.1.3", kTypeString, true},
      {"memberUid", "1.3.6.1.1.1.1.12", kTypeString, false},
      {"createTimestamp", "2.5.18.1", kTypeTime, true},
      {"modifiersName", "2.5.18.4", kTypeDn, true},
      {"entryTtl", "1.3.6.1.4.1.1466.101.119.3", kTypeInteger, true},
      {"namingContexts", "1.3.6.1.4.1.1466.101.120.5", kTypeDn, false},
      {"supportedControl", "1.3.6.1.4.1.1466.101.120.13", kTypeOidString, false},
      {"supportedLDAPVersion", "1.3.6.1.4.1.1466.101.120.15", kTypeInteger, false},
  };
  for (const auto& c : cases) {
    // Looked up by the primary name. The test stops on null because the checks below dereference
    // the pointer.
    SchemaField* f = schema_.field_by_name(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    ItemId expected;
    // The dotted text is turned into an ItemId and the ids are compared, so the check does not
    // depend on how an id is printed.
    ASSERT_TRUE(item_id_from_dotted(c.oid, expected));
    EXPECT_EQ(f->id, expected) << c.name;
    EXPECT_EQ(f->type, c.type) << c.name;
    EXPECT_EQ(f->single_value(), c.single) << c.name;
  }
  // Needs no null check of its own, since userPassword is in the table above and the loop has
  // already asserted that it exists.
  SchemaField* password = schema_.field_by_name("userPassword");
  EXPECT_TRUE(password->flags & kFlagCodedSsha);
  EXPECT_GT(password->hidden(), 0);
  // For these names only presence is checked. Their ids are still covered by the loop over all
  // fields below.
  for (const char* name : {"entryIP", "currentTime", "defaultNamingContext", "rootDomainNamingContext",
                           "supportedLDAPPolicies", "subschemaSubentry", "modifyTimestamp", "creatorsName"})
    EXPECT_NE(schema_.field_by_name(name), nullptr) << name;
  // An item shipped without an explicit id would get an automatic one here. These two loops name
  // the offending item, where the counter check in the load test shows only that something moved.
  for (const auto& f : schema_.fields()) EXPECT_FALSE(f->id.is_schema_automatic()) << f->name;
  for (const auto& s : schema_.structures()) EXPECT_FALSE(s->id.is_schema_automatic()) << s->name;
}

// Each case lists fields that must be present, not the full set, so extra fields in a structure
// pass. The lists are read from the structure itself, so inetOrgPerson must hold sn and cn in its
// own required list and not merely through a superior.
TEST_F(ShippedSchemaTest, StructuresRequireAndAllowAsTheRfcsSay) {
  struct Case {
    const char* structure;
    std::vector<const char*> required;
    std::vector<const char*> allowed;
  };
  const std::vector<Case> cases = {
      {"top", {"objectClass"}, {}},
      {"person", {"objectClass", "sn", "cn"}, {"userPassword", "telephoneNumber", "seeAlso", "description"}},
      {"organizationalPerson", {"sn", "cn"}, {"title", "ou", "st", "l", "postalCode", "userPassword"}},
      {"inetOrgPerson", {"sn", "cn"}, {"mail", "uid", "jpegPhoto", "displayName", "manager", "title", "givenName"}},
      {"residentialPerson", {"sn", "cn", "l"}, {"businessCategory"}},
      {"organization", {"o"}, {"telephoneNumber", "l", "description"}},
      {"organizationalUnit", {"ou"}, {"description", "telephoneNumber", "l"}},
      {"organizationalRole", {"cn"}, {"roleOccupant", "description"}},
      {"groupOfNames", {"member", "cn"}, {"owner", "description", "o", "ou"}},
      {"groupOfUniqueNames", {"uniqueMember", "cn"}, {"owner", "description"}},
      {"country", {"c"}, {"searchGuide", "description"}},
      {"friendlyCountry", {"c", "co"}, {"description"}},
      {"locality", {}, {"street", "st", "l", "description"}},
      {"dcObject", {"dc"}, {}},
      {"uidObject", {"uid"}, {}},
      {"domain", {"dc"}, {"associatedName", "o", "description"}},
      {"account", {"uid"}, {"host", "description"}},
      {"document", {"documentIdentifier"}, {"documentTitle", "documentAuthor"}},
      {"room", {"cn"}, {"roomNumber"}},
      {"simpleSecurityObject", {"userPassword"}, {}},
      {"device", {"cn"}, {"serialNumber", "owner"}},
      {"applicationProcess", {"cn"}, {"seeAlso"}},
      {"alias", {"aliasedObjectName"}, {}},
      {"extensibleObject", {}, {"*"}},
      {"posixAccount", {"cn", "uid", "uidNumber", "gidNumber", "homeDirectory"}, {"loginShell", "gecos", "userPassword"}},
      {"shadowAccount", {"uid"}, {"shadowLastChange", "shadowMax", "shadowExpire"}},
      {"posixGroup", {"cn", "gidNumber"}, {"memberUid", "userPassword", "description"}},
      {"ipHost", {"cn", "ipHostNumber"}, {"l", "manager"}},
      {"ipNetwork", {"cn", "ipNetworkNumber"}, {"ipNetmaskNumber"}},
      {"ipService", {"cn", "ipServicePort", "ipServiceProtocol"}, {"description"}},
      {"nisNetgroup", {"cn"}, {"nisNetgroupTriple", "memberNisNetgroup"}},
      {"RootDSE", {"objectClass"}, {"namingContexts", "subschemaSubentry", "supportedControl", "supportedLDAPVersion",
                                    "supportedLDAPPolicies", "currentTime", "defaultNamingContext",
                                    "rootDomainNamingContext"}},
  };
  for (const auto& c : cases) {
    // A missing structure ends the test here, before its lists are read.
    SchemaStructure* s = schema_.structure_by_name(c.structure);
    ASSERT_NE(s, nullptr) << c.structure;
    for (const char* r : c.required) EXPECT_TRUE(has(s->required, r)) << c.structure << " requires " << r;
    for (const char* a : c.allowed) EXPECT_TRUE(has(s->allowed, a)) << c.structure << " allows " << a;
    // Every structure carries the fields the server maintains.
    for (const char* op : {"createTimestamp", "modifyTimestamp", "creatorsName", "modifiersName", "entryIP", "entryTtl"})
      EXPECT_TRUE(has(s->system, op)) << c.structure << " system " << op;
  }
  // Optional in the RFC means not required here.
  EXPECT_FALSE(has(schema_.structure_by_name("inetOrgPerson")->required, "mail"));
  // Safe to dereference without a check, because the loop above has asserted that both structures
  // exist.
  EXPECT_FALSE(has(schema_.structure_by_name("posixAccount")->required, "loginShell"));
}

// An alias must lead to the very field object that the primary name finds, so that both spellings
// share one id, type and set of flags.
TEST_F(ShippedSchemaTest, AliasNamesReachTheirTargets) {
  const std::vector<std::pair<const char*, const char*>> maps = {
      {"commonName", "cn"},          {"surname", "sn"},
      {"userid", "uid"},             {"rfc822Mailbox", "mail"},
      {"organizationName", "o"},     {"organizationalUnitName", "ou"},
      {"domainComponent", "dc"},     {"countryName", "c"},
      {"localityName", "l"},         {"stateOrProvinceName", "st"},
      {"gn", "givenName"},           {"friendlyCountryName", "co"},
      {"mobileTelephoneNumber", "mobile"}, {"userCertificate;binary", "userCertificate"},
  };
  for (const auto& [alias, target] : maps) {
    SchemaMap* m = schema_.map_by_name(alias);
    ASSERT_NE(m, nullptr) << alias;
    // Without this check an alias with no field and a target that does not exist would compare
    // equal as two null pointers.
    ASSERT_NE(m->field, nullptr) << alias;
    // Compares pointers, so a second field with the same properties would not pass.
    // "userCertificate;binary" is looked up as a complete name, option included.
    EXPECT_EQ(m->field, schema_.field_by_name(target)) << alias;
  }
  // The index is written with CRLF line ends, and read() opens it in binary mode, so the "\r" is
  // visible on every platform.
  EXPECT_TRUE(contains(read("map.idx"), "map commonName cn\r\n"));
}

// A small LDIF as directories and tools export it.
const char* kRealisticLdif = R"(dn: dc=example,dc=com
objectClass: top
objectClass: dcObject
objectClass: organization
o: Example Inc.
dc: example

dn: ou=People,dc=example,dc=com
objectClass: top
objectClass: organizationalUnit
ou: People
description: Staff

dn: uid=jdoe,ou=People,dc=example,dc=com
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
objectClass: posixAccount
objectClass: shadowAccount
cn: John Doe
sn: Doe
givenName: John
uid: jdoe
mail: jdoe@example.com
telephoneNumber: +1 555 0100
title: Engineer
employeeNumber: 42
uidNumber: 10001
gidNumber: 10001
homeDirectory: /home/jdoe
loginShell: /bin/bash
gecos: John Doe
userPassword: {SSHA}abcdefghijklmnopqrstuvwxyz0123
shadowLastChange: 19000
shadowMax: 99999
jpegPhoto:: /9j/4AAQ
userCertificate;binary:: MIIB

dn: cn=developers,ou=Groups,dc=example,dc=com
objectClass: top
objectClass: posixGroup
cn: developers
gidNumber: 10001
memberUid: jdoe

dn: cn=admins,ou=Groups,dc=example,dc=com
objectClass: groupOfNames
cn: admins
member: uid=jdoe,ou=People,dc=example,dc=com
owner: uid=jdoe,ou=People,dc=example,dc=com

dn: cn=staff,ou=Groups,dc=example,dc=com
objectClass: groupOfUniqueNames
commonName: staff
uniqueMember: uid=jdoe,ou=People,dc=example,dc=com

dn: cn=printer1,dc=example,dc=com
objectClass: device
objectClass: ipHost
objectClass: ieee802Device
cn: printer1
ipHostNumber: 192.0.2.10
macAddress: 00:11:22:33:44:55
serialNumber: SN-1
)";

// Checks the sample LDIF in both directions: every field a class requires is present in the entry,
// and every attribute present is permitted by at least one of the entry's classes.
TEST_F(ShippedSchemaTest, RealisticEntriesAreKnownRequiredAndAllowed) {
  // entries: DN -> attribute name -> count
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> entries;
  // Each entry becomes its DN and a list of name and value pairs in file order. Repeated names
  // stay separate, which matters for objectClass.
  std::string text = kRealisticLdif;
  size_t pos = 0;
  // A minimal reader for the text above: one attribute per line, no folded lines and no comments.
  // Sample data that uses either needs more parsing here.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Lets a last line without a newline be read too; pos then passes the end of the text and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Blank lines are skipped, not used as separators; a new entry begins at its "dn" line.
    if (line.empty()) continue;
    // Splits at the first colon, so later ones stay in the value, as in a MAC address. "cn: John
    // Doe" gives "cn" and " John Doe", while "jpegPhoto:: /9j/4AAQ" gives "jpegPhoto" and ":
    // /9j/4AAQ".
    size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (name == "dn") {
      entries.push_back({value, {}});
    } else {
      // Needs an entry to exist already, so the text must begin with a "dn" line.
      entries.back().second.push_back({name, value});
    }
  }
  // Guards the loop below: if the reader found no entries, every later check would pass without
  // testing anything.
  ASSERT_EQ(entries.size(), 7u);
  for (const auto& [dn, attributes] : entries) {
    std::vector<std::string> classes;
    // Values keep the space that follows the colon, so substr(1) turns " top" into "top" before
    // the lookup.
    for (const auto& [n, v] : attributes)
      if (foundation::equals_ignore_case(n, "objectClass")) classes.push_back(std::string(v.substr(1)));
    auto structures = schema_.structures_of_names(classes);
    ASSERT_EQ(structures.size(), classes.size()) << dn << ": an object class is unknown";
    // Resolves aliases as well as primary names. The staff entry relies on this, since it writes
    // "commonName" and must still satisfy the required cn.
    auto field_of = [&](const std::string& n) { return schema_.resolve_field(n); };
    for (const SchemaStructure* s : structures) {
      for (const SchemaField* required : s->required) {
        // Fields are compared by pointer, which works because the required list and resolve_field
        // both refer to the fields owned by schema_.
        bool present = std::any_of(attributes.begin(), attributes.end(),
                                   [&](const auto& a) { return field_of(a.first) == required; });
        EXPECT_TRUE(present) << dn << ": " << s->name << " requires " << required->name;
      }
    }
    for (const auto& [n, v] : attributes) {
      SchemaField* f = field_of(n);
      ASSERT_NE(f, nullptr) << dn << ": unknown attribute " << n;
      // Uses the resolved field's name, not the spelling in the LDIF, so an alias is found under
      // its primary name. The admins entry lists no "top", so groupOfNames alone must permit
      // objectClass.
      bool allowed = std::any_of(structures.begin(), structures.end(), [&](const SchemaStructure* s) {
        return has(s->system, f->name) || has(s->required, f->name) || has(s->allowed, f->name);
      });
      EXPECT_TRUE(allowed) << dn << ": " << n << " is allowed by none of its classes";
      // Values in base64 belong in binary fields.
      if (v.rfind(": ", 0) == 0) {
        // Only "::" lines get here, because their value starts with the second colon. A plain
        // "name: value" line starts with a space.
        EXPECT_EQ(f->type, kTypeBinary) << dn << ": " << n;
      }
    }
  }
}

// What the subschema entry publishes for the shipped schema: every class and
// type once, with its OID, aliases, superiors and rules, in RFC 4512 syntax.
TEST_F(ShippedSchemaTest, SubschemaDescribesTheLoadedSchema) {
  const SubschemaValues values = subschema_values(schema_);
  auto line_of = [](const std::vector<std::string>& lines, std::string_view oid) -> std::string {
    for (const std::string& line : lines)
      if (line.rfind("( " + std::string(oid) + " ", 0) == 0) return line;
    // A plain text instead of a failure, so a missing OID makes the calling check fail and, in the
    // exact comparisons, shows "(none)" as the actual value.
    return "(none)";
  };
  // Compared as a whole line, so the order of the parts and the spacing are fixed too. The lookups
  // that use find() check only a fragment.
  EXPECT_EQ(line_of(values.attribute_types, "2.5.4.31"),
            "( 2.5.4.31 NAME 'member' EQUALITY 2.5.13.1 SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )");
  EXPECT_EQ(line_of(values.attribute_types, "2.5.18.1"),
            "( 2.5.18.1 NAME 'createTimestamp' EQUALITY 2.5.13.27 ORDERING 2.5.13.28 SYNTAX "
            "1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )");
  EXPECT_NE(line_of(values.attribute_types, "2.5.4.3").find("NAME ( 'cn' 'commonName' )"), std::string::npos);
  EXPECT_NE(line_of(values.attribute_types, "2.5.4.20").find("EQUALITY 2.5.13.20"), std::string::npos);
  const std::string person = line_of(values.object_classes, "2.16.840.1.113730.3.2.2");
  EXPECT_NE(person.find("NAME 'inetOrgPerson' SUP organizationalPerson STRUCTURAL"), std::string::npos) << person;
  // The MAY list of top starts with createTimestamp, so the fields kept in a structure's system
  // list are published as optional attributes.
  EXPECT_NE(line_of(values.object_classes, "2.5.6.0").find("'top' ABSTRACT MUST objectClass MAY ( createTimestamp"),
            std::string::npos)
      << line_of(values.object_classes, "2.5.6.0");
  EXPECT_EQ(values.object_classes.size(), schema_.structures().size());
  // The reverse view of the member line above: the rule member uses for equality must list member
  // among its attributes.
  EXPECT_NE(line_of(values.matching_rule_use, "2.5.13.1").find("member"), std::string::npos);
  // No type is published twice, and the member "*" is not published at all.
  std::vector<std::string> oids;
  for (const std::string& line : values.attribute_types) oids.push_back(line.substr(2, line.find(' ', 2) - 2));
  // Sorting puts equal OIDs side by side, which adjacent_find needs in order to see a duplicate.
  std::sort(oids.begin(), oids.end());
  EXPECT_EQ(std::adjacent_find(oids.begin(), oids.end()), oids.end());
  for (const std::string& line : values.attribute_types) EXPECT_EQ(line.find("'*'"), std::string::npos) << line;
}

// Needs no schema folder, as it only converts id bytes to dotted OIDs. The second argument chooses
// the branch for automatic ids: false gives arc 3 below the common prefix, true gives arc 4.
TEST(SubschemaOids, ExplicitAndAutomaticIds) {
  // An explicit id keeps its own arcs. The bytes 0x01 0x2c form 1 * 256 + 44 = 300, and the 0x82
  // before them adds no arc. The length is passed explicitly because an id may contain a zero
  // byte, as the next one does.
  EXPECT_EQ(item_id_oid(ItemId::from_bytes(std::string("\x01\x82\x01\x2c\x05", 5)), false), "1.300.5");
  EXPECT_EQ(item_id_oid(ItemId::from_bytes(std::string("\xc8\x01\x00", 3)), false), "1.3.6.1.4.1.32473.3.1.0");
  EXPECT_EQ(item_id_oid(ItemId::from_bytes(std::string("\xc8\x07", 2)), true), "1.3.6.1.4.1.32473.4.7");
}

}  // namespace
}  // namespace kestrune::schema
