// Paged-results cursors and their cookies; see paged_results.h.
#include "ldap/service/paged_results.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "foundation/strings.h"

namespace kestrune::ldap {

namespace {

constexpr std::size_t kCookieSize = 16;  // random octets

// FNV-1a over length-prefixed pieces, seeded once per process.
class Digest {
 public:
  // The seed is folded into the FNV offset basis, so equal searches give equal digests within one
  // process but not across a restart.
  explicit Digest(std::uint64_t seed) : state_(0xcbf29ce484222325ull ^ seed) {}
  // The length goes in ahead of the octets so that neighbouring pieces cannot run together: "ab"
  // then "c" differs from "a" then "bc".
  void bytes(std::string_view data) {
    number(data.size());
    for (unsigned char c : data) mix(c);
  }
  // Used for names and DNs, so a client that sends "DC=X" on one page and "dc=x" on the next still
  // continues the same search.
  void lower(std::string_view data) {
    number(data.size());
    for (unsigned char c : data) mix(static_cast<unsigned char>(foundation::ascii_lower(static_cast<char>(c))));
  }
  void number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(value >> (8 * i)));
  }
  // Walks the tree in preorder. A missing child still mixes in a marker, which makes the shape of
  // the tree count as well as its nodes. The filter value goes in with its case kept, so changing
  // the case of a value between pages makes it another search.
  void filter(const store::FilterNode* node) {
    if (node == nullptr) {
      number(0xFFFFFFFFull);
      return;
    }
    number(static_cast<std::uint64_t>(node->operation));
    number(static_cast<std::uint64_t>(node->matching_rule));
    number(node->dn_attributes ? 1 : 0);  // (ou:dn:=x) is another search than (ou=x)
    if (node->attribute) lower(*node->attribute);
    bytes(node->value);
    filter(node->first.get());
    filter(node->second.get());
  }
  std::uint64_t value() const { return state_; }

 private:
  void mix(unsigned char c) {
    state_ ^= c;
    state_ *= 0x100000001b3ull;
  }
  std::uint64_t state_;
};

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return value ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  return seed;
}

// One generator serves every connection of the process, hence the lock. Each draw yields 8 octets,
// so a 16-octet cookie takes two.
std::string random_cookie() {
  static std::mutex guard;
  static std::mt19937_64 generator(process_seed() ^ std::random_device()());
  std::lock_guard<std::mutex> hold(guard);
  std::string cookie;
  while (cookie.size() < kCookieSize) {
    std::uint64_t value = generator();
    for (int i = 0; i < 8 && cookie.size() < kCookieSize; ++i) cookie.push_back(static_cast<char>(value >> (8 * i)));
  }
  return cookie;
}

}  // namespace

// The page size is no part of the shape, so a client may change it from page to page. Attribute
// names and sort keys count in the order sent: "cn, sn" and "sn, cn" are two searches.
std::uint64_t ldap_paged_digest(const PagedSearchShape& shape) {
  Digest digest(process_seed());
  digest.lower(shape.base);
  digest.number(static_cast<std::uint64_t>(shape.scope));
  digest.number(static_cast<std::uint64_t>(shape.deref));
  digest.number(static_cast<std::uint64_t>(shape.size_limit));
  digest.number(shape.types_only ? 1 : 0);
  digest.filter(shape.filter);
  if (shape.attributes) {
    digest.number(shape.attributes->size());
    for (const std::string& name : *shape.attributes) digest.lower(name);
  }
  if (shape.sort_keys) {
    digest.number(shape.sort_keys->size());
    for (const SortKey& key : *shape.sort_keys) {
      digest.lower(key.attribute);
      digest.number(key.reverse ? 1 : 0);
    }
  }
  return digest.value();
}

// The caller must already hold lock_, which is not recursive. A cursor exactly kPagedCursorAge old
// is still kept.
void PagedCursors::expire(Clock::time_point now) {
  std::erase_if(held_, [&](const Held& held) { return now - held.cursor.made > kPagedCursorAge; });
}

std::string PagedCursors::keep(PagedCursor cursor) {
  std::lock_guard<std::mutex> hold(lock_);
  const Clock::time_point now = now_();
  // Expired cursors go first, so a live one is dropped only when the table is full of live ones.
  expire(now);
  if (held_.size() >= kMostPagedCursors) {
    auto oldest = std::min_element(held_.begin(), held_.end(),
                                   [](const Held& a, const Held& b) { return a.cursor.made < b.cursor.made; });
    held_.erase(oldest);
  }
  // The age counts from this call, whatever `made` held on entry.
  cursor.made = now;
  Held held{random_cookie(), std::move(cursor)};
  // Copied before `held` is moved into the table, which would leave its cookie unspecified.
  std::string cookie = held.cookie;
  held_.push_back(std::move(held));
  return cookie;
}

// A cookie works once: after kFound a second take of it gives kUnknown, as does an expired one.
// `out` is written only on kFound.
PagedCursors::Taken PagedCursors::take(std::string_view cookie, std::uint64_t digest, PagedCursor& out) {
  std::lock_guard<std::mutex> hold(lock_);
  expire(now_());
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->cookie != cookie) continue;
    if (it->cursor.digest != digest) return Taken::kOtherSearch;
    out = std::move(it->cursor);
    held_.erase(it);
    return Taken::kFound;
  }
  return Taken::kUnknown;
}

bool PagedCursors::release_message(int message_id) {
  std::lock_guard<std::mutex> hold(lock_);
  return std::erase_if(held_, [&](const Held& held) { return held.cursor.message_id == message_id; }) > 0;
}

void PagedCursors::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  held_.clear();
}

std::size_t PagedCursors::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return held_.size();
}

// The order of the calls is the encoding: both fields are written first, then rewrap encloses them
// in the SEQUENCE. In RFC 2696 an empty cookie tells the client that no pages remain.
std::string ldap_encode_paged_response(std::uint32_t size_estimate, std::string_view cookie) {
  BerBuffer value;
  value.put_integer(size_estimate);
  value.put_octet_string(cookie);
  value.rewrap(kBerSequence);
  return value.release();
}

}  // namespace kestrune::ldap
