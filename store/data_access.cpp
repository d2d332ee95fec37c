// The data access layer; see data_access.h.
#include "store/data_access.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/metrics.h"
#include "foundation/named_locks.h"
#include "foundation/strings.h"
#include "foundation/text_format.h"
#include "store/bin_files.h"
#include "store/bin_format.h"
#include "store/bin_record.h"
#include "store/intent_record.h"
#include "store/database_log.h"
#include "store/disk_space.h"
#include "store/dn.h"
#include "store/record_check.h"
#include "store/record_walk.h"

namespace kestrune::store {

using foundation::log_debug;
using foundation::log_edebug;
using foundation::log_error;
using foundation::log_info;
using Clock = std::chrono::steady_clock;

namespace {

// An index entry whose offset was never checked against its bin.
constexpr std::uint64_t kUnchecked = ~std::uint64_t{0};
// Pause between attempts on a busy bin.
constexpr auto kBusyPause = std::chrono::milliseconds(20);

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Maps a byte sum to one character through its remainder by 62: 0 to 26 give codes 97 to 123, 27
// to 52 give 66 to 91, and 53 to 61 give the digits 1 to 9. For example 196 leaves 10 and gives
// 'k', 142 leaves 18 and gives 's'. A change here would send new records to other folders than
// those that already hold the bins of their neighbours.
char hash_character(unsigned sum) {
  unsigned n = sum % 62;
  int c = n <= 26 ? static_cast<int>(97 + n) : n <= 52 ? static_cast<int>(n + 39) : static_cast<int>(n - 4);
  // Characters Windows refuses in names; kept so that a bins tree copied
  // between platforms keeps its names.
  while (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) ++c;
  return static_cast<char>(c);
}

// The value of one RDN within `dn` (RDN at [start, end)): after "=" without
// leading and trailing blanks, without surrounding quotes, and the character
// of the DN text that follows it.
struct RdnValue {
  std::string_view value;
  char following = '\0';
};

// Works on the whole DN text instead of the RDN alone, because the character after the value takes
// part in the hash. For cn=ab,dc=x the first value is ab and the following character is the comma;
// for the last RDN, with nothing behind it, it is '\0'. The value is a view into `dn` and lives no
// longer than that text.
RdnValue rdn_value_at(std::string_view dn, std::size_t start, std::size_t end) {
  std::string_view rdn = dn.substr(start, end - start);
  std::size_t equals = rdn.find('=');
  std::size_t b = equals == std::string_view::npos ? 0 : equals + 1;
  std::size_t e = rdn.size();
  while (b < e && is_blank(rdn[b])) ++b;
  while (e > b && is_blank(rdn[e - 1])) --e;
  // A quote is dropped only as one of a pair, so a value that is a single quote character keeps
  // it. The closing quote then becomes the following character, since `e` moves back over it.
  if (e - b >= 2 && rdn[b] == '"' && rdn[e - 1] == '"') {
    ++b;
    --e;
  }
  RdnValue out;
  out.value = rdn.substr(b, e - b);
  std::size_t after = start + e;
  out.following = after < dn.size() ? dn[after] : '\0';
  return out;
}

// Format-checked message lines (foundation/text_format.h).
constexpr auto& error_text = foundation::text_of;


// The folder a bin lies in, as dn_to_directory spells folders (no trailing
// separator): the key of by_directory_.
std::string bin_folder(std::string_view path) {
  return foundation::path_strip_trailing_separator(foundation::path_directory(path));
}

}  // namespace

// Adds up the characters at even positions for the first result character and those at odd
// positions for the second, in lower case and wrapping at 256. With an odd length the second sum
// takes `following` as its last term: abc followed by a comma gives 97 + 99 = 196 and 98 + 44 =
// 142, hence "ks". Different values can share a result, so a folder does not identify an entry.
std::string dn_hash_component(std::string_view value, char following) {
  unsigned char first = 0;
  unsigned char second = 0;
  for (std::size_t i = 0; i < value.size(); i += 2) {
    first = static_cast<unsigned char>(first + foundation::ascii_lower(value[i]));
    char next = i + 1 < value.size() ? value[i + 1] : following;
    second = static_cast<unsigned char>(second + foundation::ascii_lower(next));
  }
  std::string out;
  out.push_back(hash_character(first));
  out.push_back(hash_character(second));
  return out;
}

// Walks the RDNs from the last to the first, so the top of the tree becomes the outermost folder.
// With /b as the bins directory, cn=abc,dc=x gives /b/6a/a: a hashed folder for each ancestor and
// a single character for the entry itself. With `whole` set the entry is hashed too, giving
// /b/6a/ks, the folder below which the one-character folders of its children lie.
std::optional<std::string> dn_to_directory(std::string_view bins_directory, std::string_view dn, bool whole) {
  if (dn.find('=') == std::string_view::npos) {
    std::string base(bins_directory);
    std::string copy(dn);
    log_error("dn_to_directory failed: {base=%s}{dn='%s'}", base.c_str(), copy.c_str());
    return std::nullopt;
  }
  std::vector<std::string_view> rdns = dn_split(dn);
  std::string path = foundation::path_strip_trailing_separator(bins_directory);
  for (std::size_t k = rdns.size(); k-- > 0;) {
    // The offset is taken by pointer difference, which holds only because the pieces from dn_split
    // are views into `dn` itself.
    std::size_t start = static_cast<std::size_t>(rdns[k].data() - dn.data());
    RdnValue value = rdn_value_at(dn, start, start + rdns[k].size());
    path += "/";
    if (k == 0 && !whole) {
      // An empty value, or one that starts with anything but an ASCII letter or digit, goes to the
      // folder '#'.
      unsigned char c = value.value.empty() ? '\0' : static_cast<unsigned char>(value.value[0]);
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      path.push_back(alnum ? foundation::ascii_lower(static_cast<char>(c)) : '#');
    } else {
      path += dn_hash_component(value.value, value.following);
    }
  }
  return path;
}

// Sizes that are zero or negative fall back to their defaults, so a bin capacity and a value file
// threshold are always positive. The time-outs and the number of memory bins are taken as given.
DataAccessSettings data_access_settings(const foundation::IniStore& ini) {
  DataAccessSettings s;
  s.bin_ksize = static_cast<int>(ini.get_int("bin_ksize", 100));
  if (s.bin_ksize <= 0) s.bin_ksize = 100;
  s.num_memory_bins = static_cast<int>(ini.get_int("num_memory_bins", 200));
  s.bin_timeout = static_cast<int>(ini.get_int("bin_timeout", 1800));
  s.bin_all_timeout = static_cast<int>(ini.get_int("bin_all_timeout", 86400));
  long var = ini.get_int("bin_var_file_size", 2000);
  s.bin_var_file_size = var > 0 ? static_cast<std::size_t>(var) : 2000;
  // The sign of the answer counts: above zero turns NoDisk on, below zero on bin_safe_write
  // selects PatchInPlace, and zero keeps the mode the settings start with. NoDisk is tested first
  // and wins over bin_safe_write. Verification stays on unless bin_verify_changes answers below
  // zero or nothing is written to disk.
  if (ini.get_bool("bin_no_disk") > 0) {
    s.mode = StoreMode::NoDisk;
  } else if (ini.get_bool("bin_safe_write") < 0) {
    s.mode = StoreMode::PatchInPlace;
  }
  s.verify_changes = s.mode != StoreMode::NoDisk && ini.get_bool("bin_verify_changes") >= 0;
  s.log_path = ini.get_or("log_path", "", true);
  return s;
}

DataAccess::DataAccess() = default;

DataAccess::~DataAccess() { stop(); }

bool DataAccess::start(schema::Schema& schema, std::string bins_directory, const std::vector<std::string>& base_dns,
                       const DataAccessSettings& settings) {
  if (ready_.load()) return true;
  settings_ = settings;
  if (!settings_.log_path.empty()) open_database_log(settings_.log_path);
  schema_ = &schema;
  catalog_ = std::make_unique<SchemaFieldCatalog>(schema);
  bins_directory_ = foundation::path_strip_trailing_separator(bins_directory);
  base_dns_.clear();
  for (const std::string& base : base_dns) {
    auto normal = dn_normal_form(base);
    if (normal && !normal->empty()) base_dns_.push_back(*normal);
  }
  foundation::create_directory(bins_directory_ + "/", true);

  bin_options_ = BinOptions();
  bin_options_.capacity_k = settings_.bin_ksize;
  bin_options_.mode = settings_.mode;
  bin_options_.verify_changes = settings_.mode != StoreMode::NoDisk && settings_.verify_changes;
  bin_options_.bins_root = bins_directory_;
  // Verification after a change checks the record boundaries of the whole
  // bin and the record it wrote with the full record rules (field ids known
  // to the schema, attribute and value bounds); every other record passed
  // those rules when the bin was loaded or written, and the data manager
  // checks whole bins on its rounds.
  bin_options_.checker = record_check_bin_checker(*schema_);
  bin_options_.record_checker = record_check_record_checker(*schema_);
  bin_options_.request_shutdown = settings_.request_shutdown;
  // The journals are told through the change hooks once the change is
  // stored, not by every bin offered the record.

  switch (read_next_id(bins_directory_, record_counter_)) {
    case NextIdState::Missing:
      record_counter_ = schema::item_id_record_initial();
      break;
    case NextIdState::Damaged:
      // The counter is rebuilt from the records below, so no id repeats.
      log_error("DATA_ACCESS: {%s/%s} is damaged - counting on from the stored records", bins_directory_.c_str(),
                kNextIdFile);
      record_counter_ = schema::item_id_record_initial();
      break;
    case NextIdState::Read:
      break;
  }

  if (!da_load_all_bins()) {
    log_error("DATA_ACCESS: Failed to successfully Load BINs into memory");
    return false;
  }
  roll_forward_intents();
  ready_.store(true);
  return true;
}

void DataAccess::stop() {
  if (!ready_.exchange(false) && bins_.empty()) return;
  {
    std::lock_guard<std::mutex> hold(counter_guard_);
    if (settings_.mode != StoreMode::NoDisk && reserved_ids_ > 0 && !record_counter_.empty()) {
      write_next_id(bins_directory_, record_counter_);
      reserved_ids_ = 0;
    }
  }
  {
    std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
    postings_.clear();
    equality_fields_.clear();
    gram_fields_.clear();
    entries_.clear();
    children_.clear();
  }
  {
    std::unique_lock<std::shared_mutex> hold(bins_guard_);
    by_directory_.clear();
    bins_.clear();
  }
  load_damage_.clear();
  close_database_log();
}

bool DataAccess::da_load_all_bins() {
  int errors = 0;
  load_damage_.clear();
  // Temporaries are settled before the folder is listed, so that a bin recovered from one is found
  // by the listing and loaded like the others.
  TemporaryRecovery recovered = bin_recover_temporaries(bins_directory_);
  for (const std::string& path : recovered.accepted) log_info("DATA_ACCESS: Accepted and Using - '%s'", path.c_str());
  for (const std::string& path : recovered.removed) log_info("DATA_ACCESS: Removing - '%s'", path.c_str());
  for (const std::string& path : recovered.damaged) {
    load_damage_.push_back("Bin missing beside a temporary that is not whole - " + path);
  }
  errors += recovered.errors;

  std::vector<std::string> files = foundation::list_directory(bins_directory_, "*.bin", foundation::kListFiles, true);
  {
    std::unique_lock<std::shared_mutex> hold(bins_guard_);
    for (const std::string& path : files) {
      // The ending is compared exactly, so a name that the pattern matched more loosely is not
      // loaded as a bin.
      if (path.size() < 4 || path.compare(path.size() - 4, 4, ".bin") != 0) continue;
      auto size = foundation::file_size(path);
      // Every bin is written whole with its terminator, so one of 0 bytes
      // lost its records to the disk; loading it as empty would hide that.
      if (size == 0) load_damage_.push_back("Bin of 0 bytes, its records are lost - " + path);
      auto bin = std::make_unique<Bin>(path, size > 0 ? static_cast<std::size_t>(size) : 0);
      by_directory_[bin_folder(path)].push_back(bin.get());
      bins_.push_back(std::move(bin));
    }
  }

  // Every bin is read once to build the DN index; bins stay loaded from
  // their first use until the store stops in any case.
  int duplicates = 0;
  std::vector<Superseded> losers;
  // bins() returns a copy of the list, so bins_guard_ is not held during the long reading of every
  // bin. One bin that cannot be locked counts as an error and fails the load in the end, but the
  // remaining ones are still indexed.
  for (Bin* bin : bins()) {
    if (!index_bin(*bin, duplicates, losers)) ++errors;
  }
  if (duplicates > 0) log_info("DATA_ACCESS: %d records superseded by newer records of the same DN", duplicates);
  // Older duplicates are only noted during the walks and cleared here, since clearing a record
  // changes the bin that for_each_record would still be reading.
  remove_superseded(losers);
  return errors == 0;
}

void DataAccess::remove_superseded(const std::vector<Superseded>& losers) {
  // A crash between storing a changed record and clearing the old one left
  // both; the newer one counts, and the older goes from disk now, or a later
  // delete of the entry would bring it back at the next start.
  for (const Superseded& loser : losers) {
    if (!lock_bin(*loser.bin)) continue;
    // The guard takes charge of the read lock that lock_bin obtained and lets it go at the end of
    // each round. The two belong together in this order wherever a bin is read.
    BinReadGuard reading(loser.bin);
    auto parsed = parse_record(loser.bin->view(), loser.bin->size, loser.offset);
    // The offset was noted while loading, so the record found there is compared by id before
    // anything is cleared. A loser that no longer matches is passed over.
    if (!parsed || parsed->cleared || parsed->id != loser.record_id) continue;
    if (bin_remove(*loser.bin, loser.offset, bin_options_) == 1) {
      log_info("DATA_ACCESS: Removed the older record of '%s' {%s}", std::string(parsed->dn).c_str(),
               loser.bin->path.c_str());
    } else {
      log_error("DATA_ACCESS: Failed to remove the older record of '%s' {%s}", std::string(parsed->dn).c_str(),
                loser.bin->path.c_str());
    }
  }
}

bool DataAccess::index_bin(Bin& bin, int& duplicates, std::vector<Superseded>& losers) {
  if (!lock_bin(bin)) return false;
  BinReadGuard reading(&bin);
  std::uint64_t count = bin.change_count.load();
  schema::ItemId highest = record_counter_;
  for_each_record(bin, [&](std::size_t offset, std::string_view dn) {
    auto parsed = parse_record(bin.view(), bin.size, offset);
    if (!parsed || parsed->cleared) return true;
    schema::ItemId id = schema::ItemId::from_bytes(parsed->id);
    std::string key = dn_key(dn);
    {
      std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        // The later record id is the later change.
        ++duplicates;
        const IndexEntry& other = it->second.where;
        schema::ItemId other_id = schema::ItemId::from_bytes(other.record_id);
        if (schema::item_id_counter_compare(id, other_id, 0) < 0) {
          losers.push_back({&bin, offset, std::string(parsed->id)});
          return true;
        }
        losers.push_back({other.bin, other.offset, other.record_id});
      }
    }
    index_put(std::string(dn), &bin, offset, count, std::string(parsed->id), &*parsed);
    // The counter must stay ahead of every stored id, whatever next.id says.
    keep_counter_ahead(id, highest);
    return true;
  });
  std::lock_guard<std::mutex> hold(counter_guard_);
  if (schema::item_id_counter_compare(highest, record_counter_, 0) > 0) record_counter_ = highest;
  return true;
}

