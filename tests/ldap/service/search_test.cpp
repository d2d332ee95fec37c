// The search core against a directory in memory: attribute selection (RFC
// 4511 4.5.1.8, RFC 3673), rights and hidden level per entry, limits, the
// unknown base, the RootDSE, entryTtl, and the result controls together.
#include <gtest/gtest.h>

#include "ldap/service/dynamic_entries.h"
#include "ldap/service/paged_results.h"
#include "ldap/service/rights.h"
#include "ldap/service/search_attributes.h"
#include "search_test_support.h"

namespace kestrune::ldap {
namespace {

using namespace search_testing;

// Sends encoded search requests through search_request and checks the entries, result codes and
// response controls that come back. The SearchCore fixture rebuilds six entries and two users for
// each test; run() wires store, user, controls and a fixed clock into a SearchContext and collects
// what the sink receives. Counters and recorded options in the store show whether a request
// reached it and with which limits. The last suite drives a DynamicEntries object of its own with
// invented times, so nothing waits for a real clock.
constexpr const char* kBase = "dc=example,dc=com";

class SearchCore : public ::testing::Test {
 protected:
  // The schema has to be loaded before the first add(), which looks up each attribute's field to
  // choose between binary and text storage. The order of the add() calls matters too: the store
  // answers in insertion order, and several tests compare DN lists in that order.
  void SetUp() override {
    ASSERT_TRUE(schema_.loaded());
    store_ = std::make_unique<FakeSearchStore>(&schema_.get());
    store_->add(kBase, {{"objectClass", {"dcObject", "organization"}}, {"dc", {"example"}}, {"o", {"Example"}}});
    store_->add("ou=people,dc=example,dc=com", {{"objectClass", {"organizationalUnit"}}, {"ou", {"people"}}});
    // The explicit length 4 keeps the zero octet inside the literal, where a plain C string would
    // end. With 100 letters and the closing zero the value is 105 octets long, so code that stops
    // at a zero or drops the last one fails the comparison.
    photo_ = std::string("\xFF\xD8\x00\x01", 4) + std::string(100, 'p') + std::string(1, '\0');
    // Alice carries one attribute of each kind the selection rules tell apart: plain user
    // attributes, a hidden one (userPassword), a binary one (jpegPhoto) and two operational ones
    // (createTimestamp, entryTtl).
    store_->add("cn=alice,ou=people,dc=example,dc=com",
                {{"objectClass", {"inetOrgPerson"}},
                 {"cn", {"alice"}},
                 {"sn", {"Smith"}},
                 {"mail", {"alice@example.com"}},
                 {"userPassword", {"{SSHA}abcdef"}},
                 {"jpegPhoto", {photo_}},
                 {"createTimestamp", {"20240101120000Z"}},
                 {"entryTtl", {"1000100"}}});
    store_->add("cn=bob,ou=people,dc=example,dc=com",
                {{"objectClass", {"inetOrgPerson"}}, {"cn", {"bob"}}, {"sn", {"Jones"}}});
    store_->add("ou=secret,dc=example,dc=com", {{"objectClass", {"organizationalUnit"}}, {"ou", {"secret"}}});
    store_->add("cn=carol,ou=secret,dc=example,dc=com",
                {{"objectClass", {"inetOrgPerson"}}, {"cn", {"carol"}}, {"sn", {"Hidden"}}});
    // Searchers: everything but ou=secret, hidden level 0.
    reader_.name = "cn=reader";
    // The narrow rule stands before "*", which matches ou=secret as well. The tests expect the
    // narrow one to decide, so swapping them would let this user see carol.
    reader_.rules = {{"*ou=secret,dc=example,dc=com", 0}, {"*", kRightSearch}};
    admin_.name = "cn=admin";
    // The constant is 0xFF0FF: the low 0xFF holds the rights, and the bits from 12 up hold hidden
    // level 255.
    admin_.rules = {{"*", kRightsAdministrator}};
  }

