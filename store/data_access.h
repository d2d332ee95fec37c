// The data access layer: the bins as a directory addressed by DN. It places
// each entry in the bin directory its DN hashes to (dn_to_directory), finds,
// adds, replaces, removes, renames and compares entries, searches by scope
// with a filter, and keeps the record counter. It knows nothing of LDAP
// messages or rights; its answers are LDAP result codes.
//
// The one idea: the files are laid out exactly as dn_to_directory says, but
// nothing is decided from the file layout alone. An in-memory DN index (DN ->
// bin and record, parent -> children) built at start and kept by every change
// answers "does it exist" and "what lies below", so two parents whose names
// hash alike never share children, and a bin that is busy makes an operation
// wait or answer 51 (busy) - never look as if an entry were missing.
#pragma once

#include <atomic>

#include "foundation/spin_shared_mutex.h"
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/ini_store.h"
#include "foundation/result.h"
#include "schema/item_id.h"
#include "schema/schema.h"
#include "store/bin.h"
#include "store/bin_schema_catalog.h"
#include "store/change_hooks.h"
#include "store/change_set.h"
#include "store/entry.h"
#include "store/filter.h"
#include "store/speed_index.h"

namespace kestrune::store {

// LDAP result codes the store answers with (foundation/result.h).
inline constexpr int kResultSuccess = foundation::kLdapSuccess;
inline constexpr int kResultOperationsError = foundation::kLdapOperationsError;
inline constexpr int kResultCompareFalse = foundation::kLdapCompareFalse;
inline constexpr int kResultCompareTrue = foundation::kLdapCompareTrue;
inline constexpr int kResultReferral = foundation::kLdapReferral;
inline constexpr int kResultNoSuchAttribute = foundation::kLdapNoSuchAttribute;
inline constexpr int kResultInappropriateMatching = foundation::kLdapInappropriateMatching;
inline constexpr int kResultNoSuchObject = foundation::kLdapNoSuchObject;
inline constexpr int kResultAliasProblem = foundation::kLdapAliasProblem;
inline constexpr int kResultBusy = foundation::kLdapBusy;
inline constexpr int kResultUnwilling = foundation::kLdapUnwillingToPerform;
inline constexpr int kResultNotAllowedOnNonLeaf = foundation::kLdapNotAllowedOnNonLeaf;
inline constexpr int kResultAlreadyExists = foundation::kLdapEntryAlreadyExists;

// Result code and the one-line reason the caller shows.
using StoreResult = foundation::Result;

inline constexpr int kScopeBase = 0;
inline constexpr int kScopeOneLevel = 1;
inline constexpr int kScopeSubtree = 2;

inline constexpr int kDerefNever = 0;
inline constexpr int kDerefInSearching = 1;
inline constexpr int kDerefFindingBase = 2;
inline constexpr int kDerefAlways = 3;

struct DataAccessSettings {
  int bin_ksize = 100;
  int num_memory_bins = 200;
  int bin_timeout = 1800;
  int bin_all_timeout = 86400;
  std::size_t bin_var_file_size = 2000;
  StoreMode mode = StoreMode::SafeWrite;
  bool verify_changes = true;
  std::string log_path;  // where "database.log" goes; empty: not opened
  // How long an operation waits for a busy bin before answering 51.
  int busy_wait_seconds = 30;
  // Called when a bin fails its check after a change: the bin in memory no
  // longer matches the record rules, and serving on from it would spread the
  // damage, so the server must stop. None: the change only fails.
  std::function<void()> request_shutdown;
};

// Reads bin_ksize, num_memory_bins, bin_timeout, bin_all_timeout,
// bin_var_file_size, bin_no_disk, bin_safe_write, bin_verify_changes and
// log_path.
DataAccessSettings data_access_settings(const foundation::IniStore& ini);

// A found record: the bin stays read-locked while this object lives.
struct FoundRecord {
  BinReadGuard guard;
  Bin* bin = nullptr;
  std::size_t offset = 0;
};

struct SearchOptions {
  int scope = kScopeSubtree;
  int deref = kDerefNever;
  int size_limit = 0;  // 0 or less: none
  int time_limit = 0;  // seconds; 0 or less: none
  // The caller's hidden level: tests on fields hidden above it match nothing.
  int hidden_level = 0;
};

struct SearchResult {
  int code = kResultSuccess;
  std::string message;
  std::vector<std::string> dns;
  bool size_limit_reached = false;
  bool time_limit_reached = false;
};

// What a search's visitor says of a candidate before its filter is tested.
struct SearchAdmission {
  bool test = true;   // false: pass it by (the caller may not see it)
  bool entry = true;  // hand over the entry read from the record, not the DN alone
  int tag = 0;        // given back with the match (the caller's rights there, say)
};

// One matched entry as the walk hands it over.
struct SearchMatch {
  std::string dn;              // as stored
  std::optional<Entry> entry;  // when admitted with `entry`; nothing if unreadable
  int tag = 0;
};

// The consumer of a streamed search. `admit` runs for each candidate that
// reached the filter (null: every candidate, with its entry); `visit` runs
// for each match in walk order, with no store lock held, so it may send,
// and a false answer ends the walk there.
struct SearchVisitor {
  std::function<SearchAdmission(std::string_view dn)> admit;
  std::function<bool(SearchMatch& match)> visit;
};

// Runs a streamed search (`run` hands its visitor to one) collecting the
// matching DNs in walk order into the result.
inline SearchResult search_collecting_dns(const std::function<SearchResult(const SearchVisitor&)>& run) {
  std::vector<std::string> dns;
  SearchVisitor collect;
  collect.admit = [](std::string_view) { return SearchAdmission{true, false, 0}; };
  collect.visit = [&dns](SearchMatch& match) {
    dns.push_back(std::move(match.dn));
    return true;
  };
  SearchResult result = run(collect);
  if (result.code == kResultSuccess) result.dns = std::move(dns);
  return result;
}

// Validates an entry that a rename moves (object classes still allow the new
// RDN value). 0 or the validation's result code with its message.
using EntryValidator = std::function<foundation::Result(Entry& entry)>;

// dn_to_directory: the bin directory of `dn` below `bins_directory`; with
// `whole` the directory that holds the buckets of the DN's children. Nothing
// (logged) for a DN without "=".
std::optional<std::string> dn_to_directory(std::string_view bins_directory, std::string_view dn, bool whole);

// The two-character directory name of one RDN value (exposed for tests).
std::string dn_hash_component(std::string_view value, char following);

class DataAccess {
 public:
  DataAccess();
  ~DataAccess();
  DataAccess(const DataAccess&) = delete;
  DataAccess& operator=(const DataAccess&) = delete;

