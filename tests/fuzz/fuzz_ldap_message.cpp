// Fuzz target for the LDAP message reader: a stream of peer octets is cut
// into messages, decoded with their controls, and the controls' values are
// parsed; nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ldap/protocol/ldap_message.h"

using namespace kestrune::ldap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LdapSession session;
  session.max_pdu = 1 << 20;
  session.input.assign(reinterpret_cast<const char*>(data), size);
  for (int round = 0; round < 64; ++round) {
    LdapDecodeResult result;
    LdapTakeStatus status = ldap_take_message(session, true, result);
    if (status == LdapTakeStatus::kNeedMore || status == LdapTakeStatus::kFailed) break;
    if (status != LdapTakeStatus::kMessage) continue;
    (void)ber_dump_text(*result.message, "");
    if (!result.controls) continue;
    for (const LdapControl& control : ldap_parse_controls(*result.controls)) {
      std::vector<LdapSortKey> keys;
      LdapListViewRequest view;
      LdapPagedResults paged;
      (void)ldap_parse_sort_request(control.value, keys);
      (void)ldap_parse_list_view_request(control.value, view);
      (void)ldap_parse_paged_results(control.value, paged);
    }
    (void)ldap_trace_text(result.controls.get(), result.message.get());
  }
  return 0;
}
