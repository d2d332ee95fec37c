// The bank: the entry point of the whole store for the LDAP handlers, the web
// pages, replication and import. It opens the store from the work area (the
// layout version in "db_version.keep", the schema, the data access layer),
// brings every DN to its normal form, answers with referrals where a rule
// covers the DN, validates entries before they are stored, and serves the
// RootDSE entry.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/ini_store.h"
#include "schema/schema.h"
#include "store/change_hooks.h"
#include "store/data_access.h"
#include "store/entry.h"
#include "store/filter.h"
#include "store/operational_attributes.h"
#include "store/speed_index.h"

namespace kestrune::store {

inline constexpr const char* kDbVersionFile = "db_version.keep";
inline constexpr const char* kDbVersion = "v2.0e";
// Versions before this one cannot be upgraded by the server at all.
inline constexpr const char* kDbOldestUpgradable = "v1.0j";
inline constexpr int kResultInvalidDnSyntax = foundation::kLdapInvalidDnSyntax;

// Compares two layout versions ("v2.0e"): both must begin with "v" (else
// equal); the numbers after it compare as decimals, then the letters.
int db_version_compare(std::string_view a, std::string_view b);

// One referral rule: a DN and the URLs that stand for it. Each URL is kept as
// its prefix (before its last single "/") and its DN part (normal form,
// empty when the URL has no path); blanks in both as "%20".
struct ReferralRule {
  std::string dn;
  std::vector<std::pair<std::string, std::string>> urls;
};

// Reads the `referral` values ("URL DN", the URL optionally quoted).
std::vector<ReferralRule> parse_referral_rules(const std::vector<std::string>& values);

// The referral URLs for a search whose base is a rule's DN or lies below
// it (the nearest such rule): the base lives on the other server, so the
// search answers a referral there, as add, compare and delete do. Each URL
// names the base with the rule's DN replaced by the URL's DN part (the base
// itself when the URL has none). Empty when no rule covers the base.
std::vector<std::string> referrals_covering(const std::vector<ReferralRule>& rules, std::string_view base);

// The referral lists for `dn` at `scope`, one list per matching rule.
std::vector<std::vector<std::string>> referrals_for(const std::vector<ReferralRule>& rules, std::string_view dn,
                                                    int scope);

// The entry created for a missing base DN: it carries its own RDN value and
// an object class that allows it - dc= gets dcObject with organization,
// ou= organizationalUnit, o= organization; any other RDN an organization
// whose o is the whole DN.
Entry build_base_entry(const schema::Schema& schema, std::string_view dn);

// Parts of the dump, as the console's "stats" words select them.
inline constexpr int kDumpSummary = 0x01;     // store and schema summaries
inline constexpr int kDumpBins = 0x02;        // one line per bin
inline constexpr int kDumpFields = 0x10;      // one line per field
inline constexpr int kDumpStructures = 0x20;  // one line per structure
inline constexpr int kDumpAll = 0xFF;

struct DataBankOptions {
  // Checks the stored data against the schema changes a load found (code 0)
  // and, when it fits, applies them (dm_verify_schema_changes); false keeps
  // the server from starting. Without one the bank applies them unchecked.
  std::function<bool(DataAccess& access, schema::Schema& schema)> verify_schema_changes;
  // Overrides for tests; otherwise read from the settings.
  std::optional<DataAccessSettings> access_settings;
  // Asks the server to stop when a bin fails its check after a change
  // (DataAccessSettings::request_shutdown); set by the LDAP set-up.
  std::function<void()> request_shutdown;
};

// One requested attribute of a search.
struct SelectedAttribute {
  std::string name;  // as requested
  const schema::SchemaField* field = nullptr;
  const schema::SchemaMap* map = nullptr;
};

struct AttributeSelection {
  std::vector<SelectedAttribute> items;
  bool all = false;  // "*" was asked for
};

class DataBank {
 public:
  DataBank();
  ~DataBank();
  DataBank(const DataBank&) = delete;
  DataBank& operator=(const DataBank&) = delete;

  // Opens the store in `work_area` ("bins", "schema"). `base_dns` are the
  // naming contexts (the `base_dn` values); referral rules and `default_dn`
  // come from `ini`.
  bool open(std::string_view work_area, const std::vector<std::string>& base_dns, const foundation::IniStore& ini,
            const DataBankOptions& options = DataBankOptions());
  void close();
  bool ready() const { return access_.ready(); }