// The counter holds the next id to give out, so a stored id equal to it must push it too. With
// `highest` at 8, id 7 changes nothing, id 8 moves it to 9 and id 12 moves it to 13.
void DataAccess::keep_counter_ahead(const schema::ItemId& id, schema::ItemId& highest) {
  if (schema::item_id_counter_compare(id, highest, 0) >= 0) {
    highest = id;
    schema::item_id_increment_record(highest);
  }
}

// Completes changes that a crash interrupted, and can be repeated: each step compares record ids
// with the index first. Say a modify replaced record 5 by 9. If both were on disk, loading kept 9
// and cleared 5, so the removal sees 9 instead of 5 and is skipped, and the addition finds 9 and
// is skipped too. If only 5 was there, it is cleared and 9 is stored.
bool DataAccess::roll_forward_intents() {
  if (settings_.mode == StoreMode::NoDisk) return true;
  DATA_SPEED speed(foundation::current_thread_identity());
  bool all = true;
  for (const std::string& path : intent_pending(bins_directory_)) {
    std::string bytes;
    std::optional<ChangeSet> changes;
    // An unreadable file and contents that do not decode both leave `changes` empty and are
    // treated alike: the file is kept and reported, and the other intents are still worked
    // through.
    if (foundation::read_file(path, bytes)) changes = intent_decode(bytes);
    if (!changes) {
      log_error("DATA_ACCESS: Intent record {%s} cannot be read - kept", path.c_str());
      load_damage_.push_back("Intent record that cannot be read - " + path);
      all = false;
      continue;
    }
    log_info("DATA_ACCESS: Completing the change recorded in {%s}", path.c_str());
    bool done = true;
    schema::ItemId highest = record_counter_;
    for (const RecordChange& change : *changes) {
      auto parsed = parse_record(change.record, change.record.size(), 0);
      if (!parsed || parsed->cleared) {
        // A failed step does not end the loop. The remaining steps are tried, and the intent stays
        // on disk so that the next start repeats what is not yet done.
        done = false;
        continue;
      }
      auto where = index_get(change.dn);
      if (change.kind == RecordChangeKind::Remove) {
        if (!where || where->record_id != parsed->id) continue;  // already cleared
        // The index entry goes only once the record itself is cleared, so a failure leaves the old
        // entry reachable.
        if (clear_record(speed, *where, nullptr).ok()) {
          index_erase(where->dn);
        } else {
          done = false;
        }
        continue;
      }
      keep_counter_ahead(schema::ItemId::from_bytes(parsed->id), highest);
      if (where && where->record_id == parsed->id) continue;  // stored before the crash
      // The image is stored exactly as recorded, with the record id it was given before the crash.
      // A fresh id would keep the next start from recognising the record as already stored.
      Stored stored;
      stored.dn = change.dn;
      stored.directory = dn_to_directory(bins_directory_, change.dn, false).value_or("");
      stored.record_id = std::string(parsed->id);
      stored.image = change.record;
      StoreResult result;
      if (stored.directory.empty() || !place_record(stored, result)) {
        done = false;
        continue;
      }
      // The entry the change replaces under the same name (a rename that
      // only changes letter case) goes with it.
      if (where && !clear_record(speed, *where, nullptr).ok()) done = false;
      index_stored(change.dn, stored);
    }
    {
      std::lock_guard<std::mutex> hold(counter_guard_);
      if (schema::item_id_counter_compare(highest, record_counter_, 0) > 0) {
        record_counter_ = highest;
        // Saved before the intent is removed, because the intent may be the only place where its
        // record ids were noted.
        write_next_id(bins_directory_, record_counter_);
      }
    }
    if (done) {
      intent_remove(path);
    } else {
      log_error("DATA_ACCESS: The change recorded in {%s} could not be completed - kept", path.c_str());
      load_damage_.push_back("Intent record that could not be completed - " + path);
      all = false;
    }
  }
  return all;
}

