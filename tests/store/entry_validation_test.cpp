// Entry validation: every result code with its message, the order it gives
// the attributes, password coding, the per-value checks, and the operational
// attributes written on the way.
#include "store/entry_validation.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/password_schemes.h"
#include "foundation/strings.h"
#include "schema/entry_validation.h"
#include "tests/schema/schema_test_util.h"

namespace kestrune::store {
namespace {

using schema::testing::SchemaFolder;

// The validation tests run against this schema. cn holds at most 16 and photo 4, mail takes one
// value that must fit `*@*.com` but not `root@*`, and `anything` allows every name through `*`.
// The two `#map` lines let commonName and rfc822Mailbox stand for cn and mail. Changing a limit or
// a member list here shifts the expected codes and messages in many tests below.
const char* kSchemaText =
    "objectClass = oid_string\n"
    "aliasedObjectName = dn SINGLE-VALUE\n"
    "cn = string(16)\n"
    "sn = string\n"
    "mail = string SINGLE-VALUE MATCH(*@*.com, !root@*)\n"
    "userPassword = string CODED_SSHA HIDDEN10\n"
    "digest = string CODED_MD5\n"
    "age = integer\n"
    "flag = bool\n"
    "bits = bit_string\n"
    "oid = oid_string\n"
    "manager = dn\n"
    "photo = binary(4)\n"
    "createTimestamp = time SINGLE-VALUE SYSTEM-MOD\n"
    "modifyTimestamp = time SINGLE-VALUE SYSTEM-MOD\n"
    "creatorsName = dn SINGLE-VALUE SYSTEM-MOD\n"
    "modifiersName = dn SINGLE-VALUE SYSTEM-MOD\n"
    "entryIP = string(64) SINGLE-VALUE SYSTEM-MOD\n"
    "entryTtl = integer SINGLE-VALUE SYSTEM-MOD\n"
    "top = SYSTEM createTimestamp modifyTimestamp creatorsName modifiersName entryIP entryTtl\n"
    "person = STRUCTURE top REQUIRES cn sn\n"
    "  ALLOWS mail userPassword digest age flag bits oid manager photo\n"
    "alias = STRUCTURE top REQUIRES aliasedObjectName\n"
    "anything = STRUCTURE top ALLOWS *\n"
    "#map commonName cn\n"
    "#map rfc822Mailbox mail\n";

// 2026-01-01 12:30:00 UTC
constexpr std::int64_t kNow = 1767270600;

// Loads the schema and a fixed operation context before each test. A test builds an entry with
// make_entry, may alter context_, then calls run, which validates the entry in place. Running the
// same entry again therefore behaves like a later modify of a stored entry, and several tests rely
// on that.
class EntryValidationTest : public SchemaFolder {
 protected:
  void SetUp() override {
    SchemaFolder::SetUp();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with a
    // schema that did not load.
    ASSERT_NE(load_text(schema_, kSchemaText).code, -1);
    context_.user = std::string("admin");
    context_.client_address = "127.0.0.1";
    // The clock comes from the context and not from the system, which is what makes exact
    // timestamps such as 202601011230Z testable.
    context_.now = kNow;
  }

  // Adds the values in the order given, since the arranging test depends on attribute order. A
  // name listed with an empty value list adds nothing.
  static Entry make_entry(const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes) {
    Entry entry;
    // The DN ends in `,dc=example,dc=com`, so these entries lie in the subtree for which
    // FakeDynamic gives a time to live. A test that needs an entry outside it must overwrite dn.
    entry.dn = "cn=Babs,dc=example,dc=com";
    for (const auto& [name, values] : attributes)
      for (const std::string& value : values) db_entry_add_text(entry, kTagAdd, name, value);
    return entry;
  }

  static std::vector<std::string> names(const Entry& entry) {
    std::vector<std::string> out;
    for (const EntryAttribute& a : entry.attributes) out.push_back(a.name);
    return out;
  }

  static std::string value_of(Entry& entry, std::string_view name) {
    EntryAttribute* a = entry_find_attribute(entry, name);
    if (a == nullptr || a->values.size() != 1) return "<none>";
    return std::string(a->values[0].text());
  }

  // Validation changes the entry: it reorders attributes, codes passwords and writes operational
  // attributes. The message is kept in message_ so that assertions can stream it; gtest evaluates
  // the streamed part only after the call has failed its comparison.
  int run(Entry& entry) {
    foundation::Result result = validate(schema_, entry, context_, &previous_expiry_);
    message_ = result.message;
    return result.code;
  }

