// Paged results (RFC 2696) and list views through the search core: the
// connection's cursor table (opaque cookies, bounded in number and age),
// pages to the end with the empty cookie, cookies of other searches or
// connections refused, paging over a sorted list, a later page reading only
// its own entries, the cursor released by abandon and page size 0, the
// size limit over the whole paged search, and a list view over a sorted
// result.
#include <gtest/gtest.h>

#include "ldap/service/list_view.h"
#include "ldap/service/operation_table.h"
#include "../protocol/hex_octets.h"
#include "ldap/service/paged_results.h"
#include "ldap/service/rights.h"
#include "search_test_support.h"

namespace kestrune::ldap {
namespace {

using namespace search_testing;

// The clock hook takes the address of a plain function, which cannot capture anything, so the time
// it reports has to live at namespace scope.
PagedCursors::Clock::time_point test_now = PagedCursors::Clock::time_point{};
PagedCursors::Clock::time_point test_clock() { return test_now; }

// Builds a cursor with two entries left. The digest says which search it belongs to and the
// message id which request an abandon would name; the tests vary just these two.
PagedCursor cursor_of(std::uint64_t digest, int message_id) {
  PagedCursor cursor;
  cursor.digest = digest;
  cursor.message_id = message_id;
  cursor.items = {{"cn=a", 1}, {"cn=b", 1}};
  return cursor;
}

// Both cursors have the same digest, yet their cookies differ, so a cookie identifies one kept
// cursor and not a search. The digest is compared on take, and a mismatch is told apart from a
// cookie the table does not hold.
TEST(PagedCursorTable, CookiesAreOpaqueAndBoundToTheirSearch) {
  PagedCursors table;
  std::string first = table.keep(cursor_of(7, 1));
  std::string second = table.keep(cursor_of(7, 2));
  EXPECT_EQ(first.size(), 16u);
  EXPECT_NE(first, second);
  PagedCursor out;
  // Another search's digest leaves the cursor for its own search.
  EXPECT_EQ(table.take(first, 8, out), PagedCursors::Taken::kOtherSearch);
  // The made-up cookie has 16 characters like a real one, so its length does not give it away.
  EXPECT_EQ(table.take("forged-cookie!!!", 7, out), PagedCursors::Taken::kUnknown);
  EXPECT_EQ(table.take(first, 7, out), PagedCursors::Taken::kFound);
  EXPECT_EQ(out.items.size(), 2u);
  // Taken means gone: the same cookie does not continue twice.
  EXPECT_EQ(table.take(first, 7, out), PagedCursors::Taken::kUnknown);
  EXPECT_EQ(table.size(), 1u);
  // The second cursor goes by message id instead of cookie. The repeated call returns false
  // because nothing is left under that id.
  EXPECT_TRUE(table.release_message(2));
  EXPECT_FALSE(table.release_message(2));
  EXPECT_EQ(table.size(), 0u);
}

// One cursor more than the limit is kept, one second apart, so exactly one has to give way and
// their ages are distinct.
TEST(PagedCursorTable, BoundedInNumberAndAge) {
  PagedCursors table;
  table.set_clock_for_testing(&test_clock);
  // Setting the time here keeps the test independent of whatever an earlier test left in the
  // shared variable.
  test_now = PagedCursors::Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> cookies;
  for (std::size_t i = 0; i < kMostPagedCursors + 1; ++i) {
    cookies.push_back(table.keep(cursor_of(7, static_cast<int>(i))));
    test_now += std::chrono::seconds(1);
  }
  EXPECT_EQ(table.size(), kMostPagedCursors);
  PagedCursor out;
  EXPECT_EQ(table.take(cookies.front(), 7, out), PagedCursors::Taken::kUnknown);  // the oldest went
  EXPECT_EQ(table.take(cookies.back(), 7, out), PagedCursors::Taken::kFound);
  // Moving one second beyond the allowed age makes all remaining cursors too old at once.
  test_now += kPagedCursorAge + std::chrono::seconds(1);
  EXPECT_EQ(table.take(cookies[1], 7, out), PagedCursors::Taken::kUnknown);  // expired
  // Just one cookie was asked for, but the table is empty: expiry clears every cursor that is too
  // old, not merely the one looked up.
  EXPECT_EQ(table.size(), 0u);
  table.keep(cursor_of(7, 1));
  table.clear();
  EXPECT_EQ(table.size(), 0u);
}

// Each comparison changes one field of the shape, starting again from the original where another
// field had been changed, so a difference in the digest can be put down to that field.
TEST(PagedCookie, DigestCoversTheSearch) {
  auto filter_a = store::filter_test(store::kFilterEquality, "cn", "a");
  auto filter_b = store::filter_test(store::kFilterEquality, "cn", "b");
  std::vector<std::string> names{"cn"};
  PagedSearchShape shape;
  shape.base = "dc=x";
  // The shape holds plain pointers to the filter and the name list, so both must live as long as
  // it is used.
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
}

// An abandon takes away the cursor of the one request it names; an unbind empties the whole table.
TEST(PagedCursorTable, AbandonAndUnbindReleaseTheConnectionsCursors) {
  LdapServerSession session;
  net::Connection connection;
  session.paged_cursors->keep(cursor_of(7, 41));
  session.paged_cursors->keep(cursor_of(7, 42));
  // The wire bytes go through the real decoder. The returned message is owned by a temporary,
  // which lives until the end of the statement that passes it on, so it outlasts the handler call.
  auto request = [](std::string_view hex_wire) {
    LdapDecodeResult decoded = ldap_decode_message(testing::unhex(hex_wire), true, false);
    EXPECT_EQ(decoded.status, LdapDecodeStatus::kMessage);
    return std::move(decoded.message);
  };
  // Abandon (id 43) of request 41: that search's cursor goes, the other stays.
  ldap_abandon(connection, session, *request("300602012b500129"));
  EXPECT_EQ(session.paged_cursors->size(), 1u);
  ldap_unbind(connection, session, *request("30050201084200"));
  EXPECT_EQ(session.paged_cursors->size(), 0u);
}

// The fixture plays one connection: run() uses the same cursor table and user each time, so a
// cookie from one call can be handed to the next.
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
    // One search right on every DN is enough for these tests, and each cursor is made under this
    // very user record.
    user_.rules = {{"*", kRightSearch}};
  }