  // Opens the database log, reads "next.id", settles temporaries, loads every
  // bin and builds the DN index. `schema` must outlive the DataAccess.
  bool start(schema::Schema& schema, std::string bins_directory, const std::vector<std::string>& base_dns,
             const DataAccessSettings& settings);
  // Frees the bins and the index and closes the database log.
  void stop();
  bool ready() const { return ready_.load(); }

  // The change journal seam: listeners offered every change before it is
  // made and told whether it was committed.
  ChangeJournal& journal() { return journal_; }
  ChangeJournal& hooks() { return journal_; }
  void set_rename_validator(EntryValidator validator);

  // The record of `dn` with its bin read-locked, or nothing. `busy` (when
  // given) is set when a bin could not be read in time, so that "missing"
  // and "busy" stay apart.
  std::optional<FoundRecord> find(DATA_SPEED& speed, std::string_view dn, bool* busy = nullptr);
  // The entry of `dn` read from its record; code 32 or 51 when there is none.
  std::optional<Entry> read_entry(DATA_SPEED& speed, std::string_view dn, StoreResult* why = nullptr);

  // A caller's own step around one change, run while the DN's write lock is
  // held (the lock a local change holds while its listeners take and record
  // its journal stamp), so the caller's check and bookkeeping are one step
  // with the change: `admit` first (false: nothing is changed and the call
  // answers kResultUnwilling), `done` once the DN is as the change asks.
  struct WriteStep {
    std::function<bool()> admit;
    std::function<void()> done;
  };
  // da_add. With `replace` the entry must exist and its new record is stored
  // before the old one is cleared; otherwise it must not exist.
  StoreResult add(DATA_SPEED& speed, std::string_view dn, Entry entry, bool replace, bool no_journal,
                  const WriteStep* step = nullptr);
  // Modify: under the DN's write lock the stored record is handed to
  // `prepare` (which merges it into `modification` and validates), then the
  // result replaces the entry. 32 when the entry does not exist.
  // `record` is a copy of the stored record's image (length field included).
  using RecordMerge = std::function<StoreResult(Entry& modification, std::string_view record)>;
  StoreResult modify(DATA_SPEED& speed, std::string_view dn, Entry modification, const RecordMerge& prepare,
                     bool no_journal);
  // With `step`, `done` runs for a DN that is not there too: it is removed.
  StoreResult remove(DATA_SPEED& speed, std::string_view dn, bool no_leaf_check, bool no_journal,
                     const WriteStep* step = nullptr);
  // Modify DN as RFC 4511 has it: the old entry always goes, the new RDN
  // value is added, `delete_old` decides only whether the old RDN value stays,
  // the moved entry is validated, and the whole subtree moves or nothing does.
  StoreResult rename(DATA_SPEED& speed, std::string_view dn, std::string_view new_rdn, bool delete_old,
                     std::optional<std::string_view> new_superior, bool no_journal = false);
  StoreResult compare(DATA_SPEED& speed, std::string_view dn, std::string_view attribute, std::string_view value,
                      int hidden_level = 0);
  // da_search. The filter must have been prepared by search_rearrange.
  // Matches go to `visitor` parents first, each record parsed once; the
  // result carries the code and which limit ended the walk (no DNs).
  SearchResult search(DATA_SPEED& speed, std::string_view base, const SearchOptions& options,
                      const FilterNode& filter, const SearchVisitor& visitor);
  // The same search collecting the matching DNs, parents first.
  SearchResult search(DATA_SPEED& speed, std::string_view base, const SearchOptions& options,
                      const FilterNode& filter);
  // The equality index (kept for text fields once an equality search has
  // asked for them): the stored DNs whose values of `field` may equal
  // `value` without regard to case, or nothing when the field is not
  // indexed. A superset: the filter still decides every candidate.
  std::optional<std::vector<std::string>> equality_candidates(const schema::SchemaField& field,
                                                              std::string_view value) const;
  // Starts indexing `field` (text fields only; false otherwise, and false
  // while a change is running), reading every stored record once. Searches
  // call it on first use of a field.
  bool index_equality_field(const schema::SchemaField& field);
  // The same for the substring index of `field`: its values' trigrams.
  bool index_substring_field(const schema::SchemaField& field);
  // Rebuilds the equality index from the bins and compares it with the one
  // kept in memory; false (with the first difference) when they disagree.
  bool check_equality_index(std::string* why = nullptr);
  // The DNs of the subtree of `dn`, itself first, at most `size_limit` (0:
  // all), parents before children.
  std::vector<std::string> children(std::string_view dn, int size_limit);
  // The DNs directly below `dn`, in key order (the order children() lists
  // them in), read from the DN index's own list of them.
  std::vector<std::string> direct_children(std::string_view dn) const;
  // True when the DN has at least one child.
  bool has_children(std::string_view dn) const;

