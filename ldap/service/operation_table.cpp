// The operation table, and the RootDSE as this server describes it (what
// every client reads first to learn the server).
#include "ldap/service/operation_table.h"

#include <array>
#include <cstdio>

#include "foundation/date_time.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/search.h"
#include "ldap/service/update_common.h"
#include "store/data_bank.h"

namespace kestrune::ldap {

namespace {

// Dispatch order.
constexpr std::array<LdapOperationEntry, 10> kOperationTable{{
    {kLdapBindRequest, "BIND", ldap_bind},
    {kLdapUnbindRequest, "UNBIND", ldap_unbind},
    {kLdapSearchRequest, "SEARCH", ldap_search},
    {kLdapModifyRequest, "MODIFY", ldap_modify},
    {kLdapAddRequest, "ADD", ldap_add},
    {kLdapDelRequest, "DEL", ldap_delete},
    {kLdapModDnRequest, "MOD_RND", ldap_modrdn},
    {kLdapCompareRequest, "COMPARE", ldap_compare},
    {kLdapAbandonRequest, "ABANDON", ldap_abandon},
    {kLdapExtendedRequest, "EXTENTED", ldap_extended},
}};

constexpr std::string_view kRootDse = "dc=RootDSE";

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

std::vector<RootDseAttribute> ldap_root_dse(LdapServerSession& session) {
  std::vector<RootDseAttribute> out;
  LdapShared* shared = session.shared.get();
  const std::string now = foundation::time_format(foundation::time_now(), foundation::kGeneralizedTimePattern);
  // The store keeps "dc=RootDSE" once its data manager has built it; the
  // extended operations are this layer's to announce, and the time is the
  // time of this read (the stored value is that of the last write, and a
  // store write per read of the RootDSE would let any client keep the
  // store busy).
  if (shared != nullptr && shared->bank) {
    if (std::optional<store::Entry> entry = shared->bank->read_entry(session.speed.get(), kRootDse)) {
      bool extensions = false;
      for (const store::EntryAttribute& attribute : entry->attributes) {
        RootDseAttribute item{attribute.name, {}};
        if (foundation::equals_ignore_case(attribute.name, "currentTime")) {
          item.values.push_back(now);
          out.push_back(std::move(item));
          continue;
        }
        for (const store::EntryValue& value : attribute.values) item.values.emplace_back(value.text());
        extensions = extensions || foundation::equals_ignore_case(attribute.name, "supportedExtension");
        out.push_back(std::move(item));
      }
      if (!extensions) {
        RootDseAttribute item{"supportedExtension", {}};
        for (std::string_view oid : ldap_supported_extensions()) item.values.emplace_back(oid);
        out.push_back(std::move(item));
      }
      return out;
    }
  }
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
  out.push_back({"currentTime", {now}});
  return out;
}

}  // namespace kestrune::ldap
