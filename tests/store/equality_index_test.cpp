// The in-memory equality index of the data access layer: it must agree with
// the stored records after every kind of change (add, modify, remove,
// rename of a subtree, the data manager moving records inside their bins)
// and after the store reopens, and a search it narrows must give the same
// DNs in the same order as the tree walk it replaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank_test_support.h"
#include "store/data_manager.h"

namespace kestrune::store {
namespace {

using testing::BankFixture;

constexpr const char* kBase = "dc=example,dc=com";

class EqualityIndexTest : public BankFixture {
 protected:
  void SetUp() override {
    BankFixture::SetUp();
    open();
    ASSERT_TRUE(add_unit("ou=a,dc=example,dc=com", "a").ok());
    ASSERT_TRUE(add_unit("ou=b,dc=example,dc=com", "b").ok());
    ASSERT_TRUE(add_unit("ou=deep,ou=a,dc=example,dc=com", "deep").ok());
    // The same surname across the tree, so order and scope both matter.
    for (const char* dn : {"cn=p1,ou=a,dc=example,dc=com", "cn=p2,ou=b,dc=example,dc=com",
                           "cn=p3,ou=deep,ou=a,dc=example,dc=com", "cn=p10,ou=a,dc=example,dc=com"}) {
      std::string cn(dn + 3, std::string_view(dn).find(',') - 3);
      ASSERT_TRUE(add_person(dn, cn, "Smith").ok());
    }
    ASSERT_TRUE(add_person("cn=q,ou=b,dc=example,dc=com", "q", "Jones").ok());
  }

  // An equality search the index answers once it holds the field.
  std::vector<std::string> equal(const std::string& base, int scope, const char* name, const char* value) {
    return search(base, scope, filter_test(kFilterEquality, name, value));
  }
  // The same question as a substring pattern without wildcards under a
  // double negation, which no index answers: the tree walk's answer.
  std::vector<std::string> walked(const std::string& base, int scope, const char* name, const char* value) {
    return search(base, scope, filter_not(filter_not(filter_test(kFilterSubstring, name, value))));
  }

  void expect_consistent(const char* after) {
    std::string why;
    EXPECT_TRUE(bank_->access().check_equality_index(&why)) << after << ": " << why;
    for (const char* value : {"smith", "SMITH", "jones", "p1", "nobody"}) {
      for (const char* name : {"sn", "cn"}) {
        for (int scope : {kScopeOneLevel, kScopeSubtree}) {
          for (const char* base : {kBase, "ou=a,dc=example,dc=com", "ou=b,dc=example,dc=com"}) {
            EXPECT_EQ(equal(base, scope, name, value), walked(base, scope, name, value))
                << after << ": (" << name << "=" << value << ") below " << base << " scope " << scope;
          }
        }
      }
    }
  }

