// Dynamic entries: subtrees, expiry registrations, time-out and start-up
// scan; see dynamic_entries.h.
#include "ldap/service/dynamic_entries.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/named_locks.h"
#include "foundation/strings.h"
#include "store/bin_record.h"
#include "store/database_log.h"

namespace kestrune::ldap {

namespace {

constexpr std::string_view kEntryTtl = "entryTtl";

// Runs of blanks give no empty words: " a  b " yields "a" and "b". The words are views into
// `text`, so the caller's string must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The copy gives strtoll the terminating zero that a view lacks. Only the leading number counts:
// "600s" gives 600, while "abc" has no digits and gives `otherwise`.
std::int64_t seconds_or(std::string_view word, std::int64_t otherwise) {
  std::string copy(word);
  char* end = nullptr;
  long long value = std::strtoll(copy.c_str(), &end, 10);
  if (end == copy.c_str()) return otherwise;
  return value;
}

}  // namespace

bool is_entry_ttl(std::string_view name) { return foundation::equals_ignore_case(name, kEntryTtl); }

// Built on first use; the language makes that first construction happen once even when several
// threads arrive together.
DynamicEntries& dynamic_entries() {
  static DynamicEntries instance;
  return instance;
}

void DynamicEntries::load_subtrees(const foundation::IniStore& settings) {
  load_subtree_values(settings.values("dynamic_subtrees"));
}

// Registrations are dropped along with the old subtrees, so this has to run before scan, not after
// it. free() takes the locks itself and must be called before `guard_` is locked here: the mutex
// is not recursive. Parsing works on a local list, so readers wait only for the final move.
void DynamicEntries::load_subtree_values(const std::vector<std::string>& values) {
  free();
  std::vector<DynamicSubtree> loaded;
  for (const std::string& value : values) {
    std::vector<std::string_view> words = words_of(value);
    if (words.empty()) continue;
    DynamicSubtree subtree;
    subtree.pattern = std::string(words[0]);
    // A missing word keeps the default: "ou=x* 300" gives a minimum of 300 and a maximum of 86400.
    if (words.size() > 1) subtree.minimum = seconds_or(words[1], kDynamicDefaultMinimum);
    if (words.size() > 2) subtree.maximum = seconds_or(words[2], kDynamicDefaultMaximum);
    loaded.push_back(std::move(subtree));
  }
  std::lock_guard lock(guard_);
  subtrees_ = std::move(loaded);
}

// Returns a copy, which stays valid when a reload replaces the list after the lock is released.
std::optional<DynamicSubtree> DynamicEntries::subtree_of(std::string_view dn) const {
  std::lock_guard lock(guard_);
  for (const DynamicSubtree& subtree : subtrees_) {
    if (foundation::wildcard_match(dn, subtree.pattern)) return subtree;
  }
  return std::nullopt;
}

// Locks through subtree_of, so it must not be called with `guard_` held.
std::optional<std::int64_t> DynamicEntries::minimum_ttl(std::string_view dn) const {
  std::optional<DynamicSubtree> subtree = subtree_of(dn);
  if (!subtree) return std::nullopt;
  return subtree->minimum;
}

std::int64_t DynamicEntries::expiry_for(const DynamicSubtree& subtree, std::int64_t now) {
  return now + subtree.minimum;
}

// The caller holds `guard_`. The list is not sorted, so finding the smallest expiry takes a full
// walk; 0 stands for none and is therefore never a real expiry.
void DynamicEntries::recompute_next_locked() {
  next_expiry_ = 0;
  for (const ExpiryRegistration& registration : registrations_) {
    if (next_expiry_ == 0 || registration.expiry < next_expiry_) next_expiry_ = registration.expiry;
  }
}

// Takes the named lock first and `guard_` second, the order used wherever both are held; reversing
// it in one place could deadlock. `next_expiry_` is kept up to date on the way, and the full walk
// is needed only when the entry that held the minimum changes.
std::int64_t DynamicEntries::register_expiry(std::string_view dn, std::int64_t expiry) {
  foundation::NamedLockGuard named(foundation::kLockDynamic);
  std::lock_guard lock(guard_);
  auto found = std::find_if(registrations_.begin(), registrations_.end(), [&](const ExpiryRegistration& known) {
    return foundation::equals_ignore_case(known.dn, dn);
  });
  if (found == registrations_.end()) {
    // Removing a DN that was never registered changes nothing and returns 0.
    if (expiry != 0) {
      registrations_.push_back({std::string(dn), expiry});
      if (next_expiry_ == 0 || expiry < next_expiry_) next_expiry_ = expiry;
    }
    return 0;
  }
  const std::int64_t previous = found->expiry;
  if (expiry == 0) {
    registrations_.erase(found);
    if (previous == next_expiry_) recompute_next_locked();
  } else {
    found->expiry = expiry;
    // This entry may have been the earliest, and its new time may no longer be. With A at 100 and
    // B at 200, moving A to 300 needs the walk to find 200; moving B to 50 instead only needs the
    // comparison below.
    if (previous == next_expiry_) {
      recompute_next_locked();
    } else if (next_expiry_ == 0 || expiry < next_expiry_) {
      next_expiry_ = expiry;
    }
  }
  return previous;
}

std::int64_t DynamicEntries::next_expiry() const {
  foundation::NamedLockGuard named(foundation::kLockDynamic);
  std::lock_guard lock(guard_);
  return next_expiry_;
}

// Works in two passes: the due DNs are copied under the lock, then each is deleted with no lock
// held. A `remove` that calls back into this object would otherwise block on `guard_`, and the
// list may change between deletes, so no iterator is kept across them.
int DynamicEntries::time_out(std::int64_t now, const DynamicDelete& remove) {
  std::vector<std::string> due;
  {
    foundation::NamedLockGuard named(foundation::kLockDynamic);
    std::lock_guard lock(guard_);
    for (const ExpiryRegistration& registration : registrations_) {
      if (registration.expiry <= now) due.push_back(registration.dn);
    }
  }
  int deleted = 0;
  for (const std::string& dn : due) {
    {
      // Taken out under the lock; a refresh since the walk began moved the
      // expiry later, and then the entry stays.
      foundation::NamedLockGuard named(foundation::kLockDynamic);
      std::lock_guard lock(guard_);
      auto found = std::find_if(registrations_.begin(), registrations_.end(),
                                [&](const ExpiryRegistration& known) { return known.dn == dn; });
      // With `now` at 1000, an entry collected at 990 and since refreshed to 1600 is skipped here.
      if (found == registrations_.end() || found->expiry > now) continue;
      registrations_.erase(found);
    }
    // Calling an empty std::function would throw, so a missing `remove` becomes an ordinary
    // failure result and is logged like one.
    store::StoreResult result = remove ? remove(dn) : store::StoreResult{store::kResultOperationsError, "no store"};
    if (result.ok()) {
      ++deleted;
      foundation::log_info("DYNAMIC: Record has timed out '%s'", dn.c_str());
    } else {
      foundation::log_error("DYNAMIC: Failed to delete '%s' : %s (error=%d)", dn.c_str(), result.message.c_str(),
                            result.code);
    }
  }
  foundation::NamedLockGuard named(foundation::kLockDynamic);
  std::lock_guard lock(guard_);
  // The erasures above leave `next_expiry_` alone; it is brought into line once, after the last
  // delete.
  recompute_next_locked();
  return deleted;
}

// Without a schema, or with one that lacks the time-to-live field, no bin is walked: the result is
// 0 and `counter` is unchanged.
int DynamicEntries::scan(store::DataAccess& store, long& counter) {
  store::database_log().write("%s", "");
  store::database_log().write("%s", "**** Timing Out Dynamic Records - entryTtl ****");
  store::database_log().write("%s", "");
  schema::Schema* schema = store.schema();
  const schema::SchemaField* field = schema ? schema->field_by_name(kEntryTtl) : nullptr;
  int found = 0;
  if (field != nullptr) {
    // Stored records name their attributes by field id, so the comparison below uses the id's
    // bytes and not the name.
    const std::string field_id(field->id.bytes());
    for (store::Bin* bin : store.bins()) {
      // A bin whose read lock is not obtained is passed over; its records are neither counted nor
      // registered.
      if (!store::bin_read_lock(*bin, store.bin_options().capacity_k)) continue;
      store::BinReadGuard guard(bin);
      store::BinRecordReader reader(bin->image, bin->size);
      while (reader.next()) {
        // Cleared records are not parsed, and so not counted either.
        std::optional<store::ParsedRecord> record = reader.cleared() ? std::nullopt : reader.parse();
        if (record) {
          ++counter;
          for (const store::RecordAttribute& attribute : record->attributes) {
            if (attribute.field_id != field_id || attribute.values.empty()) continue;
            const store::RecordValue& value = attribute.values.front();
            // A binary value ends the look at this record: it holds no time.
            if (value.binary || value.in_file) break;
            std::string text(value.data);
            // Text without a leading number converts to 0 and is skipped like a stored 0, because
            // register_expiry would take 0 as a removal.
            std::int64_t expiry = std::strtoll(text.c_str(), nullptr, 10);
            if (expiry != 0) {
              register_expiry(record->dn, expiry);
              ++found;
            }
            // Only the first value of the first matching attribute counts; the walk goes on with
            // the next record.
            break;
          }
        }
      }
    }
  }
  foundation::NamedLockGuard named(foundation::kLockDynamic);
  std::lock_guard lock(guard_);
  recompute_next_locked();
  return found;
}

// Takes both locks itself, so the caller may hold neither. Resetting `next_expiry_` keeps
// next_expiry from reporting a time for an entry no longer listed.
void DynamicEntries::free() {
  foundation::NamedLockGuard named(foundation::kLockDynamic);
  std::lock_guard lock(guard_);
  subtrees_.clear();
  registrations_.clear();
  next_expiry_ = 0;
}

std::vector<DynamicSubtree> DynamicEntries::subtrees() const {
  std::lock_guard lock(guard_);
  return subtrees_;
}

std::vector<ExpiryRegistration> DynamicEntries::registrations() const {
  std::lock_guard lock(guard_);
  return registrations_;
}

}  // namespace kestrune::ldap