  struct Run {
    SearchOutcome outcome;
    std::vector<SentEntry> entries;
    std::vector<std::string> dns() const {
      std::vector<std::string> out;
      for (const SentEntry& entry : entries) out.push_back(entry.dn);
      return out;
    }
  };

  // The context holds plain pointers, so user and controls must outlive the call. The cursors and
  // store counters belong to the fixture and carry over from one run to the next within a test.
  Run run(const SearchArgs& args, const UserRecord* user, const RequestControls* controls = nullptr) {
    std::unique_ptr<LdapMessage> message = search_message(args);
    SearchContext context;
    context.store = store_.get();
    context.speed = &speed_;
    context.user = user;
    context.identity = "1:1";
    context.controls = controls;
    context.cursors = &cursors_;
    // A fixed clock makes lifetimes exact: alice's stored entryTtl 1000100 minus 1000000 leaves
    // the 100 seconds expected later.
    context.now = 1000000;
    Run result;
    SearchSink sink;
    sink.entry = [&](const BerBuffer& body) {
      result.entries.push_back(decode_entry(body));
      return true;
    };
    sink.reference = [](const std::vector<std::string>&) { return true; };
    result.outcome = search_request(context, *message, sink);
    return result;
  }

  // Reads alice alone with a base-scope search, as reader_ when no user is given. If nothing comes
  // back, the result is an empty SentEntry, so callers that look up a value get nullptr and should
  // check it first.
  SentEntry alice(const std::vector<std::string>& attributes, const UserRecord* user = nullptr,
                  bool types_only = false) {
    SearchArgs args;
    args.base = "cn=alice,ou=people,dc=example,dc=com";
    args.scope = 0;
    args.attributes = attributes;
    args.types_only = types_only;
    Run result = run(args, user ? user : &reader_);
    EXPECT_EQ(result.outcome.code, kLdapSuccess) << result.outcome.message;
    EXPECT_EQ(result.entries.size(), 1u);
    return result.entries.empty() ? SentEntry{} : result.entries[0];
  }