  // True when `dn` is one of the configured base DNs (whole-DN comparison).
  bool is_base(std::string_view dn) const;
  const std::vector<std::string>& base_dns() const { return base_dns_; }

  // Damage found at start that the records alone do not show: a bin of 0
  // bytes, a missing bin beside a temporary that is not whole, an intent
  // record that cannot be read or completed. The whole-database check
  // reports each.
  std::vector<std::string> load_damage() const;

  // Refuses every change from now on (51, naming `reason`); returns once no
  // change is running any more, so the store stays still (backups copy its
  // files). False, and the reason kept, when the store was read-only already.
  bool set_read_only(std::string_view reason);
  void clear_read_only();
  bool read_only() const;

  // da_create_bin: a new empty bin in `directory`, written to disk and
  // appended to the list. Nullptr on failure.
  Bin* da_create_bin(std::string_view directory);
  // The record counter: the next record id, saved to "next.id".
  schema::ItemId next_record_id();
  // Writes the record counter to "next.id" now (a NoDisk run that writes its
  // bins itself, as the fast import does, saves it last).
  bool save_record_counter();

  const std::string& bins_directory() const { return bins_directory_; }
  const BinOptions& bin_options() const { return bin_options_; }
  const DataAccessSettings& settings() const { return settings_; }
  schema::Schema* schema() const { return schema_; }
  const FieldCatalog& catalog() const { return *catalog_; }
  // Every bin in list order; bins live until stop().
  std::vector<Bin*> bins() const;
  // Bins of `directory` for a scope (0 the directory itself, 1 its buckets,
  // 2 everything below it), in list order.
  std::vector<Bin*> bins_of_directory(std::string_view directory, int scope) const;
  std::size_t entry_count() const;

