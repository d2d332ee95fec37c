// Simple paged results (RFC 2696, 1.2.840.113556.1.4.319): the pages of one
// search, handed out a requested number of entries at a time.
//
// The one idea: the first page runs the search once and leaves what is left
// of it - the DNs still to send, in order, with the rights found for each -
// in a cursor kept by the connection; a later page takes the cursor back by
// its cookie and reads only its own entries, so a page costs the page. The
// cookie is a random token that means nothing outside the connection's own
// table; a digest of everything that shapes the result (base, scope,
// filter, attributes, sort keys) ties it to the one search it continues.
// Cursors are few and short-lived: at most kMostPagedCursors per
// connection, none older than kPagedCursorAge, and every one goes with an
// abandon of its request, an unbind or the end of the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/service/ldap_connection.h"
#include "store/filter.h"

namespace kestrune::ldap {

// What a search looks like to the cookie.
struct PagedSearchShape {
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

inline constexpr std::size_t kMostPagedCursors = 8;
inline constexpr std::chrono::seconds kPagedCursorAge{600};

// One entry still to be sent.
struct PagedItem {
  std::string dn;
  int rights = 0;  // the caller's on the entry when the search ran
};

// What is left of one paged search.
struct PagedCursor {
  std::uint64_t digest = 0;
  const void* user = nullptr;  // the rights record in force: a bind ends the search
  std::shared_ptr<const void> user_hold;  // keeps `user` from being reused meanwhile
  std::vector<PagedItem> items;
  std::size_t next = 0;        // first item of the next page
  std::uint32_t size_estimate = 0;
  bool size_exceeded = false;  // the size limit cut the result: told after the last page
  int message_id = 0;          // of the request that sent the last page
  std::chrono::steady_clock::time_point made;
};

// The cursors of one connection. Guarded by its own lock: an abandon is
// read on the connection's thread, but the close of a module may clear.
class PagedCursors {
 public:
  using Clock = std::chrono::steady_clock;
  PagedCursors() = default;
  PagedCursors(const PagedCursors&) = delete;
  PagedCursors& operator=(const PagedCursors&) = delete;

  // Keeps `cursor` and returns its cookie; the oldest cursor goes when the
  // table is full, and every expired one at once.
  std::string keep(PagedCursor cursor);
  // The cursor of `cookie` when it continues the search of `digest`,
  // removed from the table. A cookie of another search leaves its cursor
  // where it is (the client may still continue that one).
  enum class Taken { kFound, kUnknown, kOtherSearch };
  Taken take(std::string_view cookie, std::uint64_t digest, PagedCursor& out);
  // Drops the cursor whose last page answered `message_id` (an abandon).
  bool release_message(int message_id);
  void clear();
  std::size_t size() const;

  // Tests move the clock.
  void set_clock_for_testing(Clock::time_point (*now)()) { now_ = now; }

 private:
  struct Held {
    std::string cookie;
    PagedCursor cursor;
  };
  void expire(Clock::time_point now);

  mutable std::mutex lock_;
  std::vector<Held> held_;
  Clock::time_point (*now_)() = &Clock::now;
};

// The response control value: SEQUENCE { size estimate, cookie }.
std::string ldap_encode_paged_response(std::uint32_t size_estimate, std::string_view cookie);

}  // namespace kestrune::ldap
