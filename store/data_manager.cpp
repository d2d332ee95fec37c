// The data manager thread, its bin compaction and sorting, the start-up check
// of the whole store and the check of stored data against schema changes.
#include "store/data_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/thread_registry.h"
#include "schema/entry_validation.h"
#include "schema/schema.h"
#include "store/bin_format.h"
#include "store/bin_record.h"
#include "store/data_access.h"
#include "store/data_bank.h"
#include "store/database_log.h"
#include "store/entry_validation.h"
#include "store/speed_index.h"

namespace kestrune::store {

namespace fmt = bin_format;
using foundation::log_debug;
using foundation::log_error;
using foundation::log_info;

namespace {

// Keeps the stored bins in order, from one background thread or from a single check at start-up.
// The thread first checks the whole store and goes no further when it is unsound; then it creates
// base entries, sets up the RootDSE, compacts and sorts the bins, looks for dynamic records and
// settles into a loop that wakes about once a second. Compaction and sorting share one path: a
// pure function makes the new image, and a common routine compares, swaps and writes it under the
// bin's exclusive lock. Stop requests are honoured between bins and between steps. The schema
// check stands apart: it reads every bin and applies the pending changes only when nothing failed.
int as_int(std::size_t value) { return static_cast<int>(value); }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A null request means that the caller cannot be interrupted, as in the start-up check without
// threads.
bool stop_asked(const foundation::StopRequest* stop) { return stop != nullptr && stop->requested(); }

// Positions are offsets and not pointers, so spans taken from one copy of an image can be used on
// another copy with the same bytes.
struct RecordSpan {
  std::size_t offset;
  std::size_t extent;  // length field included
  bool cleared;
};

// The records of a sound image in order; nothing when a length does not fit
// (a damaged image is never rearranged: moving bytes of unknown meaning
// would spread the damage).
std::optional<std::vector<RecordSpan>> record_spans(std::string_view image, std::size_t size) {
  std::vector<RecordSpan> spans;
  size = std::min(size, image.size());
  BinRecordReader reader(image, size);
  while (reader.next()) {
    // A record has to leave room for the terminator's length field behind it, so one that runs
    // right up to the end of the image is refused as well.
    if (reader.offset() + reader.extent() + fmt::kLengthSize > size) return std::nullopt;
    spans.push_back({reader.offset(), reader.extent(), reader.cleared()});
  }
  // The walk ended at the terminator, which ends the image.
  if (reader.damaged() || reader.offset() + fmt::kLengthSize != size) return std::nullopt;
  return spans;
}

// The length does not count the length field itself. The zero byte after it is the mark of a
// cleared record, so the two are written together.
void write_cleared(std::string& image, std::size_t at, std::uint32_t length) {
  fmt::write_u32(image.data() + at, length);
  image[at + fmt::kLengthSize] = '\0';
}

// The result of one rearrangement attempt on a bin.
enum class Rewrite { Unchanged, Rewritten, Refused, Failed };

// Replaces the image of `bin` (exclusively locked by the caller) with
// `fresh` and puts it on disk; a failed write restores the old image, so a
// later in-place patch never lands at offsets the file does not have.
Rewrite replace_image(Bin& bin, std::string fresh, const BinOptions& options, bool mark_sorted) {
  // These three values are all that a rollback needs; the clear index is derived from the image
  // and is rebuilt instead of saved.
  std::string old = bin.image;
  std::size_t old_size = bin.size;
  bool old_sorted = bin.sorted;
  // This comes before the swap, because the records are about to move to other offsets.
  speed_forget_bin(bin, foundation::current_thread_identity());
  bin.image = std::move(fresh);
  bin.size = bin.image.size();
  // Compaction passes false and leaves the flag as it was: it keeps the used records in their
  // order, so a sorted bin stays sorted and an unsorted one is still due for a sort.
  if (mark_sorted) bin.sorted = true;
  rebuild_clear_index(bin, options.capacity_k);
  ++bin.change_count;
  // In NoDisk mode nothing is written, by that mode's promise; memory alone
  // holds the rearranged image.
  if (options.mode == StoreMode::NoDisk || bin_safe_write(bin)) return Rewrite::Rewritten;
  log_error("DATA_MANAGER: Failed to write Bin, keeping its old layout {%s}", bin.path.c_str());
  // The rollback is a second change of the image in memory, so the clear index is rebuilt and the
  // change count goes up again; it is never set back to its old value.
  bin.image = std::move(old);
  bin.size = old_size;
  bin.sorted = old_sorted;
  rebuild_clear_index(bin, options.capacity_k);
  ++bin.change_count;
  return Rewrite::Failed;
}

using ImageMaker = std::string (*)(std::string_view image, std::size_t size);

// The look under a read lock, then the rewrite under the exclusive lock.
// The new image is computed again under the exclusive lock, because the bin
// may have changed between the two.
Rewrite rearrange_bin(Bin& bin, const BinOptions& options, ImageMaker make, bool sorting) {
  {
    // The comparison runs under the shared lock, so a bin that needs no work does not shut out its
    // readers. A bin that cannot be locked is passed over until a later round.
    if (!bin_read_lock(bin, options.capacity_k)) return Rewrite::Refused;
    BinReadGuard reading(&bin);
    if (!sorting) log_debug("DATA_MANAGER: *** %s ***", bin.path.c_str());
    if (sorting && bin.sorted) return Rewrite::Unchanged;
    std::string_view current = bin.view();
    // The makers hand back the same bytes when there is nothing to move, so equality is the test
    // for no work.
    if (make(current, bin.size) == current) {
      if (!sorting) return Rewrite::Unchanged;
      // Already in order: only the flag changes, under the exclusive lock
      // below, because readers consult it.
    }
  }
  // The read guard's block has closed by now. Asking for the exclusive lock while still counted as
  // a reader could leave this thread waiting for itself.
  if (!bin_lock(bin)) {
    log_debug("DATA_MANAGER: Failed to get lock on Bin, will try next time {%s}", bin.path.c_str());
    return Rewrite::Refused;
  }
  Rewrite result = Rewrite::Unchanged;
  // The bin may have been unloaded between the two locks; there is then no image to work on and
  // the result stays Unchanged.
  if (bin.loaded) {
    std::string fresh = make(bin.view(), bin.size);
    if (fresh == bin.view()) {
      if (sorting) bin.sorted = true;
    } else {
      log_debug("DATA_MANAGER: Updating Bin {%s}", bin.path.c_str());
      result = replace_image(bin, std::move(fresh), options, sorting);
    }
  }
  bin_unlock(bin);
  return result;
}

// Only bins that were really rewritten are counted; refused and failed ones are not, and setting
// the sorted flag alone does not count either. Stopping between bins leaves the rest for a later
// call.
int rearrange_all(const std::vector<Bin*>& bins, const BinOptions& options, const foundation::StopRequest* stop,
                  ImageMaker make, bool sorting) {
  int changed = 0;
  for (Bin* bin : bins) {
    if (stop_asked(stop)) break;
    if (bin && rearrange_bin(*bin, options, make, sorting) == Rewrite::Rewritten) ++changed;
  }
  return changed;
}

void default_fatal_exit() {
  // _Exit runs no exit handlers and need not flush stdio buffers, so whatever should reach the
  // disk is flushed or closed by hand first.
  foundation::log_flush();
  close_database_log();
  std::fflush(nullptr);
  // _Exit: other threads are still running, and static destructors racing
  // them could crash on the way out and hide the status.
  std::_Exit(1);
}

// An empty directory gives the bare name, relative to the current directory. "work" and "work/"
// both lead to "work/name".
std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

}  // namespace

DataManagerSettings dm_prepare(const foundation::IniStore& settings, std::string report_directory) {
  DataManagerSettings out;
  // Times are in seconds. Zero and negative settings are raised to 1, and a missing one gives ten
  // minutes here and an hour for the sort.
  out.bin_clear_time = static_cast<int>(std::max(1L, settings.get_int("bin_clear_time", 600)));
  out.bin_order_time = static_cast<int>(std::max(1L, settings.get_int("bin_order_time", 3600)));
  out.nothreads = settings.get_bool("nothreads") > 0;
  out.report_directory = std::move(report_directory);
  return out;
}

// The result has the same size as the input and keeps the used records in their order; a damaged
// image comes back as it was. Taking a 4-byte length field: A of 40 bytes, a hole of 30 and B of
// 50 put the terminator at 120. B moves to 40, the free space starts at 90, and its length is 120
// - 90 - 4 = 26.
std::string dm_compacted_image(std::string_view image, std::size_t size) {
  size = std::min(size, image.size());
  std::string work(image.substr(0, size));
  auto spans = record_spans(work, size);
  if (!spans) return work;
  // Only the first hole matters: if no used record follows it, the free space is already at the
  // end. Several holes in a row there are left as they are, which spares a disk write just to
  // merge them.
  bool hole_before_record = false;
  for (std::size_t i = 0; i + 1 < spans->size(); ++i) {
    if ((*spans)[i].cleared) {
      for (std::size_t j = i + 1; j < spans->size(); ++j) hole_before_record |= !(*spans)[j].cleared;
      break;
    }
  }
  if (!hole_before_record) return work;

  // The used records move down in their order over the holes, which merge
  // into one free space before the terminator; its body is wiped so no old
  // record bytes linger in the file.
  const std::size_t terminator = size - fmt::kLengthSize;
  std::size_t at = 0;
  for (const RecordSpan& span : *spans) {
    if (span.cleared) continue;
    // The source is the untouched input and not the working copy, so a move may overlap its own
    // old place. The replaced and the inserted length are equal, so the string never changes size.
    if (at != span.offset) work.replace(at, span.extent, image, span.offset, span.extent);
    at += span.extent;
  }
  // A used record was found behind a hole, so at least one hole's bytes have been gained and the
  // position stops short of the terminator.
  write_cleared(work, at, static_cast<std::uint32_t>(terminator - at - fmt::kLengthSize));
  std::fill(work.begin() + static_cast<std::ptrdiff_t>(at + fmt::kClearedHeaderSize),
            work.begin() + static_cast<std::ptrdiff_t>(terminator), '\xFF');
  return work;
}

// Used records come first by DN, then the cleared ones, which are moved but not merged. C, hole 1,
// A, hole 2, B becomes A, B, C, hole 1, hole 2. The size stays the same, and a damaged image comes
// back as it was.
std::string dm_sorted_image(std::string_view image, std::size_t size) {
  size = std::min(size, image.size());
  std::string original(image.substr(0, size));
  auto spans = record_spans(original, size);
  if (!spans) return original;
  std::vector<std::pair<RecordSpan, std::string_view>> order;
  order.reserve(spans->size());
  for (const RecordSpan& span : *spans) {
    std::string_view dn;
    // A record whose DN cannot be read sorts as one with an empty DN, so it is kept and not
    // dropped.
    if (!span.cleared) dn = record_dn(original, size, span.offset).value_or(std::string_view());
    // The DN is a view into the original copy, so that string must stay alive and unchanged until
    // the sort is done; the result is built in a separate buffer.
    order.emplace_back(span, dn);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.cleared != b.first.cleared) return !a.first.cleared;
    // Two cleared records have to compare as equal: returning true both ways round would break the
    // ordering std::stable_sort requires. Being equal, they keep their old order.
    if (a.first.cleared) return false;
    return compare_dn(a.second, b.second) < 0;
  });
  std::string fresh(size, '\xFF');
  std::size_t at = 0;
  for (const auto& [span, dn] : order) {
    fresh.replace(at, span.extent, original, span.offset, span.extent);
    at += span.extent;
  }
  // The spans cover everything but the terminator, so after the last copy exactly one length field
  // remains, and a zero length there ends the image.
  fmt::write_u32(fresh.data() + at, 0);
  return fresh;
}

