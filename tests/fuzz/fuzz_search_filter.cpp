// Fuzz target for search filters off the wire: peer octets are decoded as a
// filter element, turned into the store's tree, prepared and evaluated on
// an empty record, and digested for a paged cookie; nothing may crash,
// recurse without bound or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ldap/protocol/ber.h"
#include "ldap/service/paged_results.h"
#include "ldap/service/search_filter.h"
#include "schema/schema.h"
#include "store/bin_record.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The filter is element 6 of a request: wrap it so it decodes as an element.
  ldap::BerBuffer wrapped;
  wrapped.put_header(ldap::kBerSequence, size);
  wrapped.put_bytes(data, size);
  std::unique_ptr<ldap::BerList> list = ldap::ber_decode(wrapped.view());
  if (!list || list->failed()) return 0;
  for (const ldap::BerElement& element : list->elements) {
    ldap::FilterDecodeResult result = ldap::ldap_decode_filter(element);
    if (!result.root) continue;
    static schema::Schema schema;
    store::search_rearrange(*result.root, schema);
    store::ParsedRecord record;
    record.dn = "cn=fuzz";
    (void)store::filter_matches(*result.root, record, schema, store::FilterScope{"", 0});
    ldap::PagedSearchShape shape;
    shape.filter = result.root.get();
    (void)ldap::ldap_paged_digest(shape);
  }
  return 0;
}