  // One request; the response controls are handed back.
  std::pair<SearchOutcome, std::vector<std::string>> run(const SearchArgs& args, const RequestControls& controls,
                                                         PagedCursors* cursors = nullptr, int message_id = 1) {
    std::unique_ptr<LdapMessage> message = search_message(args);
    SearchContext context;
    context.store = store_.get();
    context.speed = &speed_;
    context.user = &user_;
    context.controls = &controls;
    // Passing another table stands for a request on another connection.
    context.cursors = cursors ? cursors : &cursors_;
    context.message_id = message_id;
    std::vector<std::string> dns;
    SearchSink sink;
    sink.entry = [&](const BerBuffer& body) {
      dns.push_back(decode_entry(body).dn);
      return true;
    };
    // Braces are evaluated from left to right, so the search has filled dns through the sink
    // before it is copied into the pair.
    return {search_request(context, *message, sink), dns};
  }

  // The pointer leads into the outcome's own list, so it is valid just as long as the outcome; a
  // control that was not sent gives null.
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
    // EXPECT does not stop the function, so the null test here keeps a missing control from being
    // dereferenced. The cookie is then empty, which also ends a paging loop.
    EXPECT_TRUE(paged && ldap_parse_paged_results(paged->value, parsed));
    return parsed.cookie;
  }

  // Scope 1 takes the children of ou=p and leaves out ou=p itself, so an unfiltered search yields
  // the 25 users.
  SearchArgs args() {
    SearchArgs a;
    a.base = "ou=p";
    a.scope = 1;
    a.attributes = {"uid"};
    return a;
  }

  // The store keeps using the schema it was built on. Members are destroyed in reverse order, so
  // the schema has to be declared before the store.
  ShippedSchema schema_;
  std::unique_ptr<FakeSearchStore> store_;
  store::DATA_SPEED speed_{foundation::current_thread_identity()};
  UserRecord user_;
  PagedCursors cursors_;
};

// With 25 entries and a page size of 10 the pages hold 10, 10 and 5, and the third has the empty
// cookie. The sort order must hold across pages, so the list is checked as a whole.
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
    // The limit of ten pages stops the loop if the cookie should never become empty; the check for
    // 3 then reports it.
    ++pages;
  } while (!controls.paged.cookie.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(all.size(), 25u);
  // Ascending uidNumber: the last added first, every entry once.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(all[i], "uid=u" + std::to_string(24 - i) + ",ou=p");
}

// Three wrong uses are refused: a changed filter, another connection's table and an invented
// cookie. None of them may use up the cursor, since the real cookie has to work afterwards.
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
  PagedCursors elsewhere;  // another connection's table
  EXPECT_EQ(run(args(), controls, &elsewhere).first.code, kLdapUnwillingToPerform);
  controls.paged.cookie = "forged";
  EXPECT_EQ(run(args(), controls).first.code, kLdapUnwillingToPerform);
  // The genuine cookie still resumes where the first page stopped.
  controls.paged.cookie = cookie_of(first);
  auto [second, more] = run(args(), controls);
  EXPECT_EQ(second.code, kLdapSuccess);
  ASSERT_FALSE(more.empty());
  // The first page took u0 to u4, so the second begins with u5.
  EXPECT_EQ(more.front(), "uid=u5,ou=p");
}

// The limit of 6 is above the page size of 4, so no single page would reach it. The count must
// carry over: 4 entries, then the 2 that are left, then the size limit error and an empty cookie,
// because the search cannot go on.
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