int dm_compact_bins(const std::vector<Bin*>& bins, const BinOptions& options, const foundation::StopRequest* stop) {
  database_log_separator();
  database_log().write("**** Moving All Empty Space to End of Bins ****");
  database_log_separator();
  return rearrange_all(bins, options, stop, dm_compacted_image, false);
}

int dm_sort_bins(const std::vector<Bin*>& bins, const BinOptions& options, const foundation::StopRequest* stop) {
  database_log().write("**** Doing record sort within each Bin ****");
  // The last argument makes the shared routine skip bins already flagged as sorted and set the
  // flag on the others.
  return rearrange_all(bins, options, stop, dm_sorted_image, true);
}

namespace {

// Every value file a sound bin names must be there with the length its
// record gives: a file cut short would be served as a value cut short.
int check_value_files(CheckReport& report, const Bin& bin, const std::string& bins_root) {
  int errors = 0;
  BinRecordReader reader(bin.view(), bin.size);
  while (reader.next()) {
    if (reader.cleared()) continue;
    auto record = reader.parse();
    if (!record) break;
    for (const RecordAttribute& attribute : record->attributes) {
      for (const RecordValue& value : attribute.values) {
        if (!value.in_file) continue;
        ValueFileRef ref = value_file_ref(value, bins_root);
        // A reference that does not resolve to a path is given size -1 and so counts as a missing
        // file.
        auto size = ref.resolved ? foundation::file_size(*ref.resolved) : -1;
        // The negative size is ruled out first, so the cast to unsigned is only reached with a
        // real size. Without a recorded length, the file merely has to exist.
        if (size < 0 || (ref.length && static_cast<std::uint64_t>(size) != *ref.length)) {
          report.summary("     *** Value File Damaged - %.200s {%.300s} ***", std::string(record->dn).c_str(),
                      ref.stored.c_str());
          ++errors;
        }
      }
    }
  }
  return errors;
}

}  // namespace

