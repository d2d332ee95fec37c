// Stateless paged-results cookies; see paged_results.h.
#include "ldap/service/paged_results.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "foundation/strings.h"

namespace kestrune::ldap {

namespace {

constexpr std::size_t kCookieSize = 16;  // 8 octets offset, 8 octets digest, big-endian

// FNV-1a over length-prefixed pieces, seeded once per process so that a
// cookie of an earlier run never resumes in this one.
class Digest {
 public:
  explicit Digest(std::uint64_t seed) : state_(0xcbf29ce484222325ull ^ seed) {}
  void bytes(std::string_view data) {
    number(data.size());
    for (unsigned char c : data) mix(c);
  }
  void lower(std::string_view data) {
    number(data.size());
    for (unsigned char c : data) mix(static_cast<unsigned char>(foundation::ascii_lower(static_cast<char>(c))));
  }
  void number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(value >> (8 * i)));
  }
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

void put64(std::string& out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get64(std::string_view in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

}  // namespace

std::uint64_t ldap_paged_digest(const PagedSearchShape& shape) {
  Digest digest(process_seed());
  digest.number(reinterpret_cast<std::uintptr_t>(shape.session));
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

std::string ldap_paged_cookie(std::uint64_t digest, std::uint64_t offset) {
  std::string cookie;
  put64(cookie, offset);
  put64(cookie, digest);
  return cookie;
}

std::optional<std::uint64_t> ldap_paged_resume(std::string_view cookie, std::uint64_t digest) {
  if (cookie.empty()) return 0;
  if (cookie.size() != kCookieSize) return std::nullopt;
  if (get64(cookie.substr(8)) != digest) return std::nullopt;
  return get64(cookie.substr(0, 8));
}

PagedSlice ldap_paged_slice(std::uint64_t digest, std::uint64_t offset, std::uint32_t page_size, std::size_t total) {
  PagedSlice slice;
  const std::uint64_t end = total;
  const std::uint64_t start = std::min(offset, end);
  slice.start = slice.finish = static_cast<std::size_t>(start);
  if (page_size == 0) return slice;
  const std::uint64_t finish = std::min(end, start + page_size);  // no wrap: both below 2^33
  slice.finish = static_cast<std::size_t>(finish);
  if (finish < end) slice.cookie = ldap_paged_cookie(digest, finish);
  return slice;
}

std::string ldap_encode_paged_response(std::uint32_t size_estimate, std::string_view cookie) {
  BerBuffer value;
  value.put_integer(size_estimate);
  value.put_octet_string(cookie);
  value.rewrap(kBerSequence);
  return value.release();
}

}  // namespace kestrune::ldap