std::vector<std::string> DataAccess::load_damage() const { return load_damage_; }

std::optional<std::vector<std::uint64_t>> DataAccess::keys_of(const ParsedRecord* record) const {
  // Every caller holds tree_guard_, so the indexed fields cannot change
  // between reading them here and storing the keys.
  if (!record) return std::nullopt;
  const IndexedFields fields = indexed_fields();
  if (fields.empty()) return std::vector<std::uint64_t>();
  return index_keys(*record, fields);
}

void DataAccess::index_put(const std::string& dn, Bin* bin, std::size_t offset, std::uint64_t change_count,
                           std::string record_id, const ParsedRecord* record) {
  auto keys = keys_of(record);
  const DnKeys names(dn);
  std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
  index_put_locked(dn, names, bin, offset, change_count, std::move(record_id), std::move(keys));
}

DataAccess::DnKeys::DnKeys(std::string_view dn) : key(dn_key(dn)), parent(dn_key(dn_parent(dn))) {}

void DataAccess::index_put_locked(const std::string& dn, const DnKeys& names, Bin* bin, std::size_t offset,
                                  std::uint64_t change_count, std::string record_id,
                                  std::optional<std::vector<std::uint64_t>> keys) {
  const std::string& key = names.key;
  const std::string& parent = names.parent;
  auto [it, inserted] = entries_.try_emplace(key);
  IndexEntry& entry = it->second.where;
  entry.dn = dn;
  entry.bin = bin;
  entry.offset = offset;
  entry.change_count = change_count;
  entry.record_id = std::move(record_id);
  if (keys) set_slot_keys(it->first, it->second, std::move(*keys));
  if (!key.empty()) children_[parent].insert(key);
}

