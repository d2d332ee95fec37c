// The search handler ("SEARCH" of the operation table): rights on the base,
// the filter off the wire, the store's DN list, server-side sort, virtual
// list view and paged results, one entry message per DN with what the
// caller may see of it, and the search done.
//
// The one idea: the store streams its matches, each record read once; the
// caller's rights on an entry are worked out once, when the store offers
// it, and decide whether it is tested at all. An unsorted search sends each
// entry as it comes; sort and list view order the entries found (reduced
// to what will be sent); a paged search sends its first page and keeps the
// rest as a cursor of DNs, so each later page reads only its own entries.
// The request core is a function of (context, request) that sends through a
// sink, so every rule is tested against a store double without a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/protocol/ldap_message.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/shell_backend.h"
#include "ldap/service/users.h"
#include "schema/schema.h"
#include "store/data_access.h"
#include "store/entry.h"
#include "store/filter.h"
#include "store/speed_index.h"

namespace kestrune::store {
class DataBank;
}

namespace kestrune::ldap {

class PagedCursors;

inline constexpr std::string_view kSearchRootDse = "dc=RootDSE";

// What the search reads from the store.
class SearchStore {
 public:
  virtual ~SearchStore() = default;
  virtual schema::Schema* schema() = 0;
  // The store's search: prepares the filter and hands each match to
  // `visitor`, parents first; code 32 for a base that does not exist. A
  // base of "dc=RootDSE" offers that one entry. Referral lists go to `speed`.
  virtual store::SearchResult search(store::DATA_SPEED& speed, std::string_view base,
                                     const store::SearchOptions& options, store::FilterNode& filter,
                                     const store::SearchVisitor& visitor) = 0;
  virtual std::optional<store::Entry> read_entry(store::DATA_SPEED& speed, std::string_view dn) = 0;
  // Adds the operational attributes worked out on read (entryDN,
  // hasSubordinates, ...) to an entry about to be sent; none by default.
  virtual void add_computed_attributes(std::string_view /*dn*/, store::Entry& /*entry*/) {}
  virtual bool entry_exists(store::DATA_SPEED& speed, std::string_view dn) = 0;
  // The default base DN (setting `default_dn`), if any.
  virtual std::optional<std::string> default_base() = 0;
  // Rewrites `entryTtl` of a dynamic entry (a replace with one empty value,
  // which validation turns into a fresh expiry) with the caller's rights.
  virtual store::StoreResult refresh_entry_ttl(store::DATA_SPEED& speed, std::string_view dn,
                                               const UserRecord* user, std::string_view operation_context) = 0;
};

// The store the search uses: the one installed, else null (no directory:
// every search but the RootDSE's answers 52). The caller keeps it live
// while any connection may use it. Returns the previous one.
SearchStore* ldap_install_search_store(SearchStore* store);
SearchStore* ldap_search_store();

// The SearchStore over the bank.
class BankSearchStore : public SearchStore {
 public:
  explicit BankSearchStore(store::DataBank& bank) : bank_(bank) {}
  schema::Schema* schema() override;
  store::SearchResult search(store::DATA_SPEED& speed, std::string_view base, const store::SearchOptions& options,
                             store::FilterNode& filter, const store::SearchVisitor& visitor) override;
  std::optional<store::Entry> read_entry(store::DATA_SPEED& speed, std::string_view dn) override;
  void add_computed_attributes(std::string_view dn, store::Entry& entry) override;
  bool entry_exists(store::DATA_SPEED& speed, std::string_view dn) override;
  std::optional<std::string> default_base() override;
  store::StoreResult refresh_entry_ttl(store::DATA_SPEED& speed, std::string_view dn, const UserRecord* user,
                                       std::string_view operation_context) override;

 private:
  store::DataBank& bank_;
};

// Everything one search reads besides the request; references stay live
// for the call.
struct SearchContext {
  SearchStore* store = nullptr;
  store::DATA_SPEED* speed = nullptr;
  const UserRecord* user = nullptr;  // rights in force; null: none
  // Keeps `user` alive for a paged search's cursor, so a later page can
  // tell that a bind replaced it (an address is not reused meanwhile).
  std::shared_ptr<const UserRecord> user_hold;
  int protocol_version = 3;
  std::string operation_context;
  std::string identity;  // thread identity printed in the log lines
  const RequestControls* controls = nullptr;  // null: none
  // The connection's paged-search cursors; null: a paged search sends its
  // first page and cannot be continued.
  PagedCursors* cursors = nullptr;
  int message_id = 0;  // of the request, for an abandon of a paged search
  std::int64_t now = 0;                       // seconds; 0: the clock
  // The RootDSE when the store has none (no directory loaded yet).
  std::function<store::Entry()> root_dse;
  ShellSite shell;
  UserRef shell_user;  // the user a shell program named; keeps `user` valid when it points here
};

// Where the core sends; each returns false when the peer is gone.
struct SearchSink {
  std::function<bool(const BerBuffer& entry_body)> entry;
  std::function<bool(const std::vector<std::string>& urls)> reference;
};

// The search done.
struct SearchOutcome {
  int code = kLdapOperationsError;
  std::string matched_dn;
  std::string message;
  std::vector<std::string> referrals;
  std::vector<ResponseControl> controls;
  std::size_t entries_sent = 0;
  bool close_connection = false;  // a shell program asked to close the client's connection
};

// The request core: sends the entries and references, returns the done.
SearchOutcome search_request(SearchContext& context, const LdapMessage& request, const SearchSink& sink);

// The operation table's handler: the core, then the search done.
void ldap_search(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);

}  // namespace kestrune::ldap
