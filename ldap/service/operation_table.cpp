// The operation table, and the two stand-ins that keep its search and update
// rows answering until their handlers land: the base-object search of the
// RootDSE (what every client reads first to learn the server) and a clear
// unwillingToPerform for the rest.
#include "ldap/service/operation_table.h"

#include <array>
#include <cstdio>

#include "foundation/date_time.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/ldap_setup.h"

namespace kestrune::ldap {

namespace {

// Dispatch order. The search and update rows are replaced by their handlers
// (search.cpp, modify.cpp, add.cpp, delete.cpp, modrdn.cpp, compare.cpp).
constexpr std::array<LdapOperationEntry, 10> kOperationTable{{
    {kLdapBindRequest, "BIND", ldap_bind},
    {kLdapUnbindRequest, "UNBIND", ldap_unbind},
    {kLdapSearchRequest, "SEARCH", ldap_search_root_dse},
    {kLdapModifyRequest, "MODIFY", ldap_not_yet_served},
    {kLdapAddRequest, "ADD", ldap_not_yet_served},
    {kLdapDelRequest, "DEL", ldap_not_yet_served},
    {kLdapModDnRequest, "MOD_RND", ldap_not_yet_served},
    {kLdapCompareRequest, "COMPARE", ldap_not_yet_served},
    {kLdapAbandonRequest, "ABANDON", ldap_abandon},
    {kLdapExtendedRequest, "EXTENTED", ldap_extended},
}};

constexpr std::string_view kRootDse = "dc=RootDSE";
constexpr int kScopeBase = 0;

// The name the client asked for when it asked for this attribute, or null
// when it did not; `all` when it asked for every attribute.
const std::string* requested_as(const std::vector<std::string>& requested, std::string_view name) {
  for (const std::string& want : requested) {
    if (foundation::equals_ignore_case(want, name)) return &want;
  }
  return nullptr;
}

}  // namespace

std::span<const LdapOperationEntry> ldap_operation_table() { return kOperationTable; }

const LdapOperationEntry* ldap_find_operation(int operation) {
  for (const LdapOperationEntry& row : kOperationTable) {
    if (row.operation == operation) return &row;
  }
  return nullptr;
}

int ldap_response_operation(int request_operation) {
  switch (request_operation) {
    case kLdapUnbindRequest:
    case kLdapAbandonRequest:
      return -1;
    case kLdapSearchRequest:
      return kLdapSearchResultDone;
    default:
      return request_operation + 1;
  }
}

void ldap_not_yet_served(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  const LdapOperationEntry* row = ldap_find_operation(request.type);
  const char* name = row ? row->name : "?";
  foundation::log_info("NLDAP:%s: %s: Not served by this server yet", connection.identity.c_str(), name);
  char text[100];
  std::snprintf(text, sizeof text, "Operation '%s' is not available on this server", name);
  int response = ldap_response_operation(request.type);
  if (response >= 0) ldap_send_result(session, response, kLdapUnwillingToPerform, "", request.id, text);
}

void ldap_search_root_dse(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  const std::string_view base = request.string(0);
  const int scope = static_cast<int>(request.number(1));
  const bool root = (base.empty() && scope == kScopeBase) || foundation::equals_ignore_case(base, kRootDse);
  if (!root) {
    ldap_not_yet_served(connection, session, request);
    return;
  }
  const bool types_only = request.number(5) != 0;
  std::vector<std::string> requested;
  if (const BerList* names = request.list(7)) requested = names->values();
  // No names, "*" or "+" (RFC 3673) ask for everything: the RootDSE holds
  // nothing but what a client reads it for.
  const bool all = requested.empty() || requested_as(requested, "*") || requested_as(requested, "+");

  BerBuffer attributes;
  for (const RootDseAttribute& attribute : ldap_root_dse(session)) {
    const std::string* as = all ? nullptr : requested_as(requested, attribute.name);
    if (!all && as == nullptr) continue;
    const std::string& type = as ? *as : attribute.name;
    if (types_only) {
      ldap_put_entry_attribute(attributes, type, {});
    } else {
      ldap_put_entry_attribute(attributes, type, attribute.values);
    }
  }
  foundation::log_debug("NLDAP:%s: SEARCH_RESPONCE: Send Response - (%d) {basedn='%s'}", connection.identity.c_str(),
                        1, std::string(base).c_str());
  // The RootDSE is named by the empty DN on the wire (RFC 4512 5.1).
  ldap_send_entry(session, ldap_encode_entry("", attributes), request.id);
  ldap_send_result(session, kLdapSearchResultDone, kLdapSuccess, "", request.id, "");
}

std::vector<RootDseAttribute> ldap_root_dse(LdapServerSession& session) {
  std::vector<RootDseAttribute> out;
  LdapShared* shared = session.shared.get();
  out.push_back({"objectClass", {"top", "RootDSE"}});
  if (shared != nullptr && !shared->base_dns.empty()) out.push_back({"namingContexts", shared->base_dns});
  out.push_back({"subschemaSubentry", {"cn=schema,dc=RootDSE"}});
  if (shared != nullptr && !shared->default_dn.empty()) {
    out.push_back({"defaultNamingContext", {shared->default_dn}});
    out.push_back({"rootDomainNamingContext", {shared->default_dn}});
  }
  out.push_back({"supportedControl",
                 {std::string(kLdapControlSortRequest), std::string(kLdapControlListView),
                  std::string(kLdapControlPagedResults), std::string(kLdapControlSortRequest),
                  std::string(kLdapControlSortResponse)}});
  std::vector<std::string> extensions;
  for (std::string_view oid : ldap_supported_extensions()) extensions.emplace_back(oid);
  out.push_back({"supportedExtension", std::move(extensions)});
  // supportedSASLMechanisms is left out: no mechanism is offered.
  out.push_back({"supportedLDAPVersion", {"3", "2"}});
  out.push_back(
      {"supportedLDAPPolicies", {"MaxConnections", "MaxConnIdleTime", "MaxQueryDuration", "MaxResultSetSize"}});
  out.push_back({"currentTime", {foundation::time_format(foundation::time_now(), foundation::kGeneralizedTimePattern)}});
  return out;
}

}  // namespace kestrune::ldap