  // Declared before store_, which keeps a plain pointer to this schema. Members are destroyed in
  // reverse order, so the schema outlives the store.
  ShippedSchema schema_;
  std::unique_ptr<FakeSearchStore> store_;
  store::DATA_SPEED speed_{foundation::current_thread_identity()};
  UserRecord reader_;
  UserRecord admin_;
  std::string photo_;
  PagedCursors cursors_;
};

// The type lists are compared as vectors, so order and spelling count. Without names, attributes
// follow the stored entry; with names, they follow the request.
TEST_F(SearchCore, AttributeSelection) {
  using Types = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> requested;
    Types types;
  };
  // userPassword is in none of the expected lists because reader_ has hidden level 0, whether it
  // is named or covered by "*". For {"cn", "*"}, cn is sent first for its name and the star then
  // adds the remaining fields without repeating it. A requested name keeps the client's spelling
  // ("SN"), but an OID is answered with the schema's name ("sn").
  const std::vector<Case> cases = {
      {"no names: user attributes only", {}, {"objectClass", "cn", "sn", "mail", "jpegPhoto"}},
      {"star: user attributes only", {"*"}, {"objectClass", "cn", "sn", "mail", "jpegPhoto"}},
      {"plus: operational only", {"+"}, {"createTimestamp", "entryTtl"}},
      {"star and plus", {"*", "+"}, {"objectClass", "cn", "sn", "mail", "jpegPhoto", "createTimestamp", "entryTtl"}},
      {"1.1 alone: nothing", {"1.1"}, {}},
      {"1.1 beside a name is ignored", {"1.1", "sn"}, {"sn"}},
      {"named in request order, as written", {"SN", "CN"}, {"SN", "CN"}},
      {"absent attribute left out", {"cn", "telephoneNumber"}, {"cn"}},
      {"unknown attribute left out", {"cn", "noSuchThing"}, {"cn"}},
      {"named then star: once each", {"cn", "*"}, {"cn", "objectClass", "sn", "mail", "jpegPhoto"}},
      {"alias resolves to its field", {"commonName"}, {"commonName"}},
      {"same field twice: once", {"cn", "commonName"}, {"cn"}},
      {"binary option understood", {"jpegPhoto;binary"}, {"jpegPhoto;binary"}},
      {"other options name nothing", {"cn;lang-fr"}, {}},
      {"hidden field named without level", {"userPassword", "cn"}, {"cn"}},
      {"numeric OID: named as the schema spells it", {"2.5.4.4"}, {"sn"}},
      {"numeric OID that names nothing", {"9.9.9.9", "1.2"}, {}},
  };
  for (const Case& c : cases) {
    SentEntry entry = alice(c.requested);
    EXPECT_EQ(entry.types(), c.types) << c.name;
  }
}

TEST_F(SearchCore, ValuesAndTypesOnly) {
  SentEntry entry = alice({"cn", "jpegPhoto", "entryTtl"});
  ASSERT_NE(entry.values("cn"), nullptr);
  EXPECT_EQ(*entry.values("cn"), std::vector<std::string>{"alice"});
  // A binary value keeps every octet, its trailing zero included.
  ASSERT_NE(entry.values("jpegPhoto"), nullptr);
  EXPECT_EQ(entry.values("jpegPhoto")->front(), photo_);
  // The stored expiry instant is shown as the lifetime left.
  ASSERT_NE(entry.values("entryTtl"), nullptr);
  EXPECT_EQ(*entry.values("entryTtl"), std::vector<std::string>{"100"});

  SentEntry types = alice({"cn", "sn"}, nullptr, true);
  EXPECT_EQ(types.types(), (std::vector<std::string>{"cn", "sn"}));
  // The attribute itself is still sent, so values() finds it; its value set is empty. An attribute
  // left out altogether would give nullptr instead.
  EXPECT_TRUE(types.values("cn")->empty());
}

TEST_F(SearchCore, HiddenLevelComesFromTheEntrysRights) {
  // The administrator sees the coded password; a reader asking for it does not.
  SentEntry entry = alice({"userPassword"}, &admin_);
  ASSERT_NE(entry.values("userPassword"), nullptr);
  EXPECT_EQ(entry.values("userPassword")->front(), "{SSHA}abcdef");
  // Hidden level 10 granted only below ou=people: the field shows there.
  UserRecord mixed;
  mixed.rules = {{"*ou=people,dc=example,dc=com", kRightSearch | (10 << kHiddenShift)}, {"*", kRightSearch}};
  SearchArgs args;
  // The search starts where mixed has no hidden level. A level worked out once for the base would
  // therefore hide alice's password, and the test would fail.
  args.base = kBase;
  args.attributes = {"cn", "userPassword"};
  Run result = run(args, &mixed);
  ASSERT_EQ(result.outcome.code, kLdapSuccess);
  // Stays false when alice is not returned at all, so a missing entry fails the test just as a
  // missing password does.
  bool seen = false;
  for (const SentEntry& sent : result.entries) {
    if (sent.dn == "cn=alice,ou=people,dc=example,dc=com") {
      seen = sent.values("userPassword") != nullptr;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(SearchCore, SearchRightIsCheckedForEveryEntry) {
  SearchArgs args;
  args.base = kBase;
  // "1.1" asks for no attributes, which leaves the DNs as the whole answer. ou=secret and carol
  // lie in scope but are absent from the expected list.
  args.attributes = {"1.1"};
  Run result = run(args, &reader_);
  ASSERT_EQ(result.outcome.code, kLdapSuccess);
  EXPECT_EQ(result.dns(), (std::vector<std::string>{kBase, "ou=people,dc=example,dc=com",
                                                      "cn=alice,ou=people,dc=example,dc=com",
                                                      "cn=bob,ou=people,dc=example,dc=com"}));
  // The base itself refused: 50, nothing sent.
  args.base = "ou=secret,dc=example,dc=com";
  result = run(args, &reader_);
  EXPECT_EQ(result.outcome.code, kLdapInsufficientAccessRights);
  EXPECT_TRUE(result.entries.empty());
  // Still 1 from the first run: the refused base was answered without asking the store.
  EXPECT_EQ(store_->searches, 1);
}

TEST_F(SearchCore, FilterOnAFieldHiddenOnTheEntryDoesNotRevealIt) {
  // Level 10 on the base, none on ou=people: a filter on userPassword must
  // not let alice's presence answer a question about her password.
  UserRecord split;
  split.rules = {{"*ou=people,dc=example,dc=com", kRightSearch}, {"*", kRightSearch | (10 << kHiddenShift)}};
  SearchArgs args;
  args.base = kBase;
  args.filter = f_present("userPassword");
  Run result = run(args, &split);
  ASSERT_EQ(result.outcome.code, kLdapSuccess);
  // The store in memory does not evaluate filters, so it would offer alice, bob and ou=people as
  // matches. Their absence has to come from the search core's own check of the fields named in the
  // filter.
  for (const SentEntry& sent : result.entries) EXPECT_EQ(sent.dn.find("ou=people"), std::string::npos) << sent.dn;
}

TEST_F(SearchCore, FilterAttributesGivenAsOids) {
  auto tree = store::filter_join(store::kFilterAnd, store::filter_test(store::kFilterEquality, "2.5.4.3", "alice"),
                                 store::filter_test(store::kFilterPresent, "9.9.9"));
  // The tree is changed in place: the OID under the first child becomes the schema's field name,
  // while the second child keeps its text.
  ldap_resolve_filter_oids(*tree, &schema_.get());
  EXPECT_EQ(*tree->first->attribute, "cn");
  EXPECT_EQ(*tree->second->attribute, "9.9.9");  // unknown: left for the store to find nothing
  EXPECT_EQ(ldap_resolve_attribute(&schema_.get(), "2.5.4.4"), schema_.get().resolve_field("sn"));
  // An empty component makes this no valid OID; the answer is null, not a field found by some
  // looser reading.
  EXPECT_EQ(ldap_resolve_attribute(&schema_.get(), "2..5"), nullptr);
}

TEST_F(SearchCore, ScopesAndUnknownBase) {
  struct Case {
    std::string base;
    int scope;
    // Entries the reader should receive. Subtree scope on kBase covers six, less ou=secret and
    // carol, which leaves 4. One level below it lie ou=people and ou=secret, which leaves 1.
    std::size_t count;
  };
  // ou=secret and below are not the reader's to search.
  for (const Case& c : std::vector<Case>{{kBase, 0, 1}, {kBase, 1, 1}, {kBase, 2, 4},
                                          {"ou=people,dc=example,dc=com", 1, 2}}) {
    SearchArgs args;
    args.base = c.base;
    args.scope = c.scope;
    EXPECT_EQ(run(args, &reader_).entries.size(), c.count) << c.base << " scope " << c.scope;
  }
  SearchArgs args;
  // The parent exists, so it is reported as the matched DN: the nearest existing ancestor of the
  // missing base.
  args.base = "cn=nobody,ou=people,dc=example,dc=com";
  Run result = run(args, &reader_);
  EXPECT_EQ(result.outcome.code, kLdapNoSuchObject);
  EXPECT_EQ(result.outcome.matched_dn, "ou=people,dc=example,dc=com");
  // No ancestor of this DN exists either, so the matched DN is empty.
  args.base = "cn=x,ou=gone,dc=nowhere";
  EXPECT_EQ(run(args, &reader_).outcome.matched_dn, "");
}

TEST_F(SearchCore, SizeLimitEndsWith4AfterTheEntries) {
  SearchArgs args;
  args.base = kBase;
  args.size_limit = 2;
  Run result = run(args, &reader_);
  EXPECT_EQ(result.outcome.code, kLdapSizeLimitExceeded);
  EXPECT_EQ(result.entries.size(), 2u);
  // Exactly as many entries as the limit: success.
  args.size_limit = 4;
  // The store raises size_limit_reached as soon as its matches equal the limit it was given. A
  // limit of 4 passed down unchanged would raise it here on the fourth entry, so the core has to
  // tell exactly four from more than four.
  result = run(args, &reader_);
  EXPECT_EQ(result.outcome.code, kLdapSuccess);
  EXPECT_EQ(result.entries.size(), 4u);
}

TEST_F(SearchCore, TimeLimitEndsWith3AfterTheEntriesFound) {
  store::SearchResult partial;
  partial.dns = {kBase, "ou=people,dc=example,dc=com"};
  partial.time_limit_reached = true;
  // A forced result replaces the walk over the entries, so the time limit appears to run out at
  // once. Its two DNs still pass through the visitor and must be sent before the closing code.
  store_->forced = partial;
  SearchArgs args;
  args.base = kBase;
  args.time_limit = 5;
  Run result = run(args, &reader_);
  EXPECT_EQ(result.outcome.code, kLdapTimeLimitExceeded);
  EXPECT_EQ(result.dns(), (std::vector<std::string>{kBase, "ou=people,dc=example,dc=com"}));
  EXPECT_EQ(store_->last_options.time_limit, 5);
}

TEST_F(SearchCore, SortComesBeforeTheSizeLimit) {
  RequestControls controls;
  controls.sort_requested = true;
  // Sorted by sn the order is Hidden, Jones, Smith. The filter is not evaluated by this store, so
  // the three entries without sn take part as well and have to sort behind those that have one.
  controls.sort_keys = {SortKey{nullptr, "sn", "", false}};
  SearchArgs args;
  args.base = kBase;
  args.filter = f_present("cn");
  args.size_limit = 1;
  Run result = run(args, &admin_, &controls);
  EXPECT_EQ(result.outcome.code, kLdapSizeLimitExceeded);
  ASSERT_EQ(result.entries.size(), 1u);
  // By sn over every match: carol (Hidden) first although found last.
  EXPECT_EQ(result.entries[0].dn, "cn=carol,ou=secret,dc=example,dc=com");
  // The store must be asked without a limit. Given the client's limit of 1 it would stop at kBase,
  // the first entry added, and carol would never be sorted.
  EXPECT_EQ(store_->last_options.size_limit, 0);
  ASSERT_EQ(result.outcome.controls.size(), 1u);
  EXPECT_EQ(result.outcome.controls[0].oid, kLdapControlSortResponse);
  EXPECT_EQ(result.outcome.controls[0].value, ldap_encode_sort_response(0));
}

TEST_F(SearchCore, SortKeysTheCallerMayNotReadAnswerAsUnknown) {
  // Ordering by a coded or hidden field would hand out its values one
  // comparison at a time: such keys answer exactly as an unknown attribute.
  SearchArgs args;
  args.base = kBase;
  struct Case {
    const char* key;
    const UserRecord* user;
  };
  UserRecord high;  // may read the hidden level, yet the field is coded
  high.rules = {{"*", kRightSearch | (10 << kHiddenShift)}};
  for (const Case& c : {Case{"noSuchAttribute", &reader_}, Case{"userPassword", &reader_},
                        Case{"userPassword", &high}, Case{"userPassword", &admin_}}) {
    RequestControls controls;
    controls.sort_requested = true;
    controls.sort_keys = {SortKey{nullptr, c.key, "", false}};
    // The unsorted run is the yardstick: an ignored key must leave the order untouched, since a
    // changed order would already tell something about the hidden values.
    Run plain = run(args, c.user);
    Run result = run(args, c.user, &controls);
    EXPECT_EQ(result.outcome.code, kLdapSuccess) << c.key;
    EXPECT_EQ(result.dns(), plain.dns()) << c.key << ": the order of the unsorted search";
    ASSERT_EQ(result.outcome.controls.size(), 1u);
    // 16 is the LDAP code noSuchAttribute. The administrator gets it for userPassword too, so a
    // high hidden level does not make a coded field sortable.
    EXPECT_EQ(result.outcome.controls[0].value, ldap_encode_sort_response(16)) << c.key;
    // The same key marked critical may not be skipped: the whole search is refused and no entry is
    // sent.
    controls.sort_critical = true;
    result = run(args, c.user, &controls);
    EXPECT_EQ(result.outcome.code, kLdapUnavailableCriticalExtension) << c.key;
    EXPECT_TRUE(result.entries.empty());
  }
}

TEST_F(SearchCore, MoreThan32SortKeysAreRefusedBeforeTheStore) {
  RequestControls controls;
  controls.sort_requested = true;
  SearchArgs args;
  args.base = kBase;
  controls.sort_keys.assign(32, SortKey{nullptr, "cn", "", false});
  EXPECT_EQ(run(args, &reader_, &controls).outcome.code, kLdapSuccess);
  // Taken after the accepted search with 32 keys, so the final comparison shows whether the
  // refused one touched the store.
  const int searches = store_->searches;
  controls.sort_keys.assign(20000, SortKey{nullptr, "cn", "", false});
  Run result = run(args, &reader_, &controls);
  EXPECT_EQ(result.outcome.code, kLdapUnwillingToPerform);
  EXPECT_TRUE(result.entries.empty());
  EXPECT_EQ(store_->searches, searches);
}

TEST_F(SearchCore, RootDse) {
  // The entry is stored under a DN of its own, yet it is found with an empty base and scope 0 and
  // is sent back with an empty DN.
  store_->add("dc=RootDSE", {{"objectClass", {"RootDSE"}}, {"namingContexts", {kBase}},
                             {"supportedLDAPVersion", {"3", "2"}}});
  // Read before any bind, by a caller without a single right.
  UserRecord anyone;
  SearchArgs args;
  args.base = "";
  args.scope = 0;
  Run result = run(args, &anyone);
  ASSERT_EQ(result.outcome.code, kLdapSuccess);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].dn, "");
  ASSERT_NE(result.entries[0].values("namingContexts"), nullptr);
  args.attributes = {"supportedLDAPVersion"};
  result = run(args, &anyone);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].types(), std::vector<std::string>{"supportedLDAPVersion"});
}