// Each unsound bin adds one error however much is wrong in it, and only the first one is kept by
// name for the caller's message. On a stop the totals cover just the bins seen so far, so a caller
// has to look at stopped before it trusts sound.
DatabaseCheck dm_check_whole_database(DataAccess& access, const std::string& report_path,
                                      const foundation::StopRequest* stop) {
  DatabaseCheck result;
  std::FILE* file = nullptr;
  if (!report_path.empty()) {
    file = std::fopen(report_path.c_str(), "wb");
    // Failing to create the report does not end the check: file stays null and the walk goes on.
    if (!file) log_error("DATA_MANAGER: Failed to create {%s}", report_path.c_str());
  }
  CheckReport report(file, CheckReport::Echo::EveryLine);
  std::vector<Bin*> bins = access.bins();
  schema::Schema* schema = access.schema();
  CheckFieldLookup fields;
  if (schema) fields = schema_check_fields(*schema);
  report.summary(" Checking %d Bin Files... this may take some time.", as_int(bins.size()));
  const int capacity_k = access.bin_options().capacity_k;
  for (Bin* bin : bins) {
    if (stop_asked(stop)) {
      result.stopped = true;
      break;
    }
    report.summary(" bin: %s {%d}", bin->path.c_str(), as_int(bin->size));
    if (!bin_read_lock(*bin, capacity_k)) {
      // A busy bin is skipped, but one that cannot even be read is damaged
      // (its load found the damage and said so).
      if (!bin->loaded) {
        ++result.errors;
        if (result.bad_bin.empty()) result.bad_bin = bin->path;
      }
      continue;
    }
    BinReadGuard reading(bin);
    BinCheck checked = check_bin(report, *bin, fields);
    // The value files are found by walking the records, so this is only done once the bin's own
    // structure has passed.
    if (checked.sound) result.value_file_errors += check_value_files(report, *bin, access.bins_directory());
    if (!checked.sound) {
      ++result.errors;
      if (result.bad_bin.empty()) {
        result.bad_bin = bin->path;
        result.bad_record = checked.bad_record;
        result.bad_offset = checked.bad_offset;
      }
    }
  }
  // What the records cannot show: bins emptied or lost beside them.
  for (const std::string& damage : access.load_damage()) {
    report.summary("     *** %s ***", damage.c_str());
    ++result.errors;
  }
  // Value file errors are counted apart and added last, so a caller can tell whether they are the
  // only ones. Two bad files alone give 2 of 2; with one bad bin as well it is 2 of 3.
  result.errors += result.value_file_errors;
  report.summary("Located %d Errors.", result.errors);
  if (file) std::fclose(file);
  result.sound = result.errors == 0;
  return result;
}