  schema::Schema schema_;
  OperationContext context_;
  std::string message_;
  // Starts at -1, a value no test expects back, so that the 0 reported for "no earlier expiry" can
  // be told from a variable that was never written.
  std::int64_t previous_expiry_ = -1;
};

// Each case breaks one rule. Class and member problems give 65, an unknown class 21, an attribute
// name the schema does not know 17, too long or too many values 19, and a value of the wrong form
// 21. Note the split between manager2, which is unknown (17), and sn on an alias, which is known
// but not allowed (65).
TEST_F(EntryValidationTest, ResultCodesAndMessages) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
    int code;
    std::string message;
  };
  // Twenty characters against the limit of 16 that the schema sets for cn.
  const std::string long_cn(20, 'x');
  // Messages are compared byte for byte, spelling included. Bytes that cannot be shown appear as a
  // backslash and two upper case hex digits, so 0x01 becomes `\01` and 0xff becomes `\FF`. The
  // value with an embedded zero is built with an explicit length of 3; without it the string would
  // end at "b" and pass.
  const std::vector<Case> cases = {
      {{{"cn", {"a"}}, {"sn", {"b"}}}, 65, "ObjectClass field missing"},
      {{{"objectClass", {"top", "person", "martian", "venusian"}}, {"cn", {"a"}}, {"sn", {"b"}}},
       21,
       "2 Unknown ObjectClasses (martian)"},
      {{{"objectClass", {"top", "person"}}, {"cn", {"a"}}}, 65, "Missing Required Field: sn"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"manager2", {"x"}}},
       17,
       "Unknown attribute: manager2"},
      {{{"objectClass", {"alias"}}, {"aliasedObjectName", {"cn=a"}}, {"sn", {"b"}}}, 65, "Field not allowed: sn"},
      {{{"objectClass", {"person"}}, {"cn", {long_cn}}, {"sn", {"b"}}}, 19, "cn=" + long_cn + " - is too large"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"mail", {"a@b.com", "c@d.com"}}},
       19,
       "mail - Is only allow 1 value"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"mail", {"root@b.com"}}},
       21,
       "mail=root@b.com - Not match '*@*.com, !root@*'"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b\x01"}}}, 21, "sn=b\\01 - Invalid characters - String"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {std::string("b\0c", 3)}}}, 21,
       "sn=b\\00c - Invalid characters - String"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b\xff"}}}, 21, "sn=b\\FF - Invalid UTF-8 - String"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"Z\xc3\xab" "e"}}}, 0, ""},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"bits", {"0101'B"}}},
       21,
       "bits=0101'B - Expected first charcter to be '"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"bits", {"'0121'B"}}},
       21,
       "bits='0121'B - Invalid characters - Bit String"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"oid", {"1.2.x"}}},
       21,
       "oid=1.2.x - Invalid characters - IOD String"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"manager", {"cn=\xc3\xa9"}}},
       21,
       "manager=cn=\\C3\\A9 - Invalid characters - DN"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"manager", {"cn=a,dc"}}},
       21,
       "manager=cn=a,dc - Invalid DN layout - DN"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"age", {"12a"}}},
       21,
       "age=12a - Invalid characters - INTERGER"},
      {{{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"flag", {"TRUE"}}},
       21,
       "flag=TRUE - Invalid characters - INTERGER"},
  };
  for (const Case& c : cases) {
    // A fresh entry for each case, because validation modifies the one it is given.
    Entry entry = make_entry(c.attributes);
    message_.clear();
    EXPECT_EQ(run(entry), c.code) << c.message;
    EXPECT_EQ(message_, c.message);
  }
}

