// Virtual list view windows: the offset scaling, by-value targets, the
// error results, and requests whose 32-bit counts would wrap in 32 bits.
#include <gtest/gtest.h>

#include <limits>

#include "ldap/service/list_view.h"

namespace kestrune::ldap {
namespace {

// The four counts share one type, so the compiler will not catch a swap; rows pass before, after,
// offset, count.
LdapListViewRequest by_offset(std::uint32_t before, std::uint32_t after, std::uint32_t offset, std::uint32_t count) {
  LdapListViewRequest request;
  request.before_count = before;
  request.after_count = after;
  request.by_offset = true;
  request.offset = offset;
  request.content_count = count;
  return request;
}

// With a non-zero count the expected target is offset * total / count - 1, zero-based and rounded
// down. Start is target - before and finish is target + after + 1, one past the last entry, both
// cut to the list. Offset 7 of 7 on 30 entries gives 30 - 1 = 29, so two before and two after
// yield 27 to 30.
TEST(ListView, WindowsByOffset) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    LdapListViewRequest request;
    std::size_t total;
    std::size_t start, finish;
    std::int64_t target;
    int result;
  };
  const std::vector<Case> cases = {
      {"first ten of 100", by_offset(0, 9, 1, 100), 100, 0, 10, 0, 0},
      {"offset 50 of 100 on 200 entries", by_offset(0, 0, 50, 100), 200, 99, 100, 99, 0},
      {"offset equal to count: the last", by_offset(2, 2, 7, 7), 30, 27, 30, 29, 0},
      {"count 0: offset as is", by_offset(1, 1, 5, 0), 10, 3, 6, 4, 0},
      {"count equal to total", by_offset(0, 1, 3, 10), 10, 2, 4, 2, 0},
      {"before clamped at the start", by_offset(5, 0, 2, 10), 10, 0, 2, 1, 0},
      {"after clamped at the end", by_offset(0, 50, 9, 10), 10, 8, 10, 8, 0},
      {"offset past the end: the last", by_offset(0, 0, 40, 0), 10, 9, 10, 9, 0},
      {"offset 0: range error", by_offset(0, 0, 0, 10), 10, 0, 0, 0, kListViewOffsetRangeError},
      // 32-bit products would wrap: offset times total is about 2^63.
      {"huge offset and count", by_offset(0, 0, kMax - 1, kMax), 2000000000, 1999999998, 1999999999, 1999999998, 0},
      {"huge after count", by_offset(0, kMax, 3, 10), 10, 2, 10, 2, 0},
      {"huge before count", by_offset(kMax, 0, 8, 10), 10, 0, 8, 7, 0},
      {"empty list", by_offset(0, 5, 1, 0), 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ListViewWindow window = ldap_list_view_window(c.request, c.total, 0);
    EXPECT_EQ(window.start, c.start) << c.name;
    EXPECT_EQ(window.finish, c.finish) << c.name;
    EXPECT_EQ(window.target_index, c.target) << c.name;
    EXPECT_EQ(window.result, c.result) << c.name;
  }
}

// With by_offset not set, the last argument is the target itself: position 5 with one before
// starts at 4, and two after finish at 5 + 2 + 1 = 8.
TEST(ListView, WindowsByValueAndWithoutSort) {
  LdapListViewRequest request;
  request.before_count = 1;
  request.after_count = 2;
  ListViewWindow window = ldap_list_view_window(request, 20, 5);
  EXPECT_EQ(window.start, 4u);
  EXPECT_EQ(window.finish, 8u);
  EXPECT_EQ(window.target_index, 5);
  // No entry at or above the value: the target lies past the end.
  window = ldap_list_view_window(request, 20, 20);
  // Position 20 names none of the 20 entries, so the window holds just the one entry before it and
  // the two after are cut off.
  EXPECT_EQ(window.start, 19u);
  EXPECT_EQ(window.finish, 20u);

  // The error result comes with the whole list of 12 as its window, not an empty one.
  window = ldap_list_view_unsorted(12);
  EXPECT_EQ(window.result, kListViewSortControlMissing);
  EXPECT_EQ(window.start, 0u);
  EXPECT_EQ(window.finish, 12u);
}

TEST(ListView, ResponseValue) {
  ListViewWindow window = ldap_list_view_window(by_offset(0, 9, 1, 100), 100, 0);
  // Positions in the response count from 1, so target index 0 is sent as 1.
  EXPECT_EQ(ldap_list_view_response_value(window, 100), ldap_encode_list_view_response(1, 100, 0));
}

}  // namespace
}  // namespace kestrune::ldap