// Nothing is applied until every bin has been read. The walk goes on after a failure, so one run
// logs all the records that do not fit, and any failure leaves the changes pending.
bool dm_verify_schema_changes(DataAccess& access, schema::Schema& schema) {
  if (!access.ready()) {
    log_error("DATA_MANAGER: Stored data cannot be checked: the store is not ready");
    return false;
  }
  const auto& pending_new = schema.pending_new();
  const auto& pending_old = schema.pending_old();
  // Rebuilding a whole entry from each record costs far more than looking at single attributes, so
  // it is done only when a structure was redefined.
  const bool structures_changed = schema.structures_redefined() > 0;
  int failures = 0;
  const int capacity_k = access.bin_options().capacity_k;
  for (Bin* bin : access.bins()) {
    if (!bin_read_lock(*bin, capacity_k)) {
      // Data that cannot be read cannot be shown to fit the new schema.
      log_error("DATA_MANAGER: Cannot read Bin to check the schema changes {%s}", bin->path.c_str());
      ++failures;
      continue;
    }
    BinReadGuard reading(bin);
    std::string_view image = bin->view();
    // The reader reports damage through this callback while it walks, so a damaged record counts
    // as a failure even though the loop below never sees it.
    BinRecordReader reader(image, bin->size, [&](std::size_t at, std::string_view) {
      log_error("DATA_MANAGER: Damaged record in {%s} lot=%d", bin->path.c_str(), as_int(at));
      ++failures;
    });
    while (reader.next()) {
      if (reader.cleared()) continue;
      const std::size_t here = reader.offset();
      auto record = reader.parse();
      if (!record) break;
      std::string dn(record->dn);
      // The two lists are parallel: the same index holds a field before and after its change. The
      // walk ends with the shorter list.
      for (std::size_t i = 0; i < pending_old.size() && i < pending_new.size(); ++i) {
        const schema::SchemaField* old_field = pending_old[i];
        for (const RecordAttribute& attribute : record->attributes) {
          // Stored records name their attributes by field id, so the old definition's id finds the
          // values the change concerns.
          if (attribute.field_id != old_field->id.bytes()) continue;
          std::vector<std::string> held;
          for (const RecordValue& value : attribute.values) {
            if (value.binary) continue;
            if (auto data = read_record_value(value, access.bins_directory())) held.push_back(std::move(*data));
          }
          // The views point into held, so they are made only after it is complete; adding another
          // string could move the earlier ones.
          std::vector<std::string_view> texts(held.begin(), held.end());
          if (schema::recheck_values(*pending_new[i], texts) != schema::kValid) {
            log_error("'%s' Failed on record DN: '%s'", old_field->name.c_str(), dn.c_str());
            ++failures;
          }
        }
      }
      if (structures_changed) {
        auto entry = entry_of_record(access.catalog(), image, here, access.bins_directory());
        std::string message;
        if (!entry) {
          message = "record could not be read";
        } else {
          OperationContext context;  // no user: only the structures decide
          foundation::Result checked = validate(schema, *entry, context);
          if (checked.ok()) continue;
          message = std::move(checked.message);
        }
        log_error("Structure Failed on record DN: '%s' - %s", dn.c_str(), message.c_str());
        ++failures;
      }
    }
  }
  if (failures > 0) return false;
  log_info("Updating Schema Changes....");
  // Each bin's read guard ended with its own turn of the loop, so no bin is locked by this
  // function when the schema changes.
  schema.apply_pending_changes();
  log_info("done.");
  return true;
}

