// Fuzz target for the BER decoder: any octets must decode or fail cleanly,
// and every walk of a decoded tree (accessors, dump) must stay in bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ldap/protocol/ber.h"

namespace {

using kestrune::ldap::BerList;

void walk(const BerList& list, int depth) {
  for (std::size_t i = 0; i < list.count() + 1; ++i) {
    (void)list.kind(i);
    (void)list.number(i);
    (void)list.string(i);
    (void)list.size(i);
    (void)list.class_marker(i);
    if (const BerList* inner = list.list(i)) walk(*inner, depth + 1);
  }
  (void)list.values();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view octets(reinterpret_cast<const char*>(data), size);
  auto list = kestrune::ldap::ber_decode(octets);
  if (!list) return 0;
  walk(*list, 0);
  (void)kestrune::ldap::ber_dump_text(*list, "  ");
  return 0;
}