void DataAccess::index_erase(std::string_view dn) {
  std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
  index_erase_locked(dn);
}

// Takes out one entry and its place under its parent, but leaves the list of its own children
// alone; a caller that moves a subtree erases each of its entries. The caller holds index_guard_
// exclusively.
void DataAccess::index_erase_locked(std::string_view dn) {
  std::string key = dn_key(dn);
  std::string parent = dn_key(dn_parent(dn));
  auto slot = entries_.find(key);
  if (slot != entries_.end()) {
    // The keys are emptied while the slot still exists, because set_slot_keys works on the slot
    // and its map key.
    set_slot_keys(slot->first, slot->second, {});
    entries_.erase(slot);
  }
  auto it = children_.find(parent);
  if (it != children_.end()) {
    it->second.erase(key);
    if (it->second.empty()) children_.erase(it);
  }
}

std::optional<DataAccess::IndexEntry> DataAccess::index_get(std::string_view dn) const {
  std::string key = dn_key(dn);
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.where;
}

bool DataAccess::exists(std::string_view dn) const {
  std::string key = dn_key(dn);
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  return entries_.count(key) != 0;
}

std::size_t DataAccess::entry_count() const {
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  return entries_.size();
}

// Tries at least once even with a wait of zero seconds, then pauses between attempts until the
// deadline. On true the caller owns a read lock on the bin and hands it to a BinReadGuard.
bool DataAccess::lock_bin(Bin& bin) {
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(0, settings_.busy_wait_seconds));
  while (true) {
    if (bin_read_lock(bin, settings_.bin_ksize)) return true;
    if (Clock::now() >= deadline) {
      log_error("DATA_ACCESS: BIN {%s} could not be read in %d seconds - busy", bin.path.c_str(),
                settings_.busy_wait_seconds);
      return false;
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

std::optional<std::size_t> DataAccess::locate_in_bin(Bin& bin, const IndexEntry& entry) {
  if (entry.change_count == bin.change_count.load() && entry.offset < bin.size) {
    auto dn = record_dn(bin.view(), bin.size, entry.offset);
    if (dn && *dn == entry.dn) return entry.offset;
  }
  std::optional<std::size_t> found;
  for_each_record(bin, [&](std::size_t offset, std::string_view dn) {
    if (dn != entry.dn) return true;
    auto parsed = parse_record(bin.view(), bin.size, offset);
    if (!parsed || parsed->id != entry.record_id) return true;
    found = offset;
    return false;
  });
  if (!found) return std::nullopt;
  std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
  auto it = entries_.find(dn_key(entry.dn));
  if (it != entries_.end() && it->second.where.bin == &bin && it->second.where.record_id == entry.record_id) {
    it->second.where.offset = *found;
    it->second.where.change_count = bin.change_count.load();
  }
  return found;
}

// The pointers stay good while new bins are added, since bins_ holds each bin through its own
// allocation; stop() ends their life.
std::vector<Bin*> DataAccess::bins() const {
  std::shared_lock<std::shared_mutex> hold(bins_guard_);
  std::vector<Bin*> out;
  out.reserve(bins_.size());
  for (const auto& bin : bins_) out.push_back(bin.get());
  return out;
}

// The base scope looks up exactly one folder. The other scopes go through all bins and compare
// folder names as text, so their cost grows with the number of bins.
std::vector<Bin*> DataAccess::bins_of_directory(std::string_view directory, int scope) const {
  std::string dir = foundation::path_strip_trailing_separator(directory);
  std::shared_lock<std::shared_mutex> hold(bins_guard_);
  if (scope == kScopeBase) {
    auto it = by_directory_.find(dir);
    return it == by_directory_.end() ? std::vector<Bin*>() : it->second;
  }
  std::vector<Bin*> out;
  for (const auto& bin : bins_) {
    std::string parent = bin_folder(bin->path);
    // The separator test keeps /b/6ab from passing as a folder below /b/6a. The folder itself is
    // left out, being no longer than `dir`.
    if (parent.size() <= dir.size() || parent.compare(0, dir.size(), dir) != 0 || parent[dir.size()] != '/') continue;
    // A child's folder adds a separator and one character: below /b/6a, the folder /b/6a/a is one
    // level down, while /b/6a/ks/z belongs to a grandchild and is skipped.
    if (scope == kScopeOneLevel && parent.size() != dir.size() + 2) continue;
    out.push_back(bin.get());
  }
  return out;
}

Bin* DataAccess::da_create_bin(std::string_view directory) {
  std::string dir = foundation::path_strip_trailing_separator(directory);
  // One creator at a time: two writers that both find every bin of a
  // directory full must not both take the same free name, or each keeps a
  // bin of its own for one file and rewrites it over the other's records.
  std::lock_guard<std::mutex> creating(create_guard_);
  std::unique_ptr<Bin> bin;
  if (settings_.mode == StoreMode::NoDisk) {
    // In memory there is no file to show that a name is in use, so each candidate is checked
    // against the loaded bins. bin_named locks bins_guard_ itself, which is why that lock is taken
    // only further down, after the bin exists.
    bin = bin_create_in_memory(dir, settings_.bin_ksize, [&](const std::string& path) { return bin_named(path); });
  } else {
    bin = bin_create_in(dir, settings_.bin_ksize);
  }
  if (!bin) return nullptr;
  Bin* raw = bin.get();
  std::unique_lock<std::shared_mutex> hold(bins_guard_);
  by_directory_[dir].push_back(raw);
  bins_.push_back(std::move(bin));
  return raw;
}

bool DataAccess::bin_named(const std::string& path) const {
  std::shared_lock<std::shared_mutex> hold(bins_guard_);
  auto it = by_directory_.find(bin_folder(path));
  if (it == by_directory_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Bin* bin) { return bin->path == path; });
}

schema::ItemId DataAccess::next_record_id() {
  foundation::NamedLockGuard named(foundation::kLockAccessNextUid);
  std::lock_guard<std::mutex> hold(counter_guard_);
  if (record_counter_.empty()) record_counter_ = schema::item_id_record_initial();
  schema::ItemId result = record_counter_;
  schema::item_id_increment_record(record_counter_);
  if (settings_.mode == StoreMode::NoDisk) return result;
  if (!bin_writes_deferred()) {
    write_next_id(bins_directory_, record_counter_);
    reserved_ids_ = 0;
    return result;
  }
  // A batch's records may reach disk with another writer's image before the
  // batch is flushed, so the file must never lag behind an id handed out:
  // it is written a block of ids ahead, once per block.
  if (reserved_ids_ == 0) {
    schema::ItemId ahead = record_counter_;
    for (int i = 0; i < kReservedIds; ++i) schema::item_id_increment_record(ahead);
    write_next_id(bins_directory_, ahead);
    reserved_ids_ = kReservedIds;
  }
  --reserved_ids_;
  return result;
}

bool DataAccess::save_record_counter() {
  foundation::NamedLockGuard named(foundation::kLockAccessNextUid);
  std::lock_guard<std::mutex> hold(counter_guard_);
  if (record_counter_.empty()) return true;
  reserved_ids_ = 0;  // the file now holds the counter itself
  return write_next_id(bins_directory_, record_counter_);
}

void DataAccess::set_rename_validator(EntryValidator validator) { rename_validator_ = std::move(validator); }

bool DataAccess::is_base(std::string_view dn) const {
  return std::any_of(base_dns_.begin(), base_dns_.end(), [&](const std::string& base) { return dn_equal(base, dn); });
}

bool DataAccess::set_read_only(std::string_view reason) {
  // Every change looks at the flag while it holds the tree lock shared, so
  // setting it under the lock held exclusively waits for the last running
  // change and leaves none that saw the flag clear still to come.
  std::unique_lock<std::shared_mutex> quiet(tree_guard_);
  std::lock_guard<std::mutex> hold(read_only_guard_);
  if (read_only_) return false;
  read_only_ = true;
  read_only_reason_ = std::string(reason);
  log_info("DATA_ACCESS: Adding records has been disabled - %s", read_only_reason_.c_str());
  return true;
}

void DataAccess::clear_read_only() {
  std::lock_guard<std::mutex> hold(read_only_guard_);
  if (!read_only_) return;
  read_only_ = false;
  read_only_reason_.clear();
  log_info("DATA_ACCESS: Adding records has been enable");
}

bool DataAccess::read_only() const {
  std::lock_guard<std::mutex> hold(read_only_guard_);
  return read_only_;
}

std::string DataAccess::read_only_message() const {
  std::lock_guard<std::mutex> hold(read_only_guard_);
  return error_text("Database is currently READONLY - %s", read_only_reason_);
}

// The record found comes back with its bin still read-locked, so its bytes stay in place as long
// as the caller keeps the result, while the lock on the DN ends with this call. `busy` separates a
// bin that could not be locked in time from an entry that is not there.
std::optional<FoundRecord> DataAccess::find(DATA_SPEED& speed, std::string_view dn, bool* busy) {
  if (busy) *busy = false;
  if (!ready_.load() || dn.empty()) return std::nullopt;
  foundation::TextLockGuard reading(std::string(dn), false, speed.owner);
  auto entry = index_get(dn);
  if (!entry) return std::nullopt;
  if (!lock_bin(*entry->bin)) {
    if (busy) *busy = true;
    return std::nullopt;
  }
  FoundRecord found{BinReadGuard(entry->bin), entry->bin, 0};
  auto offset = locate_in_bin(*entry->bin, *entry);
  if (!offset) {
    log_error("DATA_ACCESS: '%s' is indexed in {%s} but its record is not there", entry->dn.c_str(),
              entry->bin->path.c_str());
    return std::nullopt;
  }
  found.offset = *offset;
  return found;
}

// `why` may be null and is filled only on failure: busy, no such object, or an operations error
// when the record was found but could not be turned into an entry.
std::optional<Entry> DataAccess::read_entry(DATA_SPEED& speed, std::string_view dn, StoreResult* why) {
  bool busy = false;
  auto found = find(speed, dn, &busy);
  if (!found) {
    if (why) {
      why->code = busy ? kResultBusy : kResultNoSuchObject;
      why->message = busy ? error_text("'%s' cannot be read now - busy", dn) : error_text("'%s' does not exists", dn);
    }
    return std::nullopt;
  }
  auto entry = entry_of_record(*catalog_, found->bin->view(), found->offset, bins_directory_);
  if (!entry && why) {
    why->code = kResultOperationsError;
    why->message = error_text("'%s' could not be read", dn);
  }
  return entry;
}

// Turns an entry into the finished image, with a new record id, without touching a bin. The entry
// must have its DN set. The value files belonging to the image are returned with it, so that a
// caller whose next step fails can delete them with drop_value_files.
std::optional<DataAccess::Stored> DataAccess::build_record(const Entry& entry, StoreResult& result) {
  const std::string& dn = *entry.dn;
  auto directory = dn_to_directory(bins_directory_, dn, false);
  if (!directory) return store_failed(dn, result);
  if (settings_.mode != StoreMode::NoDisk) foundation::create_directory(*directory + "/", true);
  log_edebug("ACCESS: Build Entry Data 'dn=%s'", dn.c_str());
  take_disk_full();  // a mark left by an earlier operation of this thread
  // Taken before the image is built because the id is part of it. Each build uses a fresh one, a
  // modify too, and that is what lets the newer of two records be told apart after a crash.
  schema::ItemId id = next_record_id();
  RecordBuildOptions build;
  build.directory = *directory;
  build.bins_root = bins_directory_;
  build.var_file_size = settings_.bin_var_file_size;
  auto image = build_record_image(*catalog_, id.bytes(), id.printed(), entry, build);
  if (!image) return store_failed(dn, result);
  Stored stored;
  stored.dn = dn;
  stored.directory = *directory;
  stored.record_id = std::string(id.bytes());
  stored.image = std::move(image->bytes);
  stored.value_files = std::move(image->value_files);
  return stored;
}

// Fills in the failure and returns an empty result, so that build_record can return it directly. A
// full disk noticed by this thread replaces the general message and code.
std::optional<DataAccess::Stored> DataAccess::store_failed(const std::string& dn, StoreResult& result) {
  result.code = kResultOperationsError;
  result.message = error_text("Failed to add '%s' to the database", dn);
  if (take_disk_full()) {
    result.code = foundation::kLdapOther;
    result.message = kNoSpaceMessage;
  }
  log_error("ACCESS: Failed to add entry 'dn=%s'", dn.c_str());
  return std::nullopt;
}

bool DataAccess::place_record(Stored& stored, StoreResult& result) {
  const std::string& dn = stored.dn;
  log_edebug("ACCESS: Add Entry Data to database 'dn=%s' '%s'", dn.c_str(), stored.directory.c_str());
  auto offer = [&](Bin& bin) {
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(1, settings_.busy_wait_seconds));
    while (true) {
      int answer = bin_add(bin, stored.image, bin_options_);
      if (answer != -1 || Clock::now() >= deadline) {
        if (answer != 1) log_edebug("ACCESS: Failed to Add Entry Data 'dn=%s' 'x=%d' '%s'", dn.c_str(), answer,
                                    bin.path.c_str());
        return answer == 1;
      }
      // bin_add has let its read lock go: wake as soon as the other writer's
      // swap ends instead of sleeping a fixed pause.
      bin_wait_free(bin, kBusyPause);
    }
  };
  Bin* taken = nullptr;
  // Only bins whose free space can hold the record are offered it: after a
  // bulk load most bins of a bucket are full, and each offer costs a lock.
  for (Bin* bin : bins_of_directory(stored.directory, kScopeBase)) {
    if (bin_may_take(*bin, stored.image.size()) && offer(*bin)) {
      taken = bin;
      break;
    }
  }
  if (!taken) {
    Bin* fresh = da_create_bin(stored.directory);
    if (!fresh) {
      log_edebug("ACCESS: Failed to Create new Bin");
    } else {
      log_edebug("ACCESS: Created new Bin '%s'", fresh->path.c_str());
      if (offer(*fresh)) taken = fresh;
    }
  }
  if (!taken) {
    store_failed(dn, result);
    return false;
  }
  log_debug("ACCESS: Added Entry Data to Database 'dn=%s'", dn.c_str());
  stored.bin = taken;
  return true;
}