DataManager::DataManager(DataAccess& access, DataManagerTasks tasks, DataManagerSettings settings)
    : access_(access), tasks_(std::move(tasks)), settings_(std::move(settings)) {
  // The other tasks are tested before each call, but this one is called without a test, so it must
  // never be empty.
  if (!tasks_.fatal_exit) tasks_.fatal_exit = default_fatal_exit;
}

// The thread works on this object's members, so it has to be joined before they go away.
DataManager::~DataManager() { stop(); }

bool DataManager::start() {
  // Calling this again while the thread runs is harmless and reports success; a thread that has
  // ended by itself may be started anew.
  if (thread_.started() && !thread_.finished()) return true;
  stop_word_.store(0);
  thread_ = foundation::create_thread(kDataManagerThreadTitle, [this](foundation::StopRequest& stop) { run(stop); });
  if (!thread_.started()) {
    // The stop word is 0 while the thread is in service, 1 once a stop was asked for and -1 when
    // there is no thread.
    stop_word_.store(-1);
    return false;
  }
  return true;
}

void DataManager::stop() {
  if (!thread_.started()) return;
  if (stop_word_.load() == 0) stop_word_.store(1);
  thread_.request_stop();
  // The join waits for the step in hand to reach its next stop test, which may mean finishing one
  // bin.
  thread_.join();
  // An empty handle makes a second stop, such as the destructor's, return at once and lets start
  // create a new thread.
  thread_ = foundation::ThreadHandle();
  stop_word_.store(-1);
}

