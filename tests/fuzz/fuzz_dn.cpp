// DNs and values from clients (bases, entry names, DN-valued attributes,
// assertions): any octets either have no normal form or one that is its own
// normal form, whose comparison key is its own key, and whose multi-valued
// RDNs keep their AVAs; string preparation is idempotent on any octets.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "schema/string_prep.h"
#include "store/dn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto normal = store::dn_normal_form(text)) {
    auto again = store::dn_normal_form(*normal);
    if (!again || *again != *normal) std::abort();
    auto parsed = store::dn_parse(text);
    auto reparsed = store::dn_parse(*normal);
    if (!parsed || !reparsed || parsed->size() != reparsed->size()) std::abort();
    for (std::size_t i = 0; i < parsed->size(); ++i)
      if ((*parsed)[i].size() != (*reparsed)[i].size()) std::abort();
    const std::string key = store::dn_key(*normal);
    if (store::dn_key(key) != key) std::abort();
    if (!store::dn_equal(*normal, *normal) || !store::dn_is_under(*normal, *normal, true)) std::abort();
  }
  for (auto kind : {schema::PrepKind::kCaseIgnore, schema::PrepKind::kCaseExact, schema::PrepKind::kTelephone,
                    schema::PrepKind::kNumeric}) {
    const std::string prepared = schema::string_prep(text, kind);
    if (schema::string_prep(prepared, kind) != prepared) std::abort();
  }
  return 0;
}
