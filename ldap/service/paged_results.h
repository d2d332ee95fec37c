// Simple paged results (RFC 2696, 1.2.840.113556.1.4.319): the pages of one
// search, handed out a requested number of entries at a time.
//
// The one idea: the server keeps no state between pages. A cookie carries
// the position reached and a digest of everything that shapes the result
// (base, scope, filter, attributes, sort keys, and the connection), so the
// next page re-runs the same search and cuts the next slice, and a cookie
// presented with any other search - or on another connection - is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/service/ldap_connection.h"
#include "store/filter.h"

namespace kestrune::ldap {

// What a search looks like to the cookie.
struct PagedSearchShape {
  const void* session = nullptr;  // the connection's session: cookies do not travel
  std::string_view base;
  int scope = 0;
  int deref = 0;
  int size_limit = 0;
  bool types_only = false;
  const store::FilterNode* filter = nullptr;
  const std::vector<std::string>* attributes = nullptr;
  const std::vector<SortKey>* sort_keys = nullptr;
};

std::uint64_t ldap_paged_digest(const PagedSearchShape& shape);

// The cookie for the page that starts at `offset`.
std::string ldap_paged_cookie(std::uint64_t digest, std::uint64_t offset);

// The offset an incoming cookie resumes at: 0 for the empty cookie (a new
// search), nothing for a cookie that is not one of this search's.
std::optional<std::uint64_t> ldap_paged_resume(std::string_view cookie, std::uint64_t digest);

// One page of `total` entries.
struct PagedSlice {
  std::size_t start = 0;
  std::size_t finish = 0;  // one past the last entry of the page
  std::string cookie;      // empty on the last page
};

// The page of `page_size` entries from `offset`. A page size of 0 ends the
// search (RFC 2696 3): no entries and the empty cookie.
PagedSlice ldap_paged_slice(std::uint64_t digest, std::uint64_t offset, std::uint32_t page_size, std::size_t total);

// The response control value: SEQUENCE { size estimate, cookie }.
std::string ldap_encode_paged_response(std::uint32_t size_estimate, std::string_view cookie);

}  // namespace kestrune::ldap