void DataManager::compact_all(const foundation::StopRequest& stop, std::int64_t started) {
  foundation::thread_set_status("Clearing up Space in Bins");
  log_info("DATA_MANAGER: Clearing up Space in Bins");
  int changed = dm_compact_bins(access_.bins(), access_.bin_options(), &stop);
  log_info("DATA_MANAGER: Updated %d Bins (Took %d seconds)", changed, static_cast<int>(now_seconds() - started));
}

void DataManager::sort_all(const foundation::StopRequest& stop, std::int64_t started, bool first) {
  foundation::thread_set_status("Ordering data in Bins");
  log_info("DATA_MANAGER: Ordering data in Bins");
  // On the first round started was taken before the compaction, so the seconds logged cover both
  // steps; later rounds time the sort alone.
  int changed = dm_sort_bins(access_.bins(), access_.bin_options(), &stop);
  if (first)
    log_info("DATA_MANAGER: Updated %d Bins (%d seconds)", changed, static_cast<int>(now_seconds() - started));
  else
    log_info("DATA_MANAGER: Updated %d Bins (Took %d seconds)", changed, static_cast<int>(now_seconds() - started));
}

void DataManager::run(foundation::StopRequest& stop) {
  foundation::thread_set_title(kDataManagerThreadName);
  stop_word_.store(0);
  // Every step below ends early on a stop request; each bin it touches is
  // rewritten whole under its lock, so stopping between bins is always safe.
  foundation::thread_set_status("Verifing Whole Database");
  // The check comes before any step that writes, so a damaged store is not touched by this thread.
  DatabaseCheck check =
      dm_check_whole_database(access_, join_path(settings_.report_directory, kSchemaReportFile), &stop);
  // A check cut short has no verdict, so it must neither pass as good nor bring the server down.
  if (check.stopped) return;
  // If the value files are the only trouble, the bins themselves are sound and the server carries
  // on. One error of another kind makes the two counts differ and leads to the fatal exit.
  if (check.value_file_errors > 0 && check.errors == check.value_file_errors) {
    log_error("DATA_MANAGER: %d value files are missing or cut short - their entries are served without them, "
              "see schema.log", check.value_file_errors);
    check.sound = true;
  }
  if (!check.sound) {
    log_error("DATA_MANAGER: Database Check FAILED - Run the following cmd and check schema.log file");
    log_error("DATA_MANAGER:    kestrune.exe -schema");
    if (!check.bad_bin.empty())
      log_error("DATA_MANAGER: Damaged Bin {%s} at record %d (lot=%d)", check.bad_bin.c_str(), check.bad_record,
                as_int(check.bad_offset));
    tasks_.fatal_exit();
    // The default exit does not come back, but a supplied one may, and the steps below must not
    // run on an unsound store.
    return;
  }
  log_info("DATA_MANAGER: Database Check AOK");
  if (stop.requested()) return;

  foundation::thread_set_status("Adding Missing Base_DN's");
  log_info("DATA_MANAGER: Adding Missing Base_DN's");
  int added = tasks_.create_missing_base_entries ? tasks_.create_missing_base_entries() : 0;
  log_info("DATA_MANAGER: Added %d Missing Base DN", added);
  if (stop.requested()) return;

  foundation::thread_set_status("Setting up 'RootDSE'");
  log_info("DATA_MANAGER: Setting up 'RootDSE'");
  if (tasks_.rootdse_setup) tasks_.rootdse_setup();
  if (stop.requested()) return;

  const std::int64_t started = now_seconds();
  compact_all(stop, started);
  if (stop.requested()) return;
  sort_all(stop, started, true);
  if (stop.requested()) return;

  foundation::thread_set_status("Locating Dynamic Records");
  log_info("DATA_MANAGER: Locating Dynamic Records");
  int records_seen = 0;
  int dynamic = tasks_.dynamic.scan ? tasks_.dynamic.scan(records_seen) : 0;
  log_info("DATA_MANAGER: Located %d Records", records_seen);
  log_info("DATA_MANAGER: Located %d Dynamic Records (%d seconds)", dynamic,
           static_cast<int>(now_seconds() - started));

  // Both times are set only now, so the first periodic pass comes a full interval after the
  // start-up passes.
  std::int64_t next_clear = now_seconds() + settings_.bin_clear_time;
  std::int64_t next_order = now_seconds() + settings_.bin_order_time;
  foundation::thread_set_status("Running");
  while (!stop.requested()) {
    std::int64_t now = now_seconds();
    if (tasks_.dynamic.next_expiry && tasks_.dynamic.time_out) {
      std::int64_t due = tasks_.dynamic.next_expiry();
      // A time of 0 or less means that no entry is waiting to expire.
      if (due > 0 && due <= now) {
        foundation::thread_set_status("Checking Dynamic Records");
        tasks_.dynamic.time_out(now);
      }
    }
    // The sort is tested first and moves both times on, since it also puts the cleared records
    // behind the used ones. With the defaults, when both fall due around second 3600, the sort
    // runs and the next compaction waits another 600 seconds. Times are reckoned from the end of a
    // pass, so a slow one is not followed by another at once.
    if (now >= next_order) {
      sort_all(stop, now, false);
      next_order = now_seconds() + settings_.bin_order_time;
      next_clear = now_seconds() + settings_.bin_clear_time;
    } else if (now >= next_clear) {
      compact_all(stop, now);
      next_clear = now_seconds() + settings_.bin_clear_time;
    }
    foundation::thread_set_status("waiting - 1.0s");
    // The wait is on the stop request and not a plain sleep. It also sets how late an expiry can
    // be noticed: about a second, plus any pass then running.
    stop.wait_for(std::chrono::milliseconds(1000));
  }
  stop_word_.store(0);
}