TEST_F(EntryValidationTest, ValidEntriesPass) {
  // Covers the accepted edges: class and attribute names in another case, line breaks and UTF-8 in
  // a string, a negative integer, a hyphen in an oid and an escaped comma in a DN. In the last
  // case cn has 40 characters, over its own limit of 16, yet passes because it is allowed through
  // `*` and is checked as that field.
  const std::vector<std::vector<std::pair<std::string, std::vector<std::string>>>> cases = {
      {{"objectClass", {"top", "PERSON"}}, {"CN", {"a"}}, {"sn", {"b", "c"}}, {"mail", {"x@y.com"}}},
      {{"objectClass", {"person"}}, {"commonName", {"a"}}, {"sn", {"b"}}},  // required through a map
      {{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}, {"rfc822Mailbox", {"q@r.com"}}},
      {{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b\r\nc \xc3\xa9"}}, {"age", {"-30"}}, {"flag", {"1"}},
       {"bits", {"'0101'B"}}, {"oid", {"2.5.4-3"}}, {"manager", {"cn=a\\,b,dc=x"}}},
      {{"objectClass", {"anything"}}, {"whatever", {"v"}}, {"cn", {std::string(40, 'y')}}},
  };
  for (const auto& attributes : cases) {
    Entry entry = make_entry(attributes);
    EXPECT_EQ(run(entry), 0) << message_;
  }
}

TEST_F(EntryValidationTest, WildcardMemberChecksAsItsOwnField) {
  // "*" is a string field, so a binary-looking control byte fails as a string
  // even for a name the schema defines otherwise.
  Entry entry = make_entry({{"objectClass", {"anything"}}, {"age", {"ab\x02"}}});
  EXPECT_EQ(run(entry), 21);
  EXPECT_EQ(message_, "*=ab\\02 - Invalid characters - String");
}

TEST_F(EntryValidationTest, BinaryLengthIsExact) {
  Entry entry = make_entry({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}});
  // The explicit length is needed because the data begins with a zero byte. Four bytes fit
  // binary(4) exactly: no terminating zero is counted here, unlike for strings.
  db_entry_add_list(entry, kTagAdd, "photo", "\x00\x01\x02\x03", 4);
  EXPECT_EQ(run(entry), 0) << message_;
  // This joins the first photo as a second value. photo is not single-valued, so the 19 comes from
  // the fifth byte and not from the number of values.
  db_entry_add_list(entry, kTagAdd, "photo", "\x00\x01\x02\x03\x04", 5);
  EXPECT_EQ(run(entry), 19);
}

TEST_F(EntryValidationTest, ArrangesObjectClassFirstAndAliasAfterIt) {
  Entry entry = make_entry({{"cn", {"a"}},
                            {"aliasedObjectName", {"cn=b,dc=x"}},
                            {"sn", {"b"}},
                            {"objectClass", {"alias", "person"}}});
  ASSERT_EQ(run(entry), 0) << message_;
  // The alias is met before any class value was collected, so it goes to
  // the front and the object class attribute then goes before it.
  const std::vector<std::string> expected_head = {"objectClass", "aliasedObjectName", "cn", "sn"};
  std::vector<std::string> got = names(entry);
  // Must stay fatal, since the next line forms an iterator four places in. Only the head is
  // compared because validation also adds operational attributes to the entry.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4), expected_head);
  EXPECT_EQ(entry.attributes[0].state, kStateObjectClass);
  // The alias class requires the alias attribute, so it ends as required.
  EXPECT_EQ(entry.attributes[1].state, kStateRequired);
  EXPECT_EQ(entry.attributes[2].state, kStateRequired);
  // An alias after the classes moves to the position of the class count.
  Entry later = make_entry({{"objectClass", {"alias", "person"}}, {"cn", {"a"}}, {"sn", {"b"}},
                            {"aliasedObjectName", {"cn=b,dc=x"}}});
  ASSERT_EQ(run(later), 0) << message_;
  // There are two class values, so the alias attribute moves from index 3 to index 2, between cn
  // and sn.
  EXPECT_EQ(names(later)[2], "aliasedObjectName");
}

// userPassword arrives as plain text and must be coded; digest arrives with its scheme prefix and
// must be left alone.
TEST_F(EntryValidationTest, PasswordValuesAreCodedOnce) {
  Entry entry = make_entry({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}},
                            {"userPassword", {"secret"}}, {"digest", {"{MD5}5ebe2294ecd0e0f08eab7690d2a6ee69"}}});
  ASSERT_EQ(run(entry), 0) << message_;
  const std::string coded = value_of(entry, "userPassword");
  EXPECT_EQ(coded.rfind("{ssha}", 0), 0u) << coded;
  // SSHA is salted, so the coded text differs from run to run and cannot be compared with a
  // constant. Checking the plain password against it is the stable test.
  EXPECT_EQ(foundation::password_check("secret", coded), 1);
  // The stored length includes the terminating zero, hence the one extra; text() leaves it out.
  EXPECT_EQ(entry_find_attribute(entry, "userPassword")->values[0].length(),
            static_cast<std::int32_t>(coded.size() + 1));
  EXPECT_EQ(value_of(entry, "digest"), "{MD5}5ebe2294ecd0e0f08eab7690d2a6ee69");
  // A second validation (a modify) keeps the coded value as it is.
  ASSERT_EQ(run(entry), 0) << message_;
  // Coding the value again would hash the coded text, and "secret" would no longer match it.
  EXPECT_EQ(value_of(entry, "userPassword"), coded);
}