 private:
  struct IndexEntry {
    std::string dn;  // as stored
    Bin* bin = nullptr;
    std::size_t offset = 0;
    std::uint64_t change_count = 0;
    std::string record_id;
  };
  struct Located {
    Bin* bin = nullptr;
    std::size_t offset = 0;
  };

  // One DN in the index, with the equality keys it holds in `postings_` and,
  // for each key, where in that posting it stands: a removal swaps the
  // posting's last element into the hole instead of searching the posting,
  // which for objectClass holds nearly every entry.
  struct IndexSlot {
    IndexEntry where;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> positions;  // parallel to keys
  };

  // A search walking the tree: registered with the publish generation it
  // began at, so that a rename keeps the records it moved away readable
  // until every walk that may still name them has ended.
  std::uint64_t register_walk();
  void end_walk(std::uint64_t generation);
  // Waits (bounded) until no walk begun at `generation` or before is left.
  void wait_for_walks_before(std::uint64_t generation);
  // The index entries of `dns` as one consistent picture; false when a
  // rename published meanwhile (the caller takes its candidates again).
  bool index_snapshot(const std::vector<std::string>& dns, std::uint64_t generation,
                      std::vector<std::optional<IndexEntry>>& out) const;
  // The record a walk listed, read-locked; when it was replaced since (a
  // modify), the entry's record as the index names it now.
  std::optional<FoundRecord> find_listed(DATA_SPEED& speed, const IndexEntry& listed, bool* busy);
  bool da_load_all_bins();
  // A record that a newer record of the same DN superseded (left by a crash
  // between the two steps of a change), to be cleared at start.
  struct Superseded {
    Bin* bin = nullptr;
    std::size_t offset = 0;
    std::string record_id;
  };
  void remove_superseded(const std::vector<Superseded>& losers);
  // Completes the changes of the intent records left by a crash (start only).
  bool roll_forward_intents();
  void keep_counter_ahead(const schema::ItemId& id, schema::ItemId& highest);
  // True when a bin of this path is in the list (NoDisk names bins by it).
  bool bin_named(const std::string& path) const;
  bool index_bin(Bin& bin, int& duplicates, std::vector<Superseded>& losers);
  // `record` gives the equality keys of the entry; without one they stay
  // as they were.
  void index_put(const std::string& dn, Bin* bin, std::size_t offset, std::uint64_t change_count,
                 std::string record_id, const ParsedRecord* record);
  // The equality keys of a record for the indexed `fields` (sorted, unique).
  std::vector<std::uint64_t> equality_keys(const ParsedRecord& record, const std::vector<std::string>& fields) const;
  // The substring keys (trigrams) of a record for the `fields` indexed so.
  std::vector<std::uint64_t> gram_keys(const ParsedRecord& record, const std::vector<std::string>& fields) const;
  // The fields indexed by equality and by trigrams (a copy).
  struct IndexedFields {
    std::vector<std::string> equality;
    std::vector<std::string> grams;
    bool empty() const { return equality.empty() && grams.empty(); }
  };
  IndexedFields indexed_fields() const;
  // All the keys of a record for `fields` (sorted, unique).
  std::vector<std::uint64_t> index_keys(const ParsedRecord& record, const IndexedFields& fields) const;
  bool index_field(const schema::SchemaField& field, bool grams);
  // The trigrams a substring test's pieces hold (empty: none to narrow by).
  static std::vector<std::string> substring_grams(const FilterNode& node);
  // Hands `each` the postings that hold every match of the substring test
  // (index_guard_ held shared); false when the index cannot narrow it.
  bool substring_postings(const FilterNode& node,
                          const std::function<void(const std::vector<const std::string*>&)>& each) const;
  // Replaces the keys of `slot` in the postings (index_guard_ held).
  void set_slot_keys(const std::string& key, IndexSlot& slot, std::vector<std::uint64_t> keys);
  // Takes the element at `position` out of the posting of `key` (index_guard_
  // held exclusively), moving the posting's last element into its place.
  void drop_posting(std::uint64_t key, std::uint32_t position);
  // Re-reads the keys of `dn` from its record (after an index entry was put
  // back without one).
  void refresh_equality_keys(const std::string& dn);
  // The candidates of a prepared filter from the equality index: stored
  // DNs, or nothing when the index cannot narrow the filter down.
  std::optional<std::vector<std::string>> filter_candidates(const FilterNode& node) const;
  // How many candidates filter_candidates would name, read from the posting
  // sizes without listing them; nothing when the index cannot narrow.
  std::optional<std::size_t> filter_candidate_count(const FilterNode& node) const;
  std::optional<std::size_t> equality_candidate_count(const schema::SchemaField& field, std::string_view value) const;
  // Hands `each` the postings of the texts equal to `value` (index_guard_
  // held shared meanwhile); false when the field is not indexed.
  bool equality_postings(const schema::SchemaField& field, std::string_view value,
                         const std::function<void(const std::vector<const std::string*>&)>& each) const;
  // Starts indexing the text fields of the filter's equality tests.
  void index_filter_fields(const FilterNode& node);
  void index_erase(std::string_view dn);
  // The equality keys of `record` for the indexed fields; nothing without one.
  std::optional<std::vector<std::uint64_t>> keys_of(const ParsedRecord* record) const;
  // The index keys of a DN and of its parent, prepared before index_guard_
  // is taken (the preparation is the slow part of putting an entry).
  struct DnKeys {
    std::string key;
    std::string parent;
    explicit DnKeys(std::string_view dn);
  };
  // index_guard_ held. `keys` nothing: the entry keeps the keys it has.
  void index_put_locked(const std::string& dn, const DnKeys& names, Bin* bin, std::size_t offset,
                        std::uint64_t change_count, std::string record_id,
                        std::optional<std::vector<std::uint64_t>> keys);
  void index_erase_locked(std::string_view dn);
  std::optional<IndexEntry> index_get(std::string_view dn) const;
  bool exists(std::string_view dn) const;
  // Read-locks `bin`, waiting up to the busy wait. False: busy.
  bool lock_bin(Bin& bin);
  // Locates the record of an index entry inside its (read-locked) bin.
  std::optional<std::size_t> locate_in_bin(Bin& bin, const IndexEntry& entry);
  // A record for `entry` (DN set) stored in the bins of its directory: the
  // bin that took it, the record id and the image, or code 1 / 51.
  struct Stored {
    Bin* bin = nullptr;  // set once a bin took the record
    std::string dn;
    std::string directory;
    std::string record_id;
    std::string image;
    std::vector<std::string> value_files;
  };
  // Storing a record in two halves: the image is laid out (its record id
  // taken, its value files written), then a bin of its directory takes it.
  std::optional<Stored> build_record(const Entry& entry, StoreResult& result);
  bool place_record(Stored& stored, StoreResult& result);
  std::optional<Stored> store_failed(const std::string& dn, StoreResult& result);
  // Clears the record of `dn` recorded in the index. Code 0, 1 or 51.
  StoreResult clear_record(DATA_SPEED& speed, const IndexEntry& where, std::string* image);
  // The stored image (length field included) of an indexed record; code 51
  // when its bin is busy, 1 when the record is not where the index says.
  std::optional<std::string> record_image(const IndexEntry& where, StoreResult& why);
  // Removes the value files of an image that no bin took.
  void drop_value_files(const Stored& stored);
  // Replaces the index entries of a moved subtree in one step.
  void publish_moves(const std::vector<std::string>& old_dns, const std::vector<const Stored*>& added);
  // Puts the new record of `dn` into the index (offset found by record id).
  void index_stored(const std::string& dn, const Stored& stored);
  StoreResult add_locked(DATA_SPEED& speed, const std::string& dn, Entry entry, bool replace, bool no_journal,
                         bool notify);
  std::string read_only_message() const;

