// The abandon operation. Every request is complete, its response written,
// before the next one is read, so by the time an abandon arrives the
// operation it names has already ended: there is nothing to cancel and,
// by RFC 4511 4.11, nothing to answer. What an abandoned paged search left
// for its next page is released.
#include <string>

#include "foundation/log.h"
#include "ldap/service/operation_table.h"
#include "ldap/service/paged_results.h"

namespace kestrune::ldap {

void ldap_abandon(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  // The id octets are a peer's INTEGER: shown as its number, never as raw
  // octets in the log.
  std::string_view octets = request.string(0);
  unsigned long long abandoned = 0;
  for (std::size_t i = 0; i < octets.size() && i < 8; ++i) {
    abandoned = (abandoned << 8) | static_cast<unsigned char>(octets[i]);
  }
  const std::string shown = std::to_string(abandoned);
  if (session.paged_cursors && abandoned <= 0x7FFFFFFFull) {
    session.paged_cursors->release_message(static_cast<int>(abandoned));
  }
  foundation::log_debug("NLDAP:%s: ABANDON_RESPONCE: (msgid=%d) %s", connection.identity.c_str(), request.id,
                        shown.c_str());
}

}  // namespace kestrune::ldap