  const schema::SchemaField& field(const char* name) { return *bank_->schema().resolve_field(name); }
};

TEST_F(EqualityIndexTest, FirstEqualitySearchIndexesTheFieldAndKeepsTheWalkOrder) {
  EXPECT_FALSE(bank_->access().equality_candidates(field("sn"), "smith").has_value());
  auto hits = equal(kBase, kScopeSubtree, "sn", "SMITH");
  ASSERT_TRUE(bank_->access().equality_candidates(field("sn"), "smith").has_value());
  EXPECT_EQ(bank_->access().equality_candidates(field("sn"), "Smith")->size(), 4u);
  // Parents first, siblings by key: the order of the walk.
  EXPECT_EQ(hits, (std::vector<std::string>{"cn=p1,ou=a,dc=example,dc=com", "cn=p10,ou=a,dc=example,dc=com",
                                            "cn=p3,ou=deep,ou=a,dc=example,dc=com", "cn=p2,ou=b,dc=example,dc=com"}));
  EXPECT_EQ(equal("ou=a,dc=example,dc=com", kScopeOneLevel, "sn", "smith"),
            (std::vector<std::string>{"cn=p1,ou=a,dc=example,dc=com", "cn=p10,ou=a,dc=example,dc=com"}));
  // The RDN value itself, and an AND whose other side the index cannot use.
  EXPECT_EQ(equal(kBase, kScopeSubtree, "ou", "DEEP"), std::vector<std::string>{"ou=deep,ou=a,dc=example,dc=com"});
  auto both = filter_join(kFilterAnd, filter_test(kFilterEquality, "sn", "smith"),
                          filter_not(filter_test(kFilterEquality, "cn", "p1")));
  EXPECT_EQ(search(kBase, kScopeSubtree, std::move(both)).size(), 3u);
  auto either = filter_join(kFilterOr, filter_test(kFilterEquality, "sn", "jones"),
                            filter_test(kFilterEquality, "cn", "p2"));
  EXPECT_EQ(search(kBase, kScopeSubtree, std::move(either)),
            (std::vector<std::string>{"cn=p2,ou=b,dc=example,dc=com", "cn=q,ou=b,dc=example,dc=com"}));
  // A size limit cuts the same first hits as the walk would.
  SearchOptions options;
  options.size_limit = 2;
  auto filter = filter_test(kFilterEquality, "sn", "smith");
  SearchResult limited = bank_->search(nullptr, kBase, options, *filter);
  EXPECT_EQ(limited.dns, (std::vector<std::string>{"cn=p1,ou=a,dc=example,dc=com", "cn=p10,ou=a,dc=example,dc=com"}));
  EXPECT_TRUE(limited.size_limit_reached);
  // Numbers compare as numbers and passwords never match: neither is indexed.
  EXPECT_FALSE(bank_->access().index_equality_field(field("userPassword")));
  expect_consistent("first searches");
}

TEST_F(EqualityIndexTest, EveryChangeKeepsTheIndexTrue) {
  equal(kBase, kScopeSubtree, "sn", "smith");
  equal(kBase, kScopeSubtree, "cn", "p1");
  expect_consistent("indexed");

  ASSERT_TRUE(add_person("cn=new,ou=b,dc=example,dc=com", "new", "Smith").ok());
  expect_consistent("add");
  EXPECT_EQ(equal(kBase, kScopeSubtree, "cn", "new"), std::vector<std::string>{"cn=new,ou=b,dc=example,dc=com"});

  Entry change;
  db_entry_add_text(change, kTagReplace, "sn", "Jones");
  ASSERT_TRUE(bank_->modify(nullptr, "cn=p1,ou=a,dc=example,dc=com", std::move(change), std::nullopt, "").ok());
  expect_consistent("modify");
  EXPECT_EQ(equal(kBase, kScopeSubtree, "sn", "jones"),
            (std::vector<std::string>{"cn=p1,ou=a,dc=example,dc=com", "cn=q,ou=b,dc=example,dc=com"}));

  ASSERT_TRUE(bank_->remove(nullptr, "cn=p2,ou=b,dc=example,dc=com").ok());
  expect_consistent("remove");
  EXPECT_TRUE(equal(kBase, kScopeSubtree, "cn", "p2").empty());

  // A whole subtree moves under a new parent, its top renamed.
  ASSERT_TRUE(bank_->rename(nullptr, "ou=a,dc=example,dc=com", "ou=moved", true,
                            std::string_view("ou=b,dc=example,dc=com"))
                  .ok());
  expect_consistent("rename of a subtree");
  EXPECT_TRUE(equal(kBase, kScopeSubtree, "ou", "a").empty());
  EXPECT_EQ(equal(kBase, kScopeSubtree, "cn", "p1"),
            std::vector<std::string>{"cn=p1,ou=moved,ou=b,dc=example,dc=com"});
  // A new RDN value joins the entry; the old one stays without deleteoldrdn.
  ASSERT_TRUE(bank_->rename(nullptr, "cn=q,ou=b,dc=example,dc=com", "cn=quinn", false, std::nullopt).ok());
  expect_consistent("rename keeping the old value");
  EXPECT_EQ(equal(kBase, kScopeSubtree, "cn", "q"), std::vector<std::string>{"cn=quinn,ou=b,dc=example,dc=com"});
  EXPECT_EQ(equal(kBase, kScopeSubtree, "cn", "quinn"), std::vector<std::string>{"cn=quinn,ou=b,dc=example,dc=com"});

  // The data manager moves records inside their bins; the index names
  // entries, not places, and must not notice.
  DataAccess& access = bank_->access();
  dm_compact_bins(access.bins(), access.bin_options());
  dm_sort_bins(access.bins(), access.bin_options());
  expect_consistent("compaction and sort");
}

// AND lists only its smaller side and OR both; either way the narrowed
// search must answer as the walk does, whichever side is the small one,
// whether a side is indexed at all and however deep the nesting.
TEST_F(EqualityIndexTest, AndAndOrOfEqualitiesAnswerAsTheWalk) {
  equal(kBase, kScopeSubtree, "objectClass", "person");
  equal(kBase, kScopeSubtree, "sn", "smith");
  equal(kBase, kScopeSubtree, "cn", "p1");
  // One leaf: 'e' an equality (indexed), 's' the same test as a substring
  // pattern without wildcards (never indexed), '!' a negated equality.
  struct Leaf {
    char kind;
    const char* name;
    const char* value;
  };
  auto leaf = [](const Leaf& l, bool walk) {
    int op = (walk || l.kind == 's') ? kFilterSubstring : kFilterEquality;
    auto test = filter_test(op, l.name, l.value);
    return l.kind == '!' ? filter_not(std::move(test)) : std::move(test);
  };
  struct Case {
    int outer;
    Leaf a;
    int inner;  // 0: b alone; otherwise (b inner c)
    Leaf b;
    Leaf c;
  };
  const Leaf person{'e', "objectClass", "person"};
  const Leaf smith{'e', "sn", "smith"};
  const Leaf p1{'e', "cn", "p1"};
  const Leaf q{'e', "cn", "q"};
  const Leaf jones_walk{'s', "sn", "jones"};
  const Leaf not_p1{'!', "cn", "p1"};
  const Leaf none{'e', "cn", "nobody"};
  const Case cases[] = {
      {kFilterAnd, person, 0, p1, {}},          // small side second
      {kFilterAnd, p1, 0, person, {}},          // small side first
      {kFilterAnd, smith, 0, jones_walk, {}},   // the other side unindexed: empty answer
      {kFilterAnd, jones_walk, 0, person, {}},  // only the large side indexed
      {kFilterAnd, person, 0, not_p1, {}},
      {kFilterAnd, none, 0, smith, {}},         // an empty side
      {kFilterAnd, person, kFilterOr, p1, q},   // the OR is the small side
      {kFilterAnd, smith, kFilterAnd, person, p1},
      {kFilterOr, p1, kFilterAnd, person, q},
      {kFilterOr, smith, 0, jones_walk, {}},    // OR with an unindexed side walks
      {kFilterOr, none, kFilterAnd, smith, q},
  };
  for (const Case& c : cases) {
    auto build = [&](bool walk) {
      auto right = c.inner == 0 ? leaf(c.b, walk) : filter_join(c.inner, leaf(c.b, walk), leaf(c.c, walk));
      return filter_join(c.outer, leaf(c.a, walk), std::move(right));
    };
    for (const char* base : {kBase, "ou=a,dc=example,dc=com"}) {
      for (int scope : {kScopeOneLevel, kScopeSubtree}) {
        EXPECT_EQ(search(base, scope, build(false)), search(base, scope, build(true)))
            << "case " << (&c - cases) << " below " << base << " scope " << scope;
      }
    }
  }
  // And the walk's answers are the true ones, not two empty lists alike.
  EXPECT_EQ(search(kBase, kScopeSubtree, filter_join(kFilterAnd, leaf(person, false), leaf(p1, false))),
            std::vector<std::string>{"cn=p1,ou=a,dc=example,dc=com"});
  EXPECT_EQ(search(kBase, kScopeSubtree,
                   filter_join(kFilterOr, leaf(p1, false),
                               filter_join(kFilterAnd, leaf(person, false), leaf(q, false)))),
            (std::vector<std::string>{"cn=p1,ou=a,dc=example,dc=com", "cn=q,ou=b,dc=example,dc=com"}));
}

// The substring index names candidates by trigrams of letters and digits;
// the real rule decides. Whatever the pattern (case, spaces, hyphens, "?",
// pieces too short to index, values outside ASCII), the narrowed search must
// answer as the walk does, before and after changes.
TEST_F(EqualityIndexTest, SubstringSearchesAnswerAsTheWalk) {
  ASSERT_TRUE(add_person("cn=ab-cd  Ef,ou=b,dc=example,dc=com", "ab-cd  Ef", "Smithers").ok());
  ASSERT_TRUE(add_person("cn=Zo\xc3\xab,ou=a,dc=example,dc=com", "Zo\xc3\xab", "\xc3\x9cnal").ok());
  ASSERT_TRUE(add_person("cn=p123456,ou=a,dc=example,dc=com", "p123456", "Number").ok());
  const char* const patterns[] = {"*mit*",  "Smi*",   "*ith",   "*MITH*", "*p1*",   "*2345*",  "p1*6",
                                  "*abcd*", "*b-c*",  "*cd e*", "*cd  e*", "?mith", "*o*",    "*\xc3\xab*",
                                  "*nal*",  "*\xc3\x9cn*", "*zz*", "*ers",  "s*th*rs", "*123*456*"};
  auto narrowed = [&](const char* name, const char* pattern) {
    return search(kBase, kScopeSubtree, filter_test(kFilterSubstring, name, pattern));
  };
  auto compare_all = [&](const char* after) {
    for (const char* pattern : patterns) {
      for (const char* name : {"cn", "sn"}) {
        EXPECT_EQ(narrowed(name, pattern), walked(kBase, kScopeSubtree, name, pattern))
            << after << ": (" << name << "=" << pattern << ")";
      }
    }
    std::string why;
    EXPECT_TRUE(bank_->access().check_equality_index(&why)) << after << ": " << why;
  };
  compare_all("first searches");
  // The first searches indexed both fields: the index now narrows them.
  EXPECT_EQ(narrowed("sn", "*mit*").size(), 5u);
  EXPECT_EQ(narrowed("cn", "*2345*"), std::vector<std::string>{"cn=p123456,ou=a,dc=example,dc=com"});

  Entry change;
  db_entry_add_text(change, kTagReplace, "sn", "Goldsmith");
  ASSERT_TRUE(bank_->modify(nullptr, "cn=q,ou=b,dc=example,dc=com", std::move(change), std::nullopt, "").ok());
  ASSERT_TRUE(bank_->remove(nullptr, "cn=p2,ou=b,dc=example,dc=com").ok());
  compare_all("a modify and a remove");
  EXPECT_EQ(narrowed("sn", "*mit*").size(), 5u) << "q gained smith, p2 went";
  open();
  compare_all("reopen");
}

TEST_F(EqualityIndexTest, ReopenRebuildsTheIndexFromTheBins) {
  equal(kBase, kScopeSubtree, "sn", "smith");
  ASSERT_TRUE(bank_->remove(nullptr, "cn=p10,ou=a,dc=example,dc=com").ok());
  open();
  // Held only in memory: a reopened store indexes again on first use.
  EXPECT_FALSE(bank_->access().equality_candidates(field("sn"), "smith").has_value());
  EXPECT_EQ(equal(kBase, kScopeSubtree, "sn", "smith").size(), 3u);
  expect_consistent("reopen");
}

}  // namespace
}  // namespace kestrune::store