void DataAccess::index_stored(const std::string& dn, const Stored& stored) {
  // The offset is found on first use by the record id: a record stored into
  // internal free space has no position we are told of.
  auto record = parse_record(stored.image, stored.image.size(), 0);
  index_put(dn, stored.bin, 0, kUnchecked, stored.record_id, record ? &*record : nullptr);
  // Without a parsed image index_put kept the keys of the slot's earlier record, so they are
  // worked out again here.
  if (!record) refresh_equality_keys(dn);
}

void DataAccess::publish_moves(const std::vector<std::string>& old_dns, const std::vector<const Stored*>& added) {
  std::vector<std::optional<std::vector<std::uint64_t>>> keys;
  std::vector<DnKeys> names;
  for (const Stored* stored : added) {
    auto record = parse_record(stored->image, stored->image.size(), 0);
    keys.push_back(record ? keys_of(&*record) : std::nullopt);
    names.emplace_back(stored->dn);
  }
  // One step under the index lock: a reader finds the subtree whole under
  // its old name or whole under its new one, never under neither.
  std::unique_lock<foundation::SpinSharedMutex> hold(index_guard_);
  for (const std::string& dn : old_dns) index_erase_locked(dn);
  for (std::size_t i = 0; i < added.size(); ++i) {
    index_put_locked(added[i]->dn, names[i], added[i]->bin, 0, kUnchecked, added[i]->record_id, std::move(keys[i]));
  }
  const std::uint64_t before = publish_generation_.fetch_add(1);
  hold.unlock();
  // Walks that took their candidates before this step still read the old
  // records; they are cleared only once those walks are done.
  wait_for_walks_before(before);
}