TEST_F(SearchCore, DefaultBaseForAnEmptyBase) {
  store_->default_dn = "ou=people,dc=example,dc=com";
  SearchArgs args;
  args.base = "";
  // Scope 1 keeps this from being a RootDSE read. The store's default DN then stands in for the
  // empty base, and its two children are alice and bob.
  args.scope = 1;
  EXPECT_EQ(run(args, &reader_).entries.size(), 2u);
}

TEST_F(SearchCore, MalformedRequestsAreProtocolErrors) {
  SearchArgs args;
  args.base = kBase;
  // An equality filter needs an attribute and a value; this one holds the attribute alone.
  args.filter = tlv(0xA3, octets("cn"));
  EXPECT_EQ(run(args, &reader_).outcome.code, kLdapProtocolError);
  args.filter = f_present("cn");
  args.scope = 7;
  EXPECT_EQ(run(args, &reader_).outcome.code, kLdapProtocolError);
  // Both requests were turned down while being decoded or checked, before any search of the store.
  EXPECT_EQ(store_->searches, 0);
}

TEST_F(SearchCore, EntryTtlRefreshesDynamicEntriesBeforeTheyAreSent) {
  // The registry is shared by the process, not passed in the context. The "*," form covers what
  // lies below ou=people but not ou=people itself, which is why that entry is missing from the
  // refreshed list.
  dynamic_entries().load_subtree_values({"*,ou=people,dc=example,dc=com 60"});
  SearchArgs args;
  args.base = kBase;
  args.attributes = {"entryTtl"};
  // A reader may not change the entries, so it cannot keep them alive.
  run(args, &reader_);
  EXPECT_TRUE(store_->refreshed.empty());
  run(args, &admin_);
  // Bob is refreshed although he has no stored entryTtl: the subtree pattern makes an entry
  // dynamic, not the attribute.
  EXPECT_EQ(store_->refreshed, (std::vector<std::string>{"cn=alice,ou=people,dc=example,dc=com",
                                                           "cn=bob,ou=people,dc=example,dc=com"}));
  store_->refreshed.clear();
  // The administrator may refresh, but without entryTtl among the requested attributes nothing is
  // kept alive.
  args.attributes = {"cn"};
  run(args, &admin_);
  EXPECT_TRUE(store_->refreshed.empty());
  // Empties the shared registry; otherwise the subtree would stay in force for tests that run
  // later in the same process.
  dynamic_entries().free();
}

}  // namespace
}  // namespace kestrune::ldap

