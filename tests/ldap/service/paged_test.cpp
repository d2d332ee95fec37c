// Paged results (RFC 2696) and list views through the search core: pages
// to the end with the empty cookie, cookies of other searches refused,
// paging over a sorted list, the size limit over the whole paged search,
// and a list view over a sorted result.
#include <gtest/gtest.h>

#include "ldap/service/list_view.h"
#include "ldap/service/paged_results.h"
#include "ldap/service/rights.h"
#include "search_test_support.h"

namespace kestrune::ldap {
namespace {

using namespace search_testing;

TEST(PagedCookie, RoundTripAndRefusals) {
  const std::uint64_t digest = 0x1122334455667788ull;
  std::string cookie = ldap_paged_cookie(digest, 42);
  EXPECT_EQ(ldap_paged_resume(cookie, digest), std::optional<std::uint64_t>(42));
  EXPECT_EQ(ldap_paged_resume("", digest), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(ldap_paged_resume(cookie, digest + 1));
  EXPECT_FALSE(ldap_paged_resume(cookie.substr(1), digest));
  EXPECT_FALSE(ldap_paged_resume("garbage-cookie!!", digest));
}

TEST(PagedCookie, DigestCoversTheSearch) {
  auto filter_a = store::filter_test(store::kFilterEquality, "cn", "a");
  auto filter_b = store::filter_test(store::kFilterEquality, "cn", "b");
  std::vector<std::string> names{"cn"};
  int session = 0;
  PagedSearchShape shape;
  shape.session = &session;
  shape.base = "dc=x";
  shape.filter = filter_a.get();
  shape.attributes = &names;
  const std::uint64_t base = ldap_paged_digest(shape);
  EXPECT_EQ(ldap_paged_digest(shape), base);
  PagedSearchShape other = shape;
  other.base = "DC=X";  // DNs compare without case
  EXPECT_EQ(ldap_paged_digest(other), base);
  other.base = "dc=y";
  EXPECT_NE(ldap_paged_digest(other), base);
  other = shape;
  other.filter = filter_b.get();
  EXPECT_NE(ldap_paged_digest(other), base);
  other = shape;
  other.scope = 1;
  EXPECT_NE(ldap_paged_digest(other), base);
  int another_session = 0;
  other = shape;
  other.session = &another_session;
  EXPECT_NE(ldap_paged_digest(other), base);
}

TEST(PagedCookie, Slices) {
  PagedSlice slice = ldap_paged_slice(7, 0, 3, 7);
  EXPECT_EQ(slice.start, 0u);
  EXPECT_EQ(slice.finish, 3u);
  EXPECT_EQ(ldap_paged_resume(slice.cookie, 7), std::optional<std::uint64_t>(3));
  slice = ldap_paged_slice(7, 6, 3, 7);
  EXPECT_EQ(slice.finish, 7u);
  EXPECT_TRUE(slice.cookie.empty());
  // Page size 0 abandons the search.
  slice = ldap_paged_slice(7, 3, 0, 7);
  EXPECT_EQ(slice.start, slice.finish);
  EXPECT_TRUE(slice.cookie.empty());
  // An offset beyond the list (entries deleted meanwhile) ends it.
  slice = ldap_paged_slice(7, 100, 5, 7);
  EXPECT_EQ(slice.start, 7u);
  EXPECT_TRUE(slice.cookie.empty());
  slice = ldap_paged_slice(7, 0, 0xFFFFFFFFu, 7);
  EXPECT_EQ(slice.finish, 7u);
}

class PagedSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.loaded());
    store_ = std::make_unique<FakeSearchStore>(&schema_.get());
    store_->add("ou=p", {{"objectClass", {"organizationalUnit"}}, {"ou", {"p"}}});
    for (int i = 0; i < 25; ++i) {
      // uidNumber runs against the insertion order, so sorting shows.
      store_->add("uid=u" + std::to_string(i) + ",ou=p",
                  {{"objectClass", {"posixAccount"}}, {"uid", {"u" + std::to_string(i)}},
                   {"uidNumber", {std::to_string(1000 - i)}}});
    }
    user_.rules = {{"*", kRightSearch}};
  }

  // One request; the response controls are handed back.
  std::pair<SearchOutcome, std::vector<std::string>> run(const SearchArgs& args, const RequestControls& controls,
                                                         const void* session = nullptr) {
    std::unique_ptr<LdapMessage> message = search_message(args);
    SearchContext context;
    context.store = store_.get();
    context.speed = &speed_;
    context.user = &user_;
    context.controls = &controls;
    context.session_key = session ? session : this;
    std::vector<std::string> dns;
    SearchSink sink;
    sink.entry = [&](const BerBuffer& body) {
      dns.push_back(decode_entry(body).dn);
      return true;
    };
    return {search_request(context, *message, sink), dns};
  }