// Reads a record through the index entry a walk noted earlier, without asking the index first, so
// a record whose name has since moved is still found as long as it is not cleared. If it is gone,
// the present entry of the same DN is looked up instead.
std::optional<FoundRecord> DataAccess::find_listed(DATA_SPEED& speed, const IndexEntry& listed, bool* busy) {
  *busy = false;
  if (!lock_bin(*listed.bin)) {
    *busy = true;
    return std::nullopt;
  }
  FoundRecord found{BinReadGuard(listed.bin), listed.bin, 0};
  if (auto offset = locate_in_bin(*listed.bin, listed)) {
    found.offset = *offset;
    return found;
  }
  // find waits for the DN lock. A writer can hold that lock while waiting for the bin's readers to
  // leave, so keeping our read lock here could make both wait for each other.
  found.guard.release();
  return find(speed, listed.dn, busy);
}

// The returned number must be given to end_walk, or later renames wait for this walk until their
// time limit.
std::uint64_t DataAccess::register_walk() {
  std::lock_guard<std::mutex> hold(walks_guard_);
  const std::uint64_t generation = publish_generation_.load();
  walk_generations_.insert(generation);
  return generation;
}

void DataAccess::end_walk(std::uint64_t generation) {
  {
    std::lock_guard<std::mutex> hold(walks_guard_);
    auto it = walk_generations_.find(generation);
    // Erasing by iterator takes out a single element, not every element equal to `generation`.
    if (it != walk_generations_.end()) walk_generations_.erase(it);
  }
  walks_changed_.notify_all();
}

void DataAccess::wait_for_walks_before(std::uint64_t generation) {
  // Bounded: a walk whose visitor waits on its client must not hold the
  // rename (and its writers) for ever; past this a late reader may miss
  // the entries it had listed.
  constexpr auto kLongestWait = std::chrono::seconds(10);
  std::unique_lock<std::mutex> hold(walks_guard_);
  walks_changed_.wait_for(hold, kLongestWait, [&] {
    // Looking at the smallest number is enough: once it is above `generation`, the others are too.
    return walk_generations_.empty() || *walk_generations_.begin() > generation;
  });
}