  std::atomic<bool> ready_{false};
  std::vector<std::string> load_damage_;  // written by start only
  // Numbers the intent records of this run (all are settled at start).
  std::atomic<std::uint64_t> intent_number_{0};
  // Goes up whenever a rename publishes its subtree in the DN index.
  std::atomic<std::uint64_t> publish_generation_{0};
  std::mutex walks_guard_;
  std::condition_variable walks_changed_;
  std::multiset<std::uint64_t> walk_generations_;
  schema::Schema* schema_ = nullptr;
  std::unique_ptr<SchemaFieldCatalog> catalog_;
  std::string bins_directory_;
  std::vector<std::string> base_dns_;
  DataAccessSettings settings_;
  BinOptions bin_options_;
  ChangeJournal journal_;
  EntryValidator rename_validator_;

  mutable std::mutex read_only_guard_;
  bool read_only_ = false;
  std::string read_only_reason_;

  std::mutex counter_guard_;
  schema::ItemId record_counter_;
  // Ids left before the counter file must move ahead again (write batches).
  static constexpr int kReservedIds = 1024;
  int reserved_ids_ = 0;

  // Held while a new bin takes its name; outside bins_guard_.
  std::mutex create_guard_;
  // Guards bins_ and by_directory_; bins are only ever appended.
  mutable std::shared_mutex bins_guard_;
  std::vector<std::unique_ptr<Bin>> bins_;
  std::unordered_map<std::string, std::vector<Bin*>> by_directory_;

