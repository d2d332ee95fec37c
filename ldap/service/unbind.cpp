// The unbind operation: the client is leaving. Nothing is sent back; the
// read loop ends after this request.
#include "foundation/log.h"
#include "ldap/service/operation_table.h"
#include "ldap/service/paged_results.h"

namespace kestrune::ldap {

void ldap_unbind(net::Connection& connection, LdapServerSession& session, const LdapMessage&) {
  session.control->stop = 1;
  if (session.paged_cursors) session.paged_cursors->clear();
  foundation::log_debug("NLDAP:%s: UNBIND_RESPONCE: Success", connection.identity.c_str());
}

}  // namespace kestrune::ldap