// There are three outcomes: a store that is not ready gives ok false; without threads the check
// runs here and decides ok; otherwise ok is true and the check is left to the thread. A caller
// that needs the thread has to look at manager, which stays empty when none was wanted or it could
// not be created.
DataManagerStart dm_start(DataBank& bank, const foundation::IniStore& settings, DynamicEntryHooks dynamic) {
  DataManagerStart result;
  DataAccess& access = bank.access();
  DataManagerSettings prepared = dm_prepare(settings, bank.work_area());
  if (!access.ready()) {
    log_error("DATA_MANAGER: Failed to run in back ground 'data' missing");
    return result;
  }
  if (prepared.nothreads) {
    DatabaseCheck check = dm_check_whole_database(access, join_path(prepared.report_directory, kSchemaReportFile));
    if (!check.sound && !check.bad_bin.empty())
      log_error("DATA_MANAGER: Damaged Bin {%s} at record %d (lot=%d)", check.bad_bin.c_str(), check.bad_record,
                as_int(check.bad_offset));
    // In this mode only the check is done: no compaction, sorting or set-up task runs from here,
    // and value file errors count against ok.
    result.ok = check.sound;
    return result;
  }
  result.ok = true;
  if (!bank.manager_wanted()) return result;
  DataManagerTasks tasks;
  // The tasks hold the bank by reference and the thread calls them later, so the bank has to
  // outlive the manager.
  tasks.create_missing_base_entries = [&bank] { return bank.create_missing_base_entries(); };
  tasks.rootdse_setup = [&bank] { return bank.rootdse_setup(); };
  tasks.dynamic = std::move(dynamic);
  log_info("MODULE: Setting up Manager Thread");
  auto manager = std::make_unique<DataManager>(access, std::move(tasks), std::move(prepared));
  if (manager->start()) {
    log_info("MODULE: Manager Thread running");
    result.manager = std::move(manager);
  } else {
    log_error("MODULE: Failed to create Thread for 'DATA_MANAGER' will attempt to continue (possibly fatal problem)");
  }
  log_info("MODULE: Continuing");
  return result;
}

}  // namespace kestrune::store
