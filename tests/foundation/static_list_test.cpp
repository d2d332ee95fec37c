// StaticList cursor rules and both sorts.
#include "foundation/static_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrune::foundation {
namespace {

// Exercises StaticList through its public calls: where the cursor stands after inserts, removals,
// back() and rewind(), and what the two sorts produce and log. numbers() builds a list in argument
// order and contents() turns it back into a vector for comparison. get(i) leaves the cursor on i +
// 1, next() returns the item under it and moves on, and -1 stands for past the end, so the order
// of calls inside a cursor test matters. The log texts of the sorts collect in the global g_debug,
// which is cleared before each logged sort.
StaticList<int> numbers(std::initializer_list<int> values) {
  StaticList<int> list;
  for (int v : values) list.add(v);
  return list;
}

std::vector<int> contents(const StaticList<int>& list) { return list.items(); }

TEST(StaticList, InsertMovesACursorAtOrPastThePosition) {
  StaticList<int> list = numbers({10, 11, 12, 13});
  list.get(1);  // cursor 2
  ASSERT_EQ(list.cursor(), 2);
  // Position 0 lies before cursor 2, so the items from 10 on shift up by one and the cursor goes
  // to 3, where 12 now stands.
  EXPECT_EQ(list.insert(9, 0), 0);
  EXPECT_EQ(list.cursor(), 3);
  EXPECT_EQ(*list.next(), 12);  // the iteration still resumes at the same item
  // The list holds five items here, so 50 becomes 5, and the index returned is the one really
  // used.
  EXPECT_EQ(list.insert(99, 50), 5);  // past the end appends
  EXPECT_EQ(contents(list), (std::vector<int>{9, 10, 11, 12, 13, 99}));
  EXPECT_EQ(list.insert(1, -1), kStaticMissing);
}

TEST(StaticList, RemoveCurrentDuringIterationContinuesWithTheNext) {
  StaticList<int> list = numbers({1, 2, 3, 4, 5});
  std::vector<int> seen;
  list.rewind();
  while (int* item = list.next()) {
    seen.push_back(*item);
    // next() has already moved on, so the item to remove lies just before the cursor. For item 2
    // the cursor is 2: index 1 goes, the cursor drops to 1, and 3 now stands there.
    if (*item % 2 == 0) list.remove_current();
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(contents(list), (std::vector<int>{1, 3, 5}));
  // After the last item the cursor is -1 and remove_current takes the last.
  list.rewind();
  while (list.next() != nullptr) {
  }
  EXPECT_EQ(list.remove_current(), 5);
}

TEST(StaticList, RemoveAtCursorRules) {
  struct Case {
    int cursor_item;  // get(cursor_item - 1) puts the cursor on cursor_item
    int remove;
    int expected_cursor;
  };
  // List 0..4; the cursor sits on index 3.
  const std::vector<Case> cases = {
      {3, 1, 2},   // removed before the cursor: moves down
      {3, 3, 3},   // on the cursor, not the last: stays
      {3, 4, 3},   // after the cursor: unchanged
  };
  for (const Case& c : cases) {
    StaticList<int> list = numbers({0, 1, 2, 3, 4});
    list.get(c.cursor_item - 1);
    ASSERT_EQ(list.cursor(), c.cursor_item);
    ASSERT_TRUE(list.remove_at(c.remove).has_value());
    EXPECT_EQ(list.cursor(), c.expected_cursor) << c.remove;
  }
  StaticList<int> list = numbers({0, 1, 2, 3, 4});
  list.get(3);  // cursor on 4, the last item
  list.remove_at(4);
  // Index 4 no longer exists, so the cursor steps back to the new last item.
  EXPECT_EQ(list.cursor(), 3);
  EXPECT_FALSE(list.remove_at(7).has_value());
  StaticList<int> one = numbers({7});
  one.rewind();
  one.remove_at(0);
  // Stepping back from index 0 gives -1, the same value as past the end.
  EXPECT_EQ(one.cursor(), -1);
  EXPECT_TRUE(one.empty());
}

TEST(StaticList, BackFollowsItsFormula) {
  // From -1 (past the end) back(1) lands on the last item: 5 + (-2) + 1 = 4.
  StaticList<int> list = numbers({0, 1, 2, 3, 4});
  EXPECT_EQ(list.cursor(), -1);
  EXPECT_EQ(list.back(1), 4);
  EXPECT_EQ(*list.next(), 4);
  list.get(1);  // cursor 2
  EXPECT_EQ(list.back(2), 0);
  // Nothing lies before index 0. The failed call also moves the cursor to -1, so a later back()
  // counts from the end.
  EXPECT_EQ(list.back(1), kStaticCursorRange);
  EXPECT_EQ(list.cursor(), -1);
  list.get(0);  // cursor 1
  EXPECT_EQ(list.back(9), kStaticCursorRange);
}

TEST(StaticList, GetNextRewindAndNullItems) {
  StaticList<const char*> list;
  // A null item is refused and takes no index, so "a" gets 0. An empty slot has to be made with
  // add_empty().
  EXPECT_EQ(list.add(nullptr), kStaticMissing);
  EXPECT_EQ(list.add("a"), 0);
  EXPECT_EQ(list.add_empty(), 1);
  EXPECT_EQ(*list.at(1), nullptr);
  EXPECT_EQ(list.get(5), nullptr);
  // The result is the address of the slot, so it is not null although the slot holds a null
  // pointer.
  EXPECT_NE(list.get(1), nullptr);
  EXPECT_EQ(list.cursor(), -1);
  StaticList<int> empty;
  empty.rewind();
  EXPECT_EQ(empty.cursor(), -1);
  EXPECT_EQ(empty.next(), nullptr);
}

TEST(StaticList, AppendAllReverseClear) {
  StaticList<int> a = numbers({1, 2});
  StaticList<int> b = numbers({3, 4, 5});
  a.append_all(b);
  a.reverse();
  EXPECT_EQ(contents(a), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(b.size(), 3);
  a.clear();
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.cursor(), -1);
}

std::vector<std::string> g_debug;
// vsnprintf cuts a message to 255 characters and still ends it with a zero, so the push_back reads
// a proper string.
void debug_writer(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  g_debug.push_back(buffer);
}

TEST(StaticListSort, BothSortsOrderAndLog) {
  const std::vector<std::vector<int>> inputs = {
      {}, {1}, {2, 1}, {5, 3, 9, 1, 1, 7, 0, 3}, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1},
  };
  for (const auto& input : inputs) {
    StaticList<int> plain;
    StaticList<int> with_context;
    for (int v : input) {
      plain.add(v);
      with_context.add(v);
    }
    std::vector<int> expected = input;
    std::sort(expected.begin(), expected.end());
    plain.sort([](int a, int b) { return a - b; });
    int calls = 0;
    with_context.sort_with_context(calls, [](int a, int b, int& count) {
      ++count;
      return a < b ? -1 : (a > b ? 1 : 0);
    });
    EXPECT_EQ(contents(plain), expected);
    EXPECT_EQ(contents(with_context), expected);
  }
  g_debug.clear();
  StaticList<int> list = numbers({3, 1, 2});
  list.set_debug(debug_writer);
  list.sort([](int a, int b) { return a - b; });
  EXPECT_EQ(g_debug, (std::vector<std::string>{"STATIC: Sorting 3 items (qsort)",
                                                "STATIC: Exited on cycle 1"}));
  g_debug.clear();
  int unused = 0;
  // The list is already ascending from the sort above, so the final 3, 2, 1 can come only from
  // this call.
  list.sort_with_context(unused, [](int a, int b, int&) { return b - a; });
  EXPECT_EQ(g_debug, (std::vector<std::string>{"STATIC: Sorting 3 items",
                                                "STATIC: Exited on cycle 0/2"}));
  EXPECT_EQ(contents(list), (std::vector<int>{3, 2, 1}));
}

TEST(StaticListSort, InconsistentComparatorStaysInBounds) {
  // A comparator that is no order at all must still end and keep every item.
  StaticList<int> list;
  for (int i = 0; i < 500; ++i) list.add(i % 17);
  unsigned state = 0;  // unsigned: the generator wraps without undefined overflow
  list.sort_with_context(state, [](int a, int b, unsigned& s) {
    s = s * 1103515245 + 12345;
    // One bit of the changing state picks the direction, so the same pair may compare differently
    // each time.
    return ((s >> 16) & 1) ? (a - b) : (b - a);
  });
  EXPECT_EQ(list.size(), 500);
  // No order can be expected here, so the sum stands in for the contents: 29 full rounds of 136
  // plus 0 to 6 make 3965.
  long sum = 0;
  for (int v : list) sum += v;
  long expected = 0;
  for (int i = 0; i < 500; ++i) expected += i % 17;
  EXPECT_EQ(sum, expected);
}

TEST(StaticListSort, LargeListIsSorted) {
  StaticList<int> list;
  list.set_growth(100);
  // 7919 and 20011 share no factor and i stays below 20011, so all values differ. The largest
  // product, 158372081, fits in an int.
  for (int i = 0; i < 20000; ++i) list.add((i * 7919) % 20011);
  int unused = 0;
  list.sort_with_context(unused, [](int a, int b, int&) { return a < b ? -1 : (a > b ? 1 : 0); });
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

}  // namespace
}  // namespace kestrune::foundation