bool DataAccess::index_snapshot(const std::vector<std::string>& dns, std::uint64_t generation,
                                std::vector<std::optional<IndexEntry>>& out) const {
  out.clear();
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  if (publish_generation_.load() != generation) return false;
  out.reserve(dns.size());
  for (const std::string& dn : dns) {
    auto it = entries_.find(dn_key(dn));
    if (it == entries_.end()) {
      out.emplace_back();
    } else {
      out.emplace_back(it->second.where);
    }
  }
  return true;
}

// Clears one record in its bin and leaves the index to the caller, who erases the entry or has
// already pointed it at the newer record. The record is searched again in every round, because the
// writer waited for may have moved it. A non-null `image` receives the bytes as they were before
// clearing.
StoreResult DataAccess::clear_record(DATA_SPEED& speed, const IndexEntry& where, std::string* image) {
  StoreResult result;
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(1, settings_.busy_wait_seconds));
  while (true) {
    if (!lock_bin(*where.bin)) {
      result.code = kResultBusy;
      result.message = error_text("'%s' cannot be changed now - busy", where.dn);
      return result;
    }
    BinReadGuard reading(where.bin);
    auto offset = locate_in_bin(*where.bin, where);
    if (!offset) {
      result.code = kResultOperationsError;
      result.message = "Failed to remove from database correctly";
      return result;
    }
    auto parsed = parse_record(where.bin->view(), where.bin->size, *offset);
    if (image && parsed) {
      *image = std::string(where.bin->view().substr(*offset, bin_format::kLengthSize + parsed->length));
    }
    // Done before the removal, while the offset still names this record.
    sp_forget_record(speed, where.bin, *offset);
    int answer = bin_remove(*where.bin, *offset, bin_options_);
    if (answer == 1) return result;
    // Only -1, another writer at work, is tried again, and only until the deadline; other answers
    // fail at once.
    if (answer != -1 || Clock::now() >= deadline) {
      result.code = answer == -1 ? kResultBusy : kResultOperationsError;
      result.message = "Failed to remove from database correctly";
      return result;
    }
    // The swap lock is another writer's, and that writer waits for every
    // other reader to leave: keeping our read lock while we retry would make
    // both wait out the swap lock's whole time-out. Let go, wait for its
    // change to end, and find the record afresh.
    reading.release();
    bin_wait_free(*where.bin, kBusyPause);
  }
}

StoreResult DataAccess::add(DATA_SPEED& speed, std::string_view dn_view, Entry entry, bool replace,
                            bool no_journal, const WriteStep* step) {
  if (!ready_.load() || dn_view.empty()) return {kResultOperationsError, "Database is not ready"};
  foundation::ScopedTimer timing(foundation::metrics().store_writes());
  std::string dn(dn_view);
  std::shared_lock<std::shared_mutex> tree(tree_guard_);
  if (read_only()) return {kResultBusy, read_only_message()};
  foundation::TextLockGuard writing(dn, true, speed.owner);
  foundation::NamedLog::Batch log_lines(database_log());  // one flush for the change
  if (step && step->admit && !step->admit()) return {kResultUnwilling, error_text("'%s' was not admitted", dn)};
  StoreResult result = add_locked(speed, dn, std::move(entry), replace, no_journal, true);
  if (step && step->done && result.ok()) step->done();
  return result;
}

StoreResult DataAccess::add_locked(DATA_SPEED& speed, const std::string& dn, Entry entry, bool replace,
                                   bool no_journal, bool notify) {
  StoreResult result;
  std::optional<foundation::TextLockGuard> parent_lock;
  if (!replace) {
    std::string parent(dn_parent(dn));
    // A naming context hangs from nothing stored here: its parent is not
    // looked for, or no base entry below the top could ever be created.
    if (!parent.empty() && !is_base(parent) && !is_base(dn)) {
      log_edebug("ACCESS: Checking Parent 'parent=%s' 'dn=%s'", parent.c_str(), dn.c_str());
      // Held until the child is stored, so the parent cannot be removed
      // meanwhile (its removal would find no child yet and leave an orphan).
      parent_lock.emplace(parent, false, speed.owner);
      // Only the parent's field names matter here: its record is walked in
      // place, no entry is built from it (every add under a unit reads it).
      bool busy = false;
      auto found = find(speed, parent, &busy);
      if (!found) {
        return busy ? StoreResult{kResultBusy, error_text("'%s' cannot be read now - busy", parent)}
                    : StoreResult{kResultNoSuchObject, error_text("Parent '%s' does not exists", parent)};
      }
      auto record = parse_record(found->bin->view(), found->bin->size, found->offset);
      if (!record || record->cleared) return {kResultOperationsError, error_text("'%s' could not be read", parent)};
      for (const RecordAttribute& attribute : record->attributes) {
        auto field = catalog_->field_for_id(attribute.field_id);
        if (field && (dn_equal(field->name, schema_->alias_name()) || dn_equal(field->name, schema_->alias_tree_name()))) {
          return {kResultAliasProblem, error_text("Failed to locate parent '%s'", parent)};
        }
      }
    }
  }
  log_edebug("ACCESS: Checking DN Exists 'dn=%s'", dn.c_str());
  auto old = index_get(dn);
  if (replace && !old) return {kResultNoSuchObject, error_text("'%s' does not exists", dn)};
  if (!replace && old) return {kResultAlreadyExists, error_text("'%s' already exists", dn)};

  entry.dn = dn;
  auto stored = build_record(entry, result);
  if (!stored) return result;
  ChangeEvent event;
  event.kind = old ? ChangeKind::Modify : ChangeKind::Add;
  event.dn = dn;
  event.no_journal = no_journal;
  if (old) {
    auto image = record_image(*old, result);
    if (!image) {
      drop_value_files(*stored);
      return result;
    }
    event.old_record = std::move(*image);
    event.records.push_back({RecordChangeKind::Remove, old->dn, event.old_record});
  }
  event.records.push_back({RecordChangeKind::Add, dn, stored->image});
  event.record = stored->image;
  if (notify) {
    StoreResult offered = journal_.offer(event);
    if (!offered.ok()) {
      drop_value_files(*stored);
      return offered;
    }
  }
  auto finish = [&](bool committed) {
    if (notify) journal_.finish(event, committed);
  };
  if (!place_record(*stored, result)) {
    drop_value_files(*stored);
    finish(false);
    return result;
  }
  index_stored(dn, *stored);
  if (old) {
    // The new record is on disk before the old one is cleared: a failure
    // from here on can leave the old entry, never no entry.
    StoreResult cleared = clear_record(speed, *old, nullptr);
    if (!cleared.ok()) {
      log_error("DATA_ACCESS: Failed to clear the old record of '%s' - keeping it", dn.c_str());
      IndexEntry fresh;
      fresh.dn = dn;
      fresh.bin = stored->bin;
      fresh.change_count = kUnchecked;
      fresh.record_id = stored->record_id;
      StoreResult undone = clear_record(speed, fresh, nullptr);
      index_put(old->dn, old->bin, old->offset, old->change_count, old->record_id, nullptr);
      if (!undone.ok()) log_error("DATA_ACCESS: '%s' is stored twice; the newer record counts", dn.c_str());
      if (!undone.ok()) {
        index_stored(dn, *stored);
      } else {
        refresh_equality_keys(old->dn);
      }
      // Stored twice, the newer record counts at the next start: committed.
      finish(!undone.ok());
      return {cleared.code == kResultBusy ? kResultBusy : kResultOperationsError,
              error_text("Failed to remove '%s' First", dn)};
    }
  }
  finish(true);
  return result;
}