  // Every operation takes the caller's DATA_SPEED, or null for a temporary
  // one; the referral lists found are left in it (protocol version above 2).
  StoreResult add(DATA_SPEED* speed, std::string_view dn, Entry entry, const std::optional<std::string>& user,
                  std::string_view client_address);
  StoreResult modify(DATA_SPEED* speed, std::string_view dn, Entry modification,
                     const std::optional<std::string>& user, std::string_view client_address);
  // Works out the changes from the entry as stored and applies them as one
  // step: the DN stays write-locked from the read of the stored record to
  // the commit, so two clients adding values to one attribute at once both
  // keep theirs. `plan` fills `changes` (tags as for modify) or refuses.
  using ModifyPlanner = std::function<StoreResult(const Entry& stored, Entry& changes)>;
  StoreResult modify_planned(DATA_SPEED* speed, std::string_view dn, const ModifyPlanner& plan,
                             const std::optional<std::string>& user, std::string_view client_address);
  // delete: refuses an entry with children (66), base entries included.
  StoreResult remove(DATA_SPEED* speed, std::string_view dn);
  // Without the leaf check, for import and replication.
  StoreResult remove_subtree_entry(DATA_SPEED* speed, std::string_view dn, bool no_journal = false);
  StoreResult rename(DATA_SPEED* speed, std::string_view dn, std::string_view new_rdn, bool delete_old,
                     std::optional<std::string_view> new_superior);
  StoreResult compare(DATA_SPEED* speed, std::string_view dn, std::string_view attribute, std::string_view value,
                      int hidden_level = 0);
  // Prepares `filter` (search_rearrange) and searches; a base of
  // "dc=RootDSE" answers that one DN whatever the scope and filter.
  SearchResult search(DATA_SPEED* speed, std::string_view base, const SearchOptions& options, FilterNode& filter);
  // The streamed form: each match goes to `visitor` (DataAccess::search).
  SearchResult search(DATA_SPEED* speed, std::string_view base, const SearchOptions& options, FilterNode& filter,
                      const SearchVisitor& visitor);
  // The entry of a DN, read whole; for the LDAP and web layers.
  std::optional<Entry> read_entry(DATA_SPEED* speed, std::string_view dn, StoreResult* why = nullptr);

  bool set_read_only(std::string_view reason) { return access_.set_read_only(reason); }
  void clear_read_only() { access_.clear_read_only(); }

  // RootDSE set-up (at start) and refresh (before each RootDSE search).
  bool rootdse_setup();
  // The subschema entry the RootDSE names, generated from the loaded schema
  // (replacing the one of the last start); part of the RootDSE set-up.
  bool subschema_setup();
  // Validates and stores (replacing) one entry that describes this server.
  StoreResult store_server_entry(Entry entry);
  bool rootdse_refresh();
  // Creates the entries of base DNs that do not exist; returns how many.
  int create_missing_base_entries();

  AttributeSelection select_attributes(std::vector<std::string>& requested, int hidden_level) const;

  // The dump text (kDump* flags), every line ending in CR LF; empty while
  // the store is not open. A bin being changed is waited for as a reader
  // would be, so a dump may take about a second per busy bin.
  std::string dump(int flags);

  // The dynamic subtrees validation registers expiries with; null (the
  // default): no entry has a time to live. Not owned; it must outlive the
  // bank's use. Set before serving.
  void set_dynamic_expiry(DynamicExpiry* dynamic) { dynamic_ = dynamic; }

  DataAccess& access() { return access_; }
  schema::Schema& schema() { return *schema_; }
  const std::string& work_area() const { return work_area_; }
  const std::optional<std::string>& default_naming_context() const { return default_dn_; }
  const std::vector<ReferralRule>& referral_rules() const { return rules_; }
  bool manager_wanted() const { return manager_wanted_; }

 private:
  bool check_version();
  // Scope-0 referrals of `dn`: true (and the lists left in `speed`) when any.
  bool refer(DATA_SPEED& speed, std::string_view dn, int scope, bool keep_when_none);
  StoreResult validate(Entry& entry, const std::optional<std::string>& user, std::string_view client_address);
  // modify, with the RootDSE refresh's way past the journals.
  StoreResult modify_entry(DATA_SPEED* speed, std::string_view dn, Entry modification,
                           const std::optional<std::string>& user, std::string_view client_address, bool no_journal);
  // Both modifies: `plan` (when given) works the changes out from the stored
  // entry under the DN's write lock, else `modification` is merged as it is.
  StoreResult modify_with(DATA_SPEED* speed, std::string_view dn, Entry modification, const ModifyPlanner* plan,
                          const std::optional<std::string>& user, std::string_view client_address, bool no_journal);

  std::string work_area_;
  std::unique_ptr<schema::Schema> schema_;
  DataAccess access_;
  std::vector<ReferralRule> rules_;
  std::optional<std::string> default_dn_;
  // How many fields the schema had when the subschema entry was last built.
  std::atomic<std::size_t> subschema_fields_{0};
  bool manager_wanted_ = true;
  DynamicExpiry* dynamic_ = nullptr;
};

}  // namespace kestrune::store
