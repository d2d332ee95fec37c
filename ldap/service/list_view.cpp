// Virtual list view windows; see list_view.h.
#include "ldap/service/list_view.h"

#include <algorithm>
#include <limits>

namespace kestrune::ldap {

namespace {

// Negative values become 0 and values above the 32-bit maximum become that maximum, so the
// narrowing cast never wraps.
std::uint32_t clamp32(std::int64_t value) {
  if (value < 0) return 0;
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

ListViewWindow ldap_list_view_unsorted(std::size_t total) {
  ListViewWindow window;
  window.start = 0;
  window.finish = total;
  window.log_finish = static_cast<std::int64_t>(total);
  window.target_index = 0;
  window.result = kListViewSortControlMissing;
  return window;
}

// Works out a 0-based target first, then spreads it by the before and after counts into the
// half-open range start to finish.
ListViewWindow ldap_list_view_window(const LdapListViewRequest& request, std::size_t total, std::size_t value_index) {
  ListViewWindow window;
  const std::int64_t w = static_cast<std::int64_t>(total);
  std::int64_t target = 0;  // 0-based
  if (w == 0) return window;  // nothing to window: an empty success
  if (request.by_offset) {
    const std::int64_t o = request.offset;
    const std::int64_t c = request.content_count;
    std::int64_t t;  // 1-based
    // The order of the tests matters: 1 and "equal to the client's count" pin the first and last
    // entry without scaling, and the test for 0 keeps the division below from dividing by zero.
    // Offset 50 of 100 over 200 entries gives t = 100, index 99.
    if (o == 1) {
      t = 1;
    } else if (o == c) {
      t = w;
    } else if (c == 0 || c == w) {
      t = o;
    } else {
      // The client's offset scaled to our count; 64 bits hold the product of
      // two 32-bit numbers.
      t = o * w / c;
    }
    if (t > w) t = w;  // past the end: the last entry
    target = t - 1;
    // Reached by offset 0, for example with a content count of 10: t is 0 and the target would be
    // -1.
    if (target < 0) {
      window.result = kListViewOffsetRangeError;
      target = 0;
    }
  } else {
    // May equal the total when no entry is greater or equal. With 10 entries and a before count of
    // 2, the window is then entries 8 and 9.
    target = static_cast<std::int64_t>(std::min(value_index, total));
  }
  window.target_index = target;
  const std::int64_t start = std::max<std::int64_t>(0, target - static_cast<std::int64_t>(request.before_count));
  const std::int64_t finish = target + static_cast<std::int64_t>(request.after_count);  // inclusive
  window.log_finish = finish;
  if (window.result == kListViewSuccess && finish < start) window.result = kListViewOffsetRangeError;
  if (window.result != kListViewSuccess || start >= w) {
    window.start = window.finish = total;
    if (window.result != kListViewSuccess) window.start = window.finish = 0;
    return window;
  }
  window.start = static_cast<std::size_t>(start);
  // The inclusive finish becomes one past the end, capped at the list: target 4 with 3 after gives
  // 8, or 6 in a list of 6.
  window.finish = static_cast<std::size_t>(std::min(finish + 1, w));
  return window;
}

std::string ldap_list_view_response_value(const ListViewWindow& window, std::size_t total) {
  return ldap_encode_list_view_response(clamp32(window.target_index + 1), clamp32(static_cast<std::int64_t>(total)),
                                        window.result);
}

}  // namespace kestrune::ldap
