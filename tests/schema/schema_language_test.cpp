// The definition language: field words, structure members, DEFAULT,
// includes, maps, continuation lines, duplicate and conflicting
// definitions, and the messages each failure gives.
#include <gtest/gtest.h>

#include <memory>

#include "schema/schema.h"
#include "schema_test_util.h"

namespace kestrune::schema {
namespace {

using testing::contains;

// The fixture gives each test its own folder and log, but within a test the folder survives from
// load to load. A second Schema is therefore compared with the index the first one saved, and
// tests that need an empty start clear the folder or remove fields.idx.
class SchemaLanguageTest : public testing::SchemaFolder {};

// The list order is kept, so comparing the result checks the order of the members as well as which
// ones are there.
std::vector<std::string> names_of(const std::vector<SchemaField*>& list) {
  std::vector<std::string> out;
  for (const SchemaField* f : list) out.push_back(f->name);
  return out;
}

TEST_F(SchemaLanguageTest, FieldWordsSetTypeLengthFlagsAndMatch) {
  Schema schema;
  // The definitions are read in order, which lets f15 to f17 use "base" as a word: the name of an
  // earlier field copies that field's settings.
  auto result = load_text(schema,
                          "base = integer SINGLE-VALUE HIDDEN3\n"
                          "f1 = string(64)\n"
                          "f2 = bit_string\n"
                          "f3 = oid_string\n"
                          "f4 = dn\n"
                          "f5 = dnsHostName\n"
                          "f6 = binary\n"
                          "f7 = integer\n"
                          "f8 = bool\n"
                          "f9 = time\n"
                          "f10 = STRING(20),SINGLE-VALUE,\tMATCH-CASE ADMIN-MOD SYSTEM-MOD\n"
                          "f11 = string CODED_SSHA CODED_SHA CODED_CRYPT CODED_MD5\n"
                          "f12 = string HIDDEN300\n"
                          "f13 = string MATCH( *@*.com, !root* )\n"
                          "f14 = string MATCH()\n"
                          "f15 = base\n"
                          "f16 = base string(5)\n"
                          "f17 = string(5) base\n"
                          "f18 = integer string\n");
  ASSERT_EQ(result.code, 1) << take_log();
  struct Case {
    const char* name;
    uint8_t type;
    int32_t max_length;
    uint32_t flags;
    const char* match;  // nullptr: none
  };
  // The hidden level is stored inside the flags word, so the expected flags must include it.
  const uint32_t h3 = with_hidden_level(0, 3);
  // Words apply from left to right and a later type replaces an earlier one. In f16 string(5)
  // overrides the integer type taken from base but keeps its flags; in f17 base comes last, so the
  // type is integer again and the length falls back from 5 to 0. HIDDEN300 is capped at 255. MATCH
  // drops the blanks at both ends of its pattern but keeps inner ones, and an empty MATCH() sets
  // neither the flag nor a pattern.
  const std::vector<Case> cases = {
      {"f1", kTypeString, 64, 0, nullptr},
      {"f2", kTypeBitString, 0, 0, nullptr},
      {"f3", kTypeOidString, 0, 0, nullptr},
      {"f4", kTypeDn, 0, 0, nullptr},
      {"f5", kTypeDn, 0, 0, nullptr},  // any word beginning with "dn"
      {"f6", kTypeBinary, 0, 0, nullptr},
      {"f7", kTypeInteger, 0, 0, nullptr},
      {"f8", kTypeBool, 0, 0, nullptr},
      {"f9", kTypeTime, 0, 0, nullptr},
      {"f10", kTypeString, 20, kFlagSingleValue | kFlagMatchCase | kFlagAdminMod | kFlagSystemMod, nullptr},
      {"f11", kTypeString, 0, kFlagCodedAny, nullptr},
      {"f12", kTypeString, 0, with_hidden_level(0, 255), nullptr},
      {"f13", kTypeString, 0, kFlagMatch, "*@*.com, !root*"},
      {"f14", kTypeString, 0, 0, nullptr},
      {"f15", kTypeInteger, 0, kFlagSingleValue | h3, nullptr},
      {"f16", kTypeString, 5, kFlagSingleValue | h3, nullptr},
      {"f17", kTypeInteger, 0, kFlagSingleValue | h3, nullptr},
      {"f18", kTypeString, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SchemaField* f = schema.field_by_name(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->type, c.type) << c.name;
    EXPECT_EQ(f->max_length, c.max_length) << c.name;
    // The whole flags word is compared, so a bit set by mistake fails the case just as a missing
    // one does.
    EXPECT_EQ(f->flags, c.flags) << c.name;
    EXPECT_EQ(f->match.has_value(), c.match != nullptr) << c.name;
    if (c.match && f->match) {
      EXPECT_EQ(*f->match, c.match) << c.name;
    }
  }
}

TEST_F(SchemaLanguageTest, PrintoutListsFlagsInFixedOrder) {
  Schema schema;
  // The words for cn are given in a different order from the expected printout, with the type
  // last, so the result cannot simply echo the input.
  ASSERT_EQ(load_text(schema,
                      "mail = string(256) SINGLE-VALUE\n"
                      "[1.300.5]cn = MATCH(a*) HIDDEN4 CODED_MD5 SYSTEM-MOD ADMIN-MOD MATCH-CASE SINGLE-VALUE integer\n"
                      "odd = binary\n")
                .code,
            1);
  EXPECT_EQ(field_printout(*schema.field_by_name("mail")), "[2-200-0]mail = STRING[256],SINGLE-VALUE");
  // A length of 0 is printed without brackets, and ADMIN-MOD and SYSTEM-MOD appear as ADMIN and
  // SYSTEM. The printout is thus not text that can be pasted back as a definition.
  EXPECT_EQ(field_printout(*schema.field_by_name("cn")),
            "[5-1-300-5]cn = INTEGER,SINGLE-VALUE,MATCH-CASE,ADMIN,SYSTEM,CODED_MD5,HIDDEN4,MATCH(a*)");
  // This field was never added to a schema: its id is still the default, printed as 0, and type 42
  // has no name. The printout must cope with both.
  SchemaField unknown;
  unknown.name = "u";
  unknown.type = 42;
  EXPECT_EQ(field_printout(unknown), "[0]u = UNKNOWN");
  // Explicit ids leave the counter alone: "odd" takes the next one.
  EXPECT_EQ(schema.field_by_name("odd")->id.printed(), "2-200-1");
  // The counter has moved by two, for mail (2-200-0) and odd (2-200-1); cn brought its own id and
  // used none.
  EXPECT_EQ(schema.next_field_id().printed(), "2-200-2");
}

TEST_F(SchemaLanguageTest, BrokenDefinitionsReportFileAndLine) {
  struct Case {
    const char* text;
    int code;
    const char* message;
  };
  // Code 0 marks a definition that could not be set up, while -1 marks a name given two different
  // definitions within one load. Messages are compared as literal text, so their wording, spelling
  // included, must change here and in the loader together. An id may serve one name only, for
  // fields and structures alike. "DEFAULT =" leaves an empty default, so the unknown member
  // "fresh" has nothing to be built from. "#map CN cn" fails because names are compared without
  // regard to case, which makes the alias a name already in use.
  const std::vector<Case> cases = {
      {"cn = string\nno equals sign", 0, "SCHEMA: Failed to loate '=' in 'schema.dat' at line 2"},
      {"x =   \n", 0, "SCHEMA: No Label Define in 'schema.dat' at line 1"},
      {"x = nothing\n", 0, "SCHEMA: Failed to Setup Variable in 'schema.dat' at line 1 {Not Valid Variable {nothing}}"},
      {"[1.2x = string\n", 0, "{Invalid Variable name (missing ']')}"},
      {"[1.2]= string\n", 0, "{Invalid Variable name}"},
      {"[1.x]a = string\n", 0, "{Invalid Variable name (bad id '[1.x]')}"},
      {"x = string MATCH(abc\n", 0, "{Missing Bracket in 'MATCH(...)'}"},
      {"[1.2]a = string\n[1.2]b = string\n", 0, "at line 2 {OID's did not match {[1.2]b} {a}}"},
      {"[1.2]s = ALLOWS\n[1.2]t = ALLOWS\n", 0, "Struture in 'schema.dat' at line 2 {OID's did not match {[1.2]t} {s}}"},
      {"s = STRUCTURE nothere\n", 0,
       "SCHEMA: Failed to Setup Struture in 'schema.dat' at line 1 {Structure Not Defined (nothere)}"},
      {"s = REQUIRES a[string\n", 0, "{Missing ']' on 'a[string'}"},
      {"s = ALLOWSx\n", 0, "{STRUCTURE/SYSTEM/REQUIRES/ALLOWS not defined for varaible (ALLOWSx)}"},
      {"cn = string\ns = ALLOWS cn[integer]\n", 0, "{Variable 'cn' Defined Differently}"},
      {"DEFAULT =\ns = ALLOWS fresh\n", 0, "{Invalid Schema Variable (NULL)}"},
      {"#map alias nothere\n", 0, "SCHEMA: MAP Failed 'nothere' not defined {'alias'-->'nothere'}"},
      {"cn = string\n#map CN cn\n", 0, "SCHEMA: MAP Failed 'CN' already defined {'CN'-->'cn'}"},
      {"a = string\na = integer\n", -1, "SCHEMA: Variable 'a' Defined more than once Differently in 'schema.dat' at line 2"},
      {"a = string\ns = ALLOWS a\ns = ALLOWS\n", -1,
       "SCHEMA: Structure 's' Defined more than once Differently in 'schema.dat' at line 3"},
      {"cn = string\n#map commonName cn\ncommonName = string\n", 0, "{'commonName' is a map to 'cn'}"},
  };
  for (const auto& c : cases) {
    Schema schema;
    // Drops what was logged before, so that the search below sees the messages of this load alone.
    take_log();
    SchemaLoadResult result = load_text(schema, c.text);
    std::string log = take_log();
    EXPECT_EQ(result.code, c.code) << c.text;
    EXPECT_TRUE(contains(log, c.message)) << c.text << "\n--- log:\n" << log;
    // A load leaves its index in the folder. Without this cleanup the next case would be compared
    // with the fields of this one, and names such as cn, a and s, which many cases share, could
    // give other messages and codes.
    std::filesystem::remove_all(schema_dir());
    std::filesystem::create_directories(schema_dir());
  }
}

TEST_F(SchemaLanguageTest, StructureClassesInheritanceAndInlineMembers) {
  Schema schema;
  // The members d and e are defined where they are listed: the brackets hold the same words as a
  // field definition, and blanks just inside them do no harm.
  ASSERT_EQ(load_text(schema,
                      "a = string\nb = string\nc = string\n"
                      "base = SYSTEM a REQUIRES b ALLOWS c\n"
                      "child = STRUCTURE base REQUIRES d[integer SINGLE-VALUE] ALLOWS e[ binary ]\n"
                      "flat = ALLOWS base\n"
                      "none = STRUCTURE base\n"
                      "moved = REQUIRES a b ALLOWS a\n"
                      "dup = ALLOWS c c\n")
                .code,
            1)
      << take_log();
  SchemaStructure* child = schema.structure_by_name("CHILD");
  ASSERT_NE(child, nullptr);
  // STRUCTURE base copies base's lists class by class before the structure's own words are
  // applied, so inherited members come first: b from base, then d.
  EXPECT_EQ(names_of(child->system), std::vector<std::string>({"a"}));
  EXPECT_EQ(names_of(child->required), std::vector<std::string>({"b", "d"}));
  EXPECT_EQ(names_of(child->allowed), std::vector<std::string>({"c", "e"}));
  EXPECT_EQ(schema.field_by_name("d")->type, kTypeInteger);
  EXPECT_TRUE(schema.field_by_name("d")->single_value());
  EXPECT_EQ(schema.field_by_name("e")->type, kTypeBinary);
  // Outside the inherit class a structure's members all join the current class.
  SchemaStructure* flat = schema.structure_by_name("flat");
  EXPECT_TRUE(flat->system.empty());
  // The order follows base's classes: a was system, b required and c allowed.
  EXPECT_EQ(names_of(flat->allowed), std::vector<std::string>({"a", "b", "c"}));
  // STRUCTURE may stand alone; the structure then takes over base's members without adding its
  // own.
  EXPECT_EQ(names_of(schema.structure_by_name("none")->required), std::vector<std::string>({"b"}));
  // A member listed as required and later as allowed ends up allowed only.
  SchemaStructure* moved = schema.structure_by_name("moved");
  EXPECT_EQ(names_of(moved->required), std::vector<std::string>({"b"}));
  EXPECT_EQ(names_of(moved->allowed), std::vector<std::string>({"a"}));
  // The second c is dropped instead of being listed twice.
  EXPECT_EQ(names_of(schema.structure_by_name("dup")->allowed), std::vector<std::string>({"c"}));
  std::string log = take_log();
  // Both messages are notices, not failures: the load above still returned 1.
  EXPECT_TRUE(contains(log, "SCHEMA: 'a' already included in 'moved' as (Requires) moving to (Allowed)")) << log;
  EXPECT_TRUE(contains(log, "SCHEMA: 'c' already included in 'dup' (Allowed)")) << log;
}

TEST_F(SchemaLanguageTest, DefaultDefinitionShapesNewMembers) {
  Schema schema;
  // The keyword works without an equals sign and with a doubled one, and with a tab in place of a
  // blank. Each DEFAULT holds for members first created after it, so photo stays binary when the
  // default later becomes string.
  ASSERT_EQ(load_text(schema,
                      "DEFAULT binary\n"
                      "s1 = ALLOWS photo\n"
                      "DEFAULT = string\n"
                      "s2 = ALLOWS note\n"
                      "DEFAULT\t==  integer SINGLE-VALUE\n"
                      "s3 = ALLOWS count\n"
                      "DEFAULTS = string\n")
                .code,
            1);
  EXPECT_EQ(schema.field_by_name("photo")->type, kTypeBinary);
  EXPECT_EQ(schema.field_by_name("note")->type, kTypeString);
  EXPECT_EQ(schema.field_by_name("count")->type, kTypeInteger);
  EXPECT_TRUE(schema.field_by_name("count")->single_value());
  // "DEFAULTS" is a field name, not the keyword.
  EXPECT_NE(schema.field_by_name("DEFAULTS"), nullptr);
  // The text is kept without the equals signs and the blanks around them, and the last DEFAULT
  // read is the one that remains.
  EXPECT_EQ(schema.default_definition(), "integer SINGLE-VALUE");
}

TEST_F(SchemaLanguageTest, ContinuationLinesJoinAndKeepTheFirstLineNumber) {
  Schema schema;
  // An indented line continues the definition above it, so the indented "#" is an ordinary word
  // while the "#" in the first column starts a comment. The carriage return after b must go, or
  // the member's name would contain it.
  auto result = load_text(schema,
                          "a = string\n"
                          "\n"
                          "s = REQUIRES a\n"
                          "\tALLOWS b\r\n"
                          "  # not a comment inside a definition\n"
                          "# a comment does not end the definition\n"
                          "      c d\n"
                          "t = ALLOWS zz[unknownword]\n"
                          "   more\n");
  std::string log = take_log();
  // The bad definition of t lowers the code to 0 but does not undo s, which was set up before it.
  EXPECT_EQ(result.code, 0);
  // The word "a" occurs twice in the indented text but is listed once, and it has left the
  // required class, where the definition first put it.
  EXPECT_EQ(names_of(schema.structure_by_name("s")->allowed),
            std::vector<std::string>({"b", "#", "not", "a", "comment", "inside", "definition", "c", "d"}));
  EXPECT_TRUE(contains(log, "Struture in 'schema.dat' at line 8 {Not Valid Variable {unknownword}}")) << log;
}

TEST_F(SchemaLanguageTest, TabsAndBlanksSeparateWordsAlike) {
  Schema a, b;
  ASSERT_EQ(load_text(a, "x = string(9) SINGLE-VALUE\ns = REQUIRES x ALLOWS y\n").code, 1);
  // Schema b must build its fields from its own text, not find those of a in a saved index. Schema
  // a stays usable because it is held in memory.
  std::filesystem::remove_all(schema_dir());
  std::filesystem::create_directories(schema_dir());
  ASSERT_EQ(load_text(b, "x =\tstring(9)\tSINGLE-VALUE\ns =\tREQUIRES\tx\tALLOWS\ty\n").code, 1);
  // A printout begins with the id, so equality also means that both loads handed out the same
  // automatic id.
  EXPECT_EQ(field_printout(*a.field_by_name("x")), field_printout(*b.field_by_name("x")));
  EXPECT_EQ(names_of(a.structure_by_name("s")->allowed), names_of(b.structure_by_name("s")->allowed));
}

TEST_F(SchemaLanguageTest, IncludesJoinTheirResultAndSkipWhatCannotOpen) {
  write("sub/one.dat", "");
  std::filesystem::create_directories(schema_dir() + "/sub");
  // This file lies in sub but names two.dat, which is written to the schema folder itself: include
  // paths start from the schema folder, not from the folder of the including file.
  write("sub/one.dat", "one = integer\n#include two.dat\n");
  write("two.dat", "two = dn\n");
  write("loop.dat", "#include loop.dat\n");
  Schema schema;
  // The keyword is accepted in capitals, and the blanks, tab and carriage return after the file
  // name are cut off. Neither missing.dat nor ../escape.dat is created by this test, so both are
  // reported and passed over, and the code stays 1.
  auto result = load_text(schema,
                          "#INCLUDE   sub/one.dat  \t\r\n"
                          "#include missing.dat\n"
                          "#include ../escape.dat\n"
                          "after = string\n");
  std::string log = take_log();
  EXPECT_EQ(result.code, 1) << log;
  EXPECT_EQ(schema.field_by_name("one")->type, kTypeInteger);
  EXPECT_EQ(schema.field_by_name("two")->type, kTypeDn);
  EXPECT_NE(schema.field_by_name("after"), nullptr);
  EXPECT_TRUE(contains(log, "SCHEMA: Include File {" + schema_dir() + "/sub/one.dat}")) << log;
  EXPECT_TRUE(contains(log, "SCHEMA: Back to File {schema.dat}")) << log;
  EXPECT_TRUE(contains(log, "SCHEMA: Failed to Include file {" + schema_dir() + "/missing.dat}")) << log;
  EXPECT_TRUE(contains(log, "SCHEMA: Failed to Include file {" + schema_dir() + "/../escape.dat}")) << log;

  // A file that includes itself is refused instead of recursing forever.
  Schema looped;
  // Removes the fields saved by the first load, so that the second schema is judged by its own
  // text.
  std::filesystem::remove(schema_dir() + "/fields.idx");
  // Unlike a file that cannot be opened, a refused include lowers the code to 0. Reading still
  // goes on, which is why z exists.
  EXPECT_EQ(load_text(looped, "#include loop.dat\nz = string\n").code, 0);
  EXPECT_TRUE(contains(take_log(), "refused")) ;
  EXPECT_NE(looped.field_by_name("z"), nullptr);
}

TEST_F(SchemaLanguageTest, MapsStandForTheirTargets) {
  Schema schema;
  // The same alias is mapped to the same target twice, which is accepted and counts once: three
  // #map lines give the two maps checked below. An alias may stand for a field or a structure, and
  // works wherever the target's name would.
  ASSERT_EQ(load_text(schema,
                      "cn = string\n"
                      "person = REQUIRES cn\n"
                      "#map commonName cn\n"
                      "#map human person\n"
                      "#map commonName cn\n"
                      "group = STRUCTURE human ALLOWS commonName\n"
                      "copy = commonName SINGLE-VALUE\n")
                .code,
            1)
      << take_log();
  SchemaField* cn = schema.field_by_name("cn");
  EXPECT_EQ(schema.map_by_name("COMMONNAME")->field, cn);
  EXPECT_EQ(schema.map_by_name("human")->structure, schema.structure_by_name("person"));
  SchemaStructure* group = schema.structure_by_name("group");
  // cn came in through the aliased structure and moved to allowed, since
  // commonName is cn.
  EXPECT_TRUE(group->required.empty());
  EXPECT_EQ(names_of(group->allowed), std::vector<std::string>({"cn"}));
  EXPECT_EQ(schema.maps().size(), 2u);
  // The alias never becomes a field, not even when asked to create one.
  size_t before = schema.field_count();
  EXPECT_EQ(schema.field_by_name("commonName", true), cn);
  EXPECT_EQ(schema.field_count(), before);
  EXPECT_EQ(schema.resolve_field("commonName"), cn);

  // A missing definition file is reported; the load asks for verification.
  Schema second;
  take_log();
  ASSERT_EQ(second.load(schema_dir(), "other.dat").code, 0);  // missing file
  EXPECT_TRUE(contains(take_log(), "SCHEMA: Failed to load file {" + schema_dir() + "/other.dat}"));
}

// resolve_field remembers names per thread; what it remembers for one
// schema must never answer for another (a reopened store makes a new one).
TEST_F(SchemaLanguageTest, ResolvedNamesBelongToTheirOwnSchema) {
  // Held by pointer so that it can be destroyed before the second schema is made. The new one may
  // then land at the same address, where names remembered by address alone would return pointers
  // into the dead schema.
  auto first = std::make_unique<Schema>();
  ASSERT_EQ(load_text(*first, "a = string\nb = string\n#map x a\n").code, 1);
  EXPECT_EQ(first->resolve_field("A"), first->field_by_name("a"));
  EXPECT_EQ(first->resolve_field("x"), first->field_by_name("a"));
  EXPECT_EQ(first->resolve_field("nothing"), nullptr);
  first.reset();
  auto second = std::make_unique<Schema>();
  // The target of x moves from a to b, so an answer left over from the first schema would show up
  // as the wrong field.
  ASSERT_EQ(load_text(*second, "a = string\nb = string\n#map x b\n").code, 1);
  EXPECT_EQ(second->resolve_field("a"), second->field_by_name("a"));
  EXPECT_EQ(second->resolve_field("x"), second->field_by_name("b"));
  EXPECT_EQ(second->resolve_field("nothing"), nullptr);
  // A field made after a failed lookup is found from then on.
  SchemaField* made = second->field_by_name("nothing", true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(second->resolve_field("NOTHING"), made);
}

TEST_F(SchemaLanguageTest, MapRedefinitionIsReported) {
  Schema schema;
  // The later map wins and the code stays 1, whereas two differing definitions of one field in the
  // same load give -1.
  ASSERT_EQ(load_text(schema, "a = string\nb = string\n#map x a\n#map x b\n").code, 1);
  EXPECT_TRUE(contains(take_log(), "SCHEMA: MAP 'x' redefined {'x'-->'a'} to {'x'-->'b'}"));
  EXPECT_EQ(schema.map_by_name("x")->field, schema.field_by_name("b"));
}

TEST_F(SchemaLanguageTest, RepeatedDefinitionsAgainstTheIndex) {
  {
    // The blocks of this test share one folder and must run in this order: this one saves the
    // index that the next ones are compared with.
    Schema first;
    ASSERT_EQ(load_text(first, "a = string HIDDEN2\nb = string\ns = ALLOWS a\n").code, 1);
  }
  // Same definitions twice: counted, nothing changes.
  {
    Schema schema;
    auto r = load_text(schema, "a = string HIDDEN2\na = string HIDDEN2\nb = string\ns = ALLOWS a\n");
    EXPECT_EQ(r.code, 1);
    // The outcome compares the files with the index, so a repeat inside the file shows up in
    // definition_count but not here.
    EXPECT_STREQ(r.outcome(), "unchanged");
    EXPECT_EQ(schema.field_by_name("a")->definition_count, 2);
  }
  // Only the hidden level differs: the higher level wins, no change.
  {
    Schema schema;
    auto r = load_text(schema, "a = string HIDDEN9\nb = string HIDDEN1\ns = ALLOWS a\n");
    EXPECT_EQ(r.code, 1);
    // The index has a at level 2 and the file says 9, so 9 is taken; b had no level and gets 1.
    EXPECT_EQ(schema.field_by_name("a")->hidden(), 9);
    EXPECT_EQ(schema.field_by_name("b")->hidden(), 1);
    EXPECT_TRUE(contains(take_log(), "SCHEMA: 'a' already had 'HIDDENxx' defined, setting to highest security level"));
  }
  // A different definition becomes a pending change on the same id.
  {
    Schema schema;
    take_log();
    auto r = load_text(schema, "a = integer\nb = string\ns = ALLOWS a\n");
    std::string log = take_log();
    EXPECT_EQ(r.code, 0);
    EXPECT_STREQ(r.outcome(), "changed");
    // The two pending lists run in parallel: position 0 of the old list is the live field, and
    // position 0 of the new list is its replacement, which carries the same id.
    ASSERT_EQ(schema.pending_new().size(), 1u);
    EXPECT_EQ(schema.pending_old()[0], schema.field_by_name("a"));
    EXPECT_EQ(schema.pending_new()[0]->id, schema.field_by_name("a")->id);
    EXPECT_EQ(schema.field_by_name("a")->type, kTypeString);  // not applied yet
    EXPECT_TRUE(contains(log, "SCHEMA: Variable 'a' Defined Differently in 'schema.dat' at line 1")) << log;
    // Memory still shows HIDDEN2, the level from the index: the 9 taken in the block before did
    // not outlast that schema.
    EXPECT_TRUE(contains(log, "SCHEMA: Memory: [2-200-0]a = STRING,HIDDEN2")) << log;
    EXPECT_TRUE(contains(log, "SCHEMA:   File: [2-200-0]a = INTEGER")) << log;
    // The next block depends on this call, since it expects the index to hold a as an integer.
    schema.apply_pending_changes();
    EXPECT_EQ(schema.field_by_name("a")->type, kTypeInteger);
    EXPECT_TRUE(schema.pending_new().empty());
  }
  // Applied and saved: the next load agrees.
  {
    Schema schema;
    EXPECT_EQ(load_text(schema, "a = integer\nb = string\ns = ALLOWS a\n").code, 1);
  }
  // Twice the same, a third time differently: broken.
  {
    Schema schema;
    // Two definitions that agree do not outvote a third that differs; the result is -1 as for a
    // plain conflict.
    EXPECT_EQ(load_text(schema, "a = integer\na = integer\na = dn\nb = string\ns = ALLOWS a\n").code, -1);
  }
  // A structure whose members changed is redefined in place.
  {
    Schema schema;
    take_log();
    auto r = load_text(schema, "a = integer\nb = string\ns = ALLOWS a b\n");
    EXPECT_EQ(r.code, 0);
    // Structures have no pending step: the new member list is in force right after the load,
    // though the code is still 0 to report the change.
    EXPECT_EQ(schema.structures_redefined(), 1);
    EXPECT_EQ(names_of(schema.structure_by_name("s")->allowed), std::vector<std::string>({"a", "b"}));
    EXPECT_TRUE(contains(take_log(), "SCHEMA: Structure 's' Defined Differently in 'schema.dat' at line 3"));
  }
}

TEST_F(SchemaLanguageTest, FieldsCreatedOnDemandGetTheNextIdAndAreSaved) {
  Schema schema;
  ASSERT_EQ(load_text(schema, "a = string\n").code, 1);
  // The second argument asks for the field to be created if the name is unknown. With no DEFAULT
  // in the file it comes out as a string.
  SchemaField* made = schema.field_by_name("newAttr", true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->id.printed(), "2-200-1");
  EXPECT_EQ(made->type, kTypeString);
  EXPECT_EQ(schema.next_field_id().printed(), "2-200-2");
  // The name now exists, compared without regard to case, so the same field is returned and no
  // further id is used.
  EXPECT_EQ(schema.field_by_name("NEWATTR", true), made);
  // Names that could not be written back into the files are refused.
  EXPECT_EQ(schema.field_by_name("bad name", true), nullptr);
  EXPECT_EQ(schema.field_by_name("[1.2]x", true), nullptr);
  EXPECT_TRUE(contains(take_log(), "Failed to create 'SCHEMA_VAR' {"));
  Schema reloaded;
  // The definition file does not mention newAttr, so the field can only come from what was saved
  // when it was created. The first schema is still alive here, which shows that saving does not
  // wait for its destruction.
  ASSERT_EQ(reloaded.load(schema_dir(), "schema.dat").code, 1);
  ASSERT_NE(reloaded.field_by_name("newattr"), nullptr);
  EXPECT_EQ(reloaded.field_by_name("newattr")->id.printed(), "2-200-1");
}

}  // namespace
}  // namespace kestrune::schema