TEST_F(EntryValidationTest, RejectedPasswordIsMaskedInTheMessage) {
  // Changes the loaded field itself. Each test has its own fixture and schema, so the lower limit
  // does not reach other tests.
  schema::SchemaField* pw = schema_.field_by_name("userPassword");
  pw->max_length = 5;
  Entry entry = make_entry({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}},
                            {"userPassword", {"topsecret"}}});
  EXPECT_EQ(run(entry), 19);
  // Eight asterisks stand for a password of nine characters, so the mask does not give away the
  // length either.
  EXPECT_EQ(message_, "userPassword=******** - is too large");
}

TEST_F(EntryValidationTest, OperationalAttributesOnAddAndModify) {
  Entry entry = make_entry({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}});
  ASSERT_EQ(run(entry), 0) << message_;
  EXPECT_EQ(value_of(entry, "createTimestamp"), "202601011230Z");
  EXPECT_EQ(value_of(entry, "modifyTimestamp"), "202601011230Z");
  // The user "admin" is not a DN, so it is stored as `dc=admin`.
  EXPECT_EQ(value_of(entry, "creatorsName"), "dc=admin");
  EXPECT_EQ(value_of(entry, "modifiersName"), "dc=admin");
  EXPECT_EQ(value_of(entry, "entryIP"), "127.0.0.1");
  // The generated attribute carries the replace tag, while those built by make_entry are added
  // with the add tag.
  EXPECT_EQ(entry_find_attribute(entry, "createTimestamp")->tag, kTagReplace);
  EXPECT_EQ(entry_find_attribute(entry, "entryTtl"), nullptr);  // no dynamic subtree

  // A later modify by someone else from elsewhere, two hours on (19:30 must
  // not be stored as 07:30).
  context_.user = std::string("cn=Other,dc=example,dc=com");
  context_.client_address = "10.0.0.9";
  // 7 * 3600 seconds after 12:30 is 19:30, an afternoon hour that tells a 24-hour clock from a
  // 12-hour one.
  context_.now = kNow + 7 * 3600;
  ASSERT_EQ(run(entry), 0) << message_;
  // The creation pair stays as first written, while the modification pair and the address follow
  // the new context.
  EXPECT_EQ(value_of(entry, "createTimestamp"), "202601011230Z");
  EXPECT_EQ(value_of(entry, "creatorsName"), "dc=admin");
  EXPECT_EQ(value_of(entry, "modifyTimestamp"), "202601011930Z");
  EXPECT_EQ(value_of(entry, "modifiersName"), "cn=Other,dc=example,dc=com");
  EXPECT_EQ(value_of(entry, "entryIP"), "10.0.0.9");

  // A modify that sets createTimestamp keeps the new value.
  entry_find_attribute(entry, "createTimestamp")->values[0].bytes = std::string("200001010000Z") + '\0';
  ASSERT_EQ(run(entry), 0) << message_;
  EXPECT_EQ(value_of(entry, "createTimestamp"), "200001010000Z");

  // Without a client address the stored one stays.
  context_.client_address.clear();
  ASSERT_EQ(run(entry), 0) << message_;
  EXPECT_EQ(value_of(entry, "entryIP"), "10.0.0.9");
  for (const EntryAttribute& a : entry.attributes) EXPECT_NE(a.state, kStateUnchecked) << a.name;
}

// An empty user becomes guest, a plain name gets a `dc=` prefix, a DN is kept as it is, and a
// missing user is recorded as `(unknown)`. Empty and missing are thus different cases.
TEST_F(EntryValidationTest, AuthorNames) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::string(""), "dc=guest"},
      {std::string("bob"), "dc=bob"},
      {std::string("uid=bob,dc=x"), "uid=bob,dc=x"},
      {std::nullopt, "dc=(unknown)"},
  };
  for (const auto& [user, expected] : cases) {
    context_.user = user;
    // The entry must be new each time: creatorsName survives a second validation, so a reused
    // entry would keep the first author.
    Entry entry = make_entry({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}});
    ASSERT_EQ(run(entry), 0) << message_;
    EXPECT_EQ(value_of(entry, "creatorsName"), expected);
    EXPECT_EQ(value_of(entry, "modifiersName"), expected);
  }
}

// Gives a fixed time to live of 900 for one subtree and remembers the expiry registered for each
// DN, so a test can see both what validation asked for and how often.
class FakeDynamic : public DynamicExpiry {
 public:
  std::optional<std::int64_t> minimum_ttl(std::string_view dn) const override {
    // The leading comma restricts the match to entries below the base; `dc=example,dc=com` itself
    // gets no time to live.
    constexpr std::string_view kSubtree = ",dc=example,dc=com";
    if (dn.size() >= kSubtree.size() && foundation::equals_ignore_case(dn.substr(dn.size() - kSubtree.size()), kSubtree))
      return 900;
    return std::nullopt;
  }
  std::int64_t register_expiry(std::string_view dn, std::int64_t expiry) override {
    ++calls;
    // For a DN not seen before, the map creates the element with 0, which becomes the "no earlier
    // expiry" result.
    std::int64_t before = registered[std::string(dn)];
    registered[std::string(dn)] = expiry;
    return before;
  }
  std::map<std::string, std::int64_t> registered;
  int calls = 0;
};

