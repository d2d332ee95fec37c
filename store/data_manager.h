// The data manager: the one background thread ("Data Management Thread")
// that keeps the store healthy while the server runs. At start it checks
// every record of every bin (a damaged store ends the process with status 1
// rather than serve from it), creates the missing base entries and sets up
// the RootDSE through the bank, then periodically moves the free space of
// each bin to its end and sorts each bin's records by DN. This file also
// holds the check of the stored data against a schema that changed at
// start-up.
//
// The one idea: every rewrite happens on a copy under the bin's exclusive
// lock and reaches disk through the crash-safe write; a bin whose bytes would
// not change is left alone, and a write that fails puts the old image back,
// so memory and disk never disagree about where a record lies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/thread_start.h"
#include "store/bin.h"
#include "store/record_check.h"

namespace kestrune::foundation {
class IniStore;
}
namespace kestrune::schema {
class Schema;
}

namespace kestrune::store {

class DataAccess;
class DataBank;

inline constexpr const char* kDataManagerThreadTitle = "Manager - dm_start";
inline constexpr const char* kDataManagerThreadName = "Data Management Thread";
inline constexpr const char* kSchemaReportFile = "schema.log";

struct DataManagerSettings {
  int bin_clear_time = 600;   // seconds between compactions
  int bin_order_time = 3600;  // seconds between sorts
  bool nothreads = false;     // no thread: the start-up check runs at once
  // Where "schema.log" is written: the work area, because a server started
  // as a service has a current directory that is neither known nor writable.
  std::string report_directory;
};

// prepare: reads `bin_clear_time`, `bin_order_time` and `nothreads`.
DataManagerSettings dm_prepare(const foundation::IniStore& settings, std::string report_directory);

// The dynamic-entry steps, filled in by the dynamic entries (Part of the
// search service). Unset members do nothing.
struct DynamicEntryHooks {
  // Registers the stored entries that carry an expiry; adds the used
  // records seen to `records_seen` and returns the number registered.
  std::function<int(int& records_seen)> scan;
  // The earliest registered expiry (seconds since 1970), 0 when none.
  std::function<std::int64_t()> next_expiry;
  // Deletes the entries whose expiry is at or before `now`.
  std::function<void(std::int64_t now)> time_out;
};

// The work the thread asks of the bank. dm_start fills these from a
// DataBank; tests give their own.
struct DataManagerTasks {
  std::function<int()> create_missing_base_entries;
  std::function<bool()> rootdse_setup;
  DynamicEntryHooks dynamic;
  // Ends the process after a failed start-up check: logs flushed, status 1.
  // Tests replace it.
  std::function<void()> fatal_exit;
};

// The start-up check. `report_path` is created anew (an empty path: no file).
struct DatabaseCheck {
  bool sound = true;
  int errors = 0;
  bool stopped = false;  // a stop request ended the check early
  // Value files missing or cut short: counted in `errors` (so "-schema"
  // fails) but kept apart, because the server serves those entries without
  // the value and need not stop for them.
  int value_file_errors = 0;
  std::string bad_bin;   // first unsound bin, its record and the record's offset
  int bad_record = -1;
  std::size_t bad_offset = 0;
};
DatabaseCheck dm_check_whole_database(DataAccess& access, const std::string& report_path,
                                      const foundation::StopRequest* stop = nullptr);

// Moves the free space of each bin to its end / sorts each bin's records by
// DN (cleared records last). Returns the number of bins rewritten; bins whose
// bytes would not change are neither rewritten nor counted. Stops between
// bins when `stop` is requested.
int dm_compact_bins(const std::vector<Bin*>& bins, const BinOptions& options,
                    const foundation::StopRequest* stop = nullptr);
int dm_sort_bins(const std::vector<Bin*>& bins, const BinOptions& options,
                 const foundation::StopRequest* stop = nullptr);

// The new image of one bin after compaction / sorting (exposed for tests).
std::string dm_compacted_image(std::string_view image, std::size_t size);
std::string dm_sorted_image(std::string_view image, std::size_t size);

// Verifies the stored data against the pending schema changes of a load that
// returned 0, then applies them (schema::Schema::apply_pending_changes).
// False (the failures logged) keeps the server from starting. Plugs into
// DataBankOptions::verify_schema_changes.
bool dm_verify_schema_changes(DataAccess& access, schema::Schema& schema);

class DataManager {
 public:
  DataManager(DataAccess& access, DataManagerTasks tasks, DataManagerSettings settings);
  // Stops the thread.
  ~DataManager();
  DataManager(const DataManager&) = delete;
  DataManager& operator=(const DataManager&) = delete;

  // Starts the thread; false (logged) when it could not be created.
  bool start();
  // Asks the thread to stop and waits for it; it leaves every bin whole
  // within about a second, also in the middle of a pass. Nothing happens
  // when it is not running.
  void stop();
  // -1 not running, 0 running, 1 asked to stop.
  int stop_word() const { return stop_word_.load(); }

  // The body, run on the thread (exposed so tests can run it inline).
  void run(foundation::StopRequest& stop);

 private:
  void compact_all(const foundation::StopRequest& stop, std::int64_t started);
  void sort_all(const foundation::StopRequest& stop, std::int64_t started, bool first);

  DataAccess& access_;
  DataManagerTasks tasks_;
  DataManagerSettings settings_;
  std::atomic<int> stop_word_{-1};
  foundation::ThreadHandle thread_;
};

struct DataManagerStart {
  bool ok = false;
  // Running thread; null with `nothreads` or when it could not be started.
  // Must be stopped (destroyed) before the bank closes.
  std::unique_ptr<DataManager> manager;
};

// dm_start: with `nothreads` runs the whole-database check once and gives its
// result; otherwise starts the thread on the bank's store ("MODULE: Setting
// up Manager Thread" ...). A thread that cannot be created is logged and the
// start goes on (ok stays true), as the store still serves without it.
DataManagerStart dm_start(DataBank& bank, const foundation::IniStore& settings, DynamicEntryHooks dynamic = {});

}  // namespace kestrune::store