namespace kestrune::ldap {
namespace {

TEST(DynamicEntries, SubtreesRegistrationsAndTimeOut) {
  DynamicEntries dynamic;
  // The number after the pattern is the minimum lifetime in seconds. The second value has none and
  // takes the defaults, and the blank third is skipped, which leaves two subtrees.
  dynamic.load_subtree_values({"*,ou=temp,dc=x 60", "*,ou=long,dc=x", "   "});
  ASSERT_EQ(dynamic.subtrees().size(), 2u);
  EXPECT_EQ(dynamic.subtrees()[1].minimum, kDynamicDefaultMinimum);
  EXPECT_EQ(dynamic.subtrees()[1].maximum, kDynamicDefaultMaximum);
  auto subtree = dynamic.subtree_of("cn=a,ou=temp,dc=x");
  ASSERT_TRUE(subtree);
  // The minimum is added to the current time: 1000 + 60 = 1060.
  EXPECT_EQ(DynamicEntries::expiry_for(*subtree, 1000), 1060);
  EXPECT_FALSE(dynamic.subtree_of("cn=a,ou=other,dc=x"));
  // What validation asks through the store's interface.
  store::DynamicExpiry& expiry = dynamic;
  EXPECT_EQ(expiry.minimum_ttl("cn=a,ou=temp,dc=x"), std::optional<std::int64_t>(60));
  EXPECT_EQ(expiry.minimum_ttl("cn=a,ou=long,dc=x"), std::optional<std::int64_t>(600));
  EXPECT_FALSE(expiry.minimum_ttl("cn=a,dc=x"));

  // The return value is the expiry registered before, 0 for a DN not yet known.
  EXPECT_EQ(dynamic.register_expiry("cn=a,ou=temp,dc=x", 1060), 0);
  EXPECT_EQ(dynamic.register_expiry("cn=b,ou=temp,dc=x", 1030), 0);
  EXPECT_EQ(dynamic.next_expiry(), 1030);
  // A rewrite moves the expiry; the next expiry follows.
  EXPECT_EQ(dynamic.register_expiry("CN=B,ou=temp,dc=x", 1200), 1030);
  // "CN=B" found the registration made as "cn=b" and moved it from 1030 to 1200, so the 1060 of
  // cn=a is now the earliest.
  EXPECT_EQ(dynamic.next_expiry(), 1060);

  std::vector<std::string> deleted;
  auto remove = [&](const std::string& dn) -> store::StoreResult {
    deleted.push_back(dn);
    if (dn == "cn=a,ou=temp,dc=x") return {kLdapNotAllowedOnNonLeaf, "has children"};
    return {};
  };
  EXPECT_EQ(dynamic.time_out(1100, remove), 0);  // cn=a failed (a child): logged and dropped
  EXPECT_EQ(deleted, std::vector<std::string>{"cn=a,ou=temp,dc=x"});
  // At 1100 only cn=a (1060) was due. Its deletion failed, so it was not counted, and it is not
  // tried again: cn=b at 1200 is what remains.
  EXPECT_EQ(dynamic.next_expiry(), 1200);
  // An expiry equal to the current time is already due, so 1200 removes cn=b and counts one
  // deletion.
  EXPECT_EQ(dynamic.time_out(1200, remove), 1);
  // 0 means that nothing is registered.
  EXPECT_EQ(dynamic.next_expiry(), 0);
  EXPECT_TRUE(dynamic.registrations().empty());
  // Expiry 0 removes a registration.
  dynamic.register_expiry("cn=c,ou=temp,dc=x", 5000);
  EXPECT_EQ(dynamic.register_expiry("cn=c,ou=temp,dc=x", 0), 5000);
  EXPECT_EQ(dynamic.next_expiry(), 0);
}

}  // namespace
}  // namespace kestrune::ldap