  static const ResponseControl* control(const SearchOutcome& outcome, std::string_view oid) {
    for (const ResponseControl& c : outcome.controls) {
      if (c.oid == oid) return &c;
    }
    return nullptr;
  }
  static std::string cookie_of(const SearchOutcome& outcome) {
    const ResponseControl* paged = control(outcome, kLdapControlPagedResults);
    EXPECT_NE(paged, nullptr);
    LdapPagedResults parsed;
    EXPECT_TRUE(paged && ldap_parse_paged_results(paged->value, parsed));
    return parsed.cookie;
  }

  SearchArgs args() {
    SearchArgs a;
    a.base = "ou=p";
    a.scope = 1;
    a.attributes = {"uid"};
    return a;
  }

  ShippedSchema schema_;
  std::unique_ptr<FakeSearchStore> store_;
  store::DATA_SPEED speed_{foundation::current_thread_identity()};
  UserRecord user_;
};

TEST_F(PagedSearch, PagesToTheEndOverASortedList) {
  RequestControls controls;
  controls.sort_requested = true;
  controls.sort_keys = {SortKey{nullptr, "uidNumber", "", false}};
  controls.paged_requested = true;
  controls.paged.size = 10;
  std::vector<std::string> all;
  int pages = 0;
  do {
    auto [outcome, dns] = run(args(), controls);
    ASSERT_EQ(outcome.code, kLdapSuccess) << outcome.message;
    EXPECT_NE(control(outcome, kLdapControlSortResponse), nullptr);
    all.insert(all.end(), dns.begin(), dns.end());
    controls.paged.cookie = cookie_of(outcome);
    ++pages;
  } while (!controls.paged.cookie.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(all.size(), 25u);
  // Ascending uidNumber: the last added first, every entry once.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(all[i], "uid=u" + std::to_string(24 - i) + ",ou=p");
}

TEST_F(PagedSearch, CookieOfAnotherSearchOrSessionIsRefused) {
  RequestControls controls;
  controls.paged_requested = true;
  controls.paged.size = 5;
  auto [first, dns] = run(args(), controls);
  ASSERT_EQ(dns.size(), 5u);
  controls.paged.cookie = cookie_of(first);
  SearchArgs other = args();
  other.filter = f_present("uid");
  EXPECT_EQ(run(other, controls).first.code, kLdapUnwillingToPerform);
  int elsewhere = 0;
  EXPECT_EQ(run(args(), controls, &elsewhere).first.code, kLdapUnwillingToPerform);
  controls.paged.cookie = "forged";
  EXPECT_EQ(run(args(), controls).first.code, kLdapUnwillingToPerform);
  // The genuine cookie still resumes where the first page stopped.
  controls.paged.cookie = cookie_of(first);
  auto [second, more] = run(args(), controls);
  EXPECT_EQ(second.code, kLdapSuccess);
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more.front(), "uid=u5,ou=p");
}

TEST_F(PagedSearch, SizeLimitBoundsTheWholePagedSearch) {
  RequestControls controls;
  controls.paged_requested = true;
  controls.paged.size = 4;
  SearchArgs limited = args();
  limited.size_limit = 6;
  auto [first, page1] = run(limited, controls);
  EXPECT_EQ(first.code, kLdapSuccess);
  EXPECT_EQ(page1.size(), 4u);
  controls.paged.cookie = cookie_of(first);
  auto [last, page2] = run(limited, controls);
  EXPECT_EQ(last.code, kLdapSizeLimitExceeded);
  EXPECT_EQ(page2.size(), 2u);
  EXPECT_TRUE(cookie_of(last).empty());
}

TEST_F(PagedSearch, ListViewOverASortedResult) {
  RequestControls controls;
  controls.sort_requested = true;
  controls.sort_keys = {SortKey{nullptr, "uidNumber", "", false}};
  controls.list_view_requested = true;
  controls.list_view.by_offset = true;
  controls.list_view.offset = 1;
  controls.list_view.content_count = 0;
  controls.list_view.before_count = 0;
  controls.list_view.after_count = 2;
  auto [outcome, dns] = run(args(), controls);
  EXPECT_EQ(outcome.code, kLdapSuccess);
  EXPECT_EQ(dns, (std::vector<std::string>{"uid=u24,ou=p", "uid=u23,ou=p", "uid=u22,ou=p"}));
  const ResponseControl* view = control(outcome, kLdapControlListViewResponse);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->value, ldap_encode_list_view_response(1, 25, 0));

  // By value: the first uidNumber at or above 990 is u10's.
  controls.list_view.by_offset = false;
  controls.list_view.assertion_value = "990";
  controls.list_view.after_count = 0;
  std::tie(outcome, dns) = run(args(), controls);
  EXPECT_EQ(dns, std::vector<std::string>{"uid=u10,ou=p"});

  // Without a sort control: every entry, result 60.
  controls.sort_requested = false;
  std::tie(outcome, dns) = run(args(), controls);
  EXPECT_EQ(dns.size(), 25u);
  view = control(outcome, kLdapControlListViewResponse);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->value, ldap_encode_list_view_response(1, 25, kListViewSortControlMissing));
}

}  // namespace
}  // namespace kestrune::ldap
