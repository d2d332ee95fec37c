// The LDAP operations the server answers: one row per request operation with
// the name its log lines use and its handler. The connection handler
// dispatches through this table only, so adding or replacing an operation
// touches one row.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/service/ldap_connection.h"

namespace kestrune::ldap {

struct LdapOperationEntry {
  int operation;     // request operation number (application tag)
  const char* name;  // as "Command '%s'" logs it
  LdapHandler handler;
};

// The table, in dispatch order.
std::span<const LdapOperationEntry> ldap_operation_table();
// The row of `operation`, or null when the server does not know it.
const LdapOperationEntry* ldap_find_operation(int operation);

// The response operation a refusal or result for `request_operation` goes
// out as: the search done (5) for a search, otherwise the request's number
// plus one; -1 for unbind and abandon, which have no response.
int ldap_response_operation(int request_operation);

// ---- Handlers ----
void ldap_bind(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);
void ldap_unbind(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);
void ldap_abandon(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);
void ldap_extended(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);

// One attribute of the RootDSE answer.
struct RootDseAttribute {
  std::string name;
  std::vector<std::string> values;
};
// The RootDSE as this server describes itself: the store's "dc=RootDSE"
// entry when it has one, with the extended operations added; otherwise the
// same description built here from the settings.
std::vector<RootDseAttribute> ldap_root_dse(LdapServerSession& session);

// The extended operations answered (RootDSE supportedExtension).
std::span<const std::string_view> ldap_supported_extensions();

}  // namespace kestrune::ldap