// The first page walks the store once and keeps a cursor of names. Later pages fetch their entries
// by name, so the number of searches stays at 1 while entries_read rises by a page's worth.
TEST_F(PagedSearch, ALaterPageReadsOnlyItsOwnEntries) {
  RequestControls controls;
  controls.paged_requested = true;
  controls.paged.size = 10;
  auto [first, page1] = run(args(), controls);
  ASSERT_EQ(page1.size(), 10u);
  // The walk offered every match but handed over only the first page's entries.
  EXPECT_EQ(store_->searches, 1);
  EXPECT_EQ(store_->entries_handed, 10);
  // The first page's entries came with the walk itself, so none had to be read singly.
  EXPECT_EQ(store_->entries_read, 0);
  EXPECT_EQ(cursors_.size(), 1u);
  controls.paged.cookie = cookie_of(first);
  auto [second, page2] = run(args(), controls);
  EXPECT_EQ(page2.size(), 10u);
  EXPECT_EQ(page2.front(), "uid=u10,ou=p");
  EXPECT_EQ(store_->searches, 1);
  EXPECT_EQ(store_->entries_read, 10);
  // The estimate stays the whole result's on every page.
  LdapPagedResults parsed;
  ASSERT_TRUE(ldap_parse_paged_results(control(second, kLdapControlPagedResults)->value, parsed));
  EXPECT_EQ(parsed.size, 25u);
  // An entry removed meanwhile is left out, not answered as an error.
  store_->entries.erase(store::dn_key("uid=u20,ou=p"));
  controls.paged.cookie = cookie_of(second);
  auto [last, page3] = run(args(), controls);
  EXPECT_EQ(last.code, kLdapSuccess);
  // The last page would hold u20 to u24; with u20 gone, four remain and no other entry takes its
  // place.
  EXPECT_EQ(page3.size(), 4u);
  EXPECT_TRUE(cookie_of(last).empty());
  EXPECT_EQ(cursors_.size(), 0u);
}

TEST_F(PagedSearch, CursorGoesWithAbandonPageSizeZeroAndAnotherBind) {
  RequestControls controls;
  controls.paged_requested = true;
  controls.paged.size = 5;
  auto [first, dns] = run(args(), controls, nullptr, 41);
  ASSERT_EQ(cursors_.size(), 1u);
  // The first page was run under message id 41, so the cursor is found by that id.
  EXPECT_TRUE(cursors_.release_message(41));  // what an abandon of request 41 does
  controls.paged.cookie = cookie_of(first);
  EXPECT_EQ(run(args(), controls).first.code, kLdapUnwillingToPerform);

  controls.paged.cookie.clear();
  std::tie(first, dns) = run(args(), controls);
  controls.paged.cookie = cookie_of(first);
  // The cookie is still live here. Page size 0 together with it means success without entries, an
  // empty cookie and a released cursor.
  controls.paged.size = 0;  // the client ends the search
  auto [ended, none] = run(args(), controls);
  EXPECT_EQ(ended.code, kLdapSuccess);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(cookie_of(ended).empty());
  EXPECT_EQ(cursors_.size(), 0u);

  // A cursor made under other rights does not continue under these.
  controls.paged.size = 5;
  controls.paged.cookie.clear();
  std::tie(first, dns) = run(args(), controls);
  controls.paged.cookie = cookie_of(first);
  // The copy has the same rules as the first user, so the refusal does not come from differing
  // rights: the cursor is tied to the user record it was made under.
  UserRecord rebound = user_;
  std::unique_ptr<LdapMessage> message = search_message(args());
  SearchContext context;
  context.store = store_.get();
  context.speed = &speed_;
  context.user = &rebound;
  context.controls = &controls;
  context.cursors = &cursors_;
  // No entry callback is set, because the request must be refused before an entry is delivered.
  SearchSink sink;
  EXPECT_EQ(search_request(context, *message, sink).code, kLdapUnwillingToPerform);
}

// The window is taken after sorting. uidNumber is 1000 - i, so u24 with 976 comes first, and
// offset 1 with two after gives u24, u23 and u22.
TEST_F(PagedSearch, ListViewOverASortedResult) {
  RequestControls controls;
  controls.sort_requested = true;
  controls.sort_keys = {SortKey{nullptr, "uidNumber", "", false}};
  controls.list_view_requested = true;
  controls.list_view.by_offset = true;
  controls.list_view.offset = 1;
  // A content count of 0 means the client has no estimate, so the offset is taken as it stands
  // instead of being scaled.
  controls.list_view.content_count = 0;
  controls.list_view.before_count = 0;
  controls.list_view.after_count = 2;
  auto [outcome, dns] = run(args(), controls);
  EXPECT_EQ(outcome.code, kLdapSuccess);
  EXPECT_EQ(dns, (std::vector<std::string>{"uid=u24,ou=p", "uid=u23,ou=p", "uid=u22,ou=p"}));
  const ResponseControl* view = control(outcome, kLdapControlListViewResponse);
  ASSERT_NE(view, nullptr);
  // The arguments are the target position counted from 1, the size of the whole list and the
  // result, so 25 is expected although three entries were sent.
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
  // The error is reported in the list view control alone; the full list is still delivered, with 1
  // as the target position.
  EXPECT_EQ(view->value, ldap_encode_list_view_response(1, 25, kListViewSortControlMissing));
}

}  // namespace
}  // namespace kestrune::ldap