TEST_F(EntryValidationTest, TimeToLiveInDynamicSubtree) {
  FakeDynamic dynamic;
  context_.dynamic = &dynamic;
  Entry entry = make_entry({{"objectClass", {"top", "person"}}, {"cn", {"a"}}, {"sn", {"b"}}});
  ASSERT_EQ(run(entry), 0) << message_;
  // entryTtl holds the moment of expiry and not a duration: now plus 900.
  EXPECT_EQ(value_of(entry, "entryTtl"), std::to_string(kNow + 900));
  EXPECT_EQ(previous_expiry_, 0);
  EXPECT_EQ(dynamic.calls, 1);  // once, though two classes carry the member
  context_.now = kNow + 60;
  ASSERT_EQ(run(entry), 0) << message_;
  EXPECT_EQ(previous_expiry_, kNow + 900);
  // The second run is 60 later and the time to live is counted afresh, 60 + 900 = 960, while the
  // expiry it replaces comes back through previous_expiry_.
  EXPECT_EQ(value_of(entry, "entryTtl"), std::to_string(kNow + 960));

  Entry outside = make_entry({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}}});
  outside.dn = "cn=a,o=elsewhere";
  ASSERT_EQ(run(outside), 0) << message_;
  EXPECT_EQ(entry_find_attribute(outside, "entryTtl"), nullptr);
  // previous_expiry_ still held kNow + 900 from the run before, so this also shows that validation
  // resets it when no time to live applies.
  EXPECT_EQ(previous_expiry_, 0);
}

// A malformed DN in manager gives 21 with a syntax message, but in creatorsName, which person only
// gets through the SYSTEM list of top, it is refused as a field that is not allowed.
TEST_F(EntryValidationTest, BadSystemValueIsRefusedUnlessAllowed) {
  Entry entry = make_entry({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"b"}},
                            {"creatorsName", {"not a dn"}}});
  EXPECT_EQ(run(entry), 65);
  EXPECT_EQ(message_, "Field not allowed: creatorsName");
}

// Checks stored values against a field definition without a schema or an entry. One field object
// is reused throughout, so flags and max_length must be cleared between steps or an earlier rule
// would decide a later result.
TEST(ValueRecheck, NewDefinitionRules) {
  schema::SchemaField f;
  f.name = "f";
  f.type = schema::kTypeString;
  EXPECT_EQ(schema::recheck_values(f, {"ok", "caf\xc3\xa9", "a\r\nb"}), 0);
  EXPECT_EQ(schema::recheck_values(f, {"bad\x01"}), 21);
  f.flags = schema::kFlagSingleValue;
  EXPECT_EQ(schema::recheck_values(f, {"a", "b"}), 19);
  f.flags = 0;
  f.max_length = 3;
  // "ab" takes 3 with its terminating zero and just fits; "abc" takes 4.
  EXPECT_EQ(schema::recheck_values(f, {"ab"}), 0);
  EXPECT_EQ(schema::recheck_values(f, {"abc"}), 19);  // the terminating zero counts
  // Zero means no limit. With 3 still set, "x@y" would need 4 and fail for its length before
  // showing anything about the pattern.
  f.max_length = 0;
  f.flags = schema::kFlagMatch;
  f.match = "*@*";
  EXPECT_EQ(schema::recheck_values(f, {"x@y"}), 0);
  EXPECT_EQ(schema::recheck_values(f, {"xy"}), 21);
  f.flags = 0;
  f.type = schema::kTypeBool;
  // Differs from validate, which refuses `flag=TRUE` with 21.
  EXPECT_EQ(schema::recheck_values(f, {"TRUE"}), 0);  // booleans are not re-checked
  f.type = schema::kTypeInteger;
  EXPECT_EQ(schema::recheck_values(f, {"TRUE"}), 21);
  f.type = 9;
  EXPECT_EQ(schema::recheck_values(f, {"x"}), 21);
  EXPECT_EQ(schema::lower_case_client_address("FE80::1%ETH0"), "fe80::1%eth0");
  // A longer address is cut to 511 characters and not refused.
  EXPECT_EQ(schema::lower_case_client_address(std::string(600, 'A')).size(), 511u);
}

}  // namespace
}  // namespace kestrune::store