// Copies the stored bytes, length field included, and lets the bin go on return. A record that is
// missing and one that does not parse give the same answer.
std::optional<std::string> DataAccess::record_image(const IndexEntry& where, StoreResult& why) {
  if (!lock_bin(*where.bin)) {
    why = {kResultBusy, error_text("'%s' cannot be changed now - busy", where.dn)};
    return std::nullopt;
  }
  BinReadGuard reading(where.bin);
  auto offset = locate_in_bin(*where.bin, where);
  auto parsed = offset ? parse_record(where.bin->view(), where.bin->size, *offset) : std::nullopt;
  if (!parsed) {
    why = {kResultOperationsError, error_text("'%s' could not be read", where.dn)};
    return std::nullopt;
  }
  return std::string(where.bin->view().substr(*offset, bin_format::kLengthSize + parsed->length));
}

void DataAccess::drop_value_files(const Stored& stored) {
  for (const std::string& file : stored.value_files) foundation::remove_file(file);
}

StoreResult DataAccess::modify(DATA_SPEED& speed, std::string_view dn_view, Entry modification,
                               const RecordMerge& prepare, bool no_journal) {
  if (!ready_.load() || dn_view.empty()) return {kResultOperationsError, "Database is not ready"};
  foundation::ScopedTimer timing(foundation::metrics().store_writes());
  std::string dn(dn_view);
  std::shared_lock<std::shared_mutex> tree(tree_guard_);
  if (read_only()) return {kResultBusy, read_only_message()};
  foundation::TextLockGuard writing(dn, true, speed.owner);
  foundation::NamedLog::Batch log_lines(database_log());  // one flush for the change
  auto where = index_get(dn);
  if (!where) return {kResultNoSuchObject, error_text("'%s' does not exists", dn)};
  // The record is copied out and its bin let go before the merge: the
  // merge and the validation take a while, and every writer to the bin
  // waits for its readers to leave. The DN lock keeps the copy current.
  StoreResult why;
  auto record = record_image(*where, why);
  if (!record) return why;
  modification.dn = dn;
  if (prepare) {
    StoreResult prepared = prepare(modification, *record);
    if (!prepared.ok()) return prepared;
  }
  return add_locked(speed, dn, std::move(modification), true, no_journal, true);
}

StoreResult DataAccess::remove(DATA_SPEED& speed, std::string_view dn_view, bool no_leaf_check, bool no_journal,
                               const WriteStep* step) {
  if (!ready_.load() || dn_view.empty()) return {kResultOperationsError, "Database is not ready"};
  foundation::ScopedTimer timing(foundation::metrics().store_writes());
  std::string dn(dn_view);
  std::shared_lock<std::shared_mutex> tree(tree_guard_);
  if (read_only()) return {kResultBusy, read_only_message()};
  foundation::TextLockGuard writing(dn, true, speed.owner);
  foundation::NamedLog::Batch log_lines(database_log());  // one flush for the change
  if (step && step->admit && !step->admit()) return {kResultUnwilling, error_text("'%s' was not admitted", dn)};
  auto where = index_get(dn);
  if (!where) {
    if (step && step->done) step->done();
    return {kResultNoSuchObject, error_text("'%s' does not exists", dn)};
  }
  // Base entries too: removing one with children would orphan its subtree.
  if (!no_leaf_check && has_children(dn)) return {kResultNotAllowedOnNonLeaf, error_text("'%s' has leaf nodes", dn)};
  StoreResult result;
  ChangeEvent event;
  event.kind = ChangeKind::Remove;
  event.dn = where->dn;
  event.no_journal = no_journal;
  auto image = record_image(*where, result);
  if (!image) return result;
  event.record = std::move(*image);
  event.records.push_back({RecordChangeKind::Remove, where->dn, event.record});
  StoreResult offered = journal_.offer(event);
  if (!offered.ok()) return offered;
  result = clear_record(speed, *where, nullptr);
  if (!result.ok()) {
    journal_.finish(event, false);
    return result;
  }
  index_erase(dn);
  journal_.finish(event, true);
  if (step && step->done) step->done();
  return result;
}

bool DataAccess::has_children(std::string_view dn) const {
  std::string key = dn_key(dn);
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  auto it = children_.find(key);
  return it != children_.end() && !it->second.empty();
}

std::vector<std::string> DataAccess::direct_children(std::string_view dn) const {
  std::vector<std::string> out;
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  auto below = children_.find(dn_key(dn));
  if (below == children_.end()) return out;
  out.reserve(below->second.size());
  for (const std::string& key : below->second) {
    auto entry = entries_.find(key);
    if (entry != entries_.end()) out.push_back(entry->second.where.dn);
  }
  return out;
}

std::vector<std::string> DataAccess::children(std::string_view dn, int size_limit) {
  std::vector<std::string> out;
  std::shared_lock<foundation::SpinSharedMutex> hold(index_guard_);
  std::vector<std::string> stack{dn_key(dn)};
  while (!stack.empty()) {
    std::string key = std::move(stack.back());
    stack.pop_back();
    auto entry = entries_.find(key);
    if (entry != entries_.end()) {
      out.push_back(entry->second.where.dn);
      if (size_limit > 0 && static_cast<int>(out.size()) >= size_limit) break;
    }
    auto below = children_.find(key);
    if (below == children_.end()) continue;
    // Reverse order onto the stack so that children come out in key order.
    for (auto it = below->second.rbegin(); it != below->second.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

}  // namespace kestrune::store