  // Taken shared by add, modify and remove, exclusively by rename, which
  // moves whole subtrees: always before any DN lock.
  mutable std::shared_mutex tree_guard_;

  // The DN index: keys are dn_key of the stored DN. Innermost lock: never
  // held while waiting for a bin or a DN lock.
  mutable foundation::SpinSharedMutex index_guard_;
  std::unordered_map<std::string, IndexSlot> entries_;
  std::unordered_map<std::string, std::set<std::string>> children_;
  // The equality index, under index_guard_: key (hash of field id and the
  // lowered value) -> the entries_ keys holding such a value. The set of
  // indexed field ids only grows under the exclusive tree_guard_, so every
  // change (all of which hold tree_guard_) sees one set from start to end.
  std::vector<std::string> equality_fields_;
  std::vector<std::string> gram_fields_;  // the same for the substring index
  std::unordered_map<std::uint64_t, std::vector<const std::string*>> postings_;
};

// The design's names for the operations.
inline StoreResult da_add(DataAccess& da, DATA_SPEED& speed, std::string_view dn, Entry entry, bool replace,
                          bool no_journal) {
  return da.add(speed, dn, std::move(entry), replace, no_journal);
}
inline SearchResult da_search(DataAccess& da, DATA_SPEED& speed, std::string_view base,
                              const SearchOptions& options, const FilterNode& filter) {
  return da.search(speed, base, options, filter);
}
inline Bin* da_create_bin(DataAccess& da, std::string_view directory) { return da.da_create_bin(directory); }

}  // namespace kestrune::store
