// Virtual list views: the window of a sorted result that a list-view
// request asks for, by offset or by a value's position.
//
// The one idea: the request's counts are 32-bit numbers chosen by the peer,
// so every step ("offset times count first", "target plus after count") is
// done in 64 bits and clamped to the list; no request can wrap around and
// select entries it did not ask for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/result.h"
#include "ldap/protocol/ldap_message.h"

namespace kestrune::ldap {

// virtualListViewResult codes given here, from the one table of result codes.
inline constexpr int kListViewSuccess = foundation::kLdapSuccess;
inline constexpr int kListViewSortControlMissing = foundation::kLdapSortControlMissing;
inline constexpr int kListViewOffsetRangeError = foundation::kLdapOffsetRangeError;

struct ListViewWindow {
  std::size_t start = 0;   // first index sent
  std::size_t finish = 0;  // one past the last index sent
  std::int64_t target_index = 0;  // 0-based, as the response reports it plus one
  std::int64_t log_finish = 0;    // the inclusive finish the log line shows
  int result = kListViewSuccess;
};

// The window over `total` sorted entries. `value_index` is the
// greater-or-equal position for a request by value (ignored by offset).
ListViewWindow ldap_list_view_window(const LdapListViewRequest& request, std::size_t total, std::size_t value_index);

// The window when no sort control came with the list view: every entry,
// result 60.
ListViewWindow ldap_list_view_unsorted(std::size_t total);

// The response control value: target position (1-based), content count,
// result, each clamped to what the 32-bit fields hold.
std::string ldap_list_view_response_value(const ListViewWindow& window, std::size_t total);

}  // namespace kestrune::ldap
