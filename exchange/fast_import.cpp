// "-fastimport"; see fast_import.h.
#include "exchange/fast_import.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <algorithm>

#include "exchange/ldif_feed.h"
#include "exchange/import_target.h"
#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/named_locks.h"
#include "ldap/service/ldap_setup.h"
#include "platform/files.h"
#include "store/bin.h"
#include "store/data_access.h"
#include "store/data_bank.h"
#include "store/record_check.h"

namespace kestrune::exchange {
namespace {

// Runs an offline import in phases: confirm, claim the work area, load the store, feed the LDIF
// file into it, check the bins, write them out, and release everything. fast_import() owns the
// question, the work area and the restart, while import_held() does the work between claim and
// release. Inside it a single ok flag gates the later phases, so a failure skips the checking or
// writing still ahead but always reaches the teardown of the store. Bins go to disk through
// temporaries that are synced before the first rename.
constexpr int kBar = 50;

// "     [---...---] (%d Bins)" then one "*" per fiftieth of the bins.
class BinBar {
 public:
  // The step is at least 1, so tick() never divides by zero. With 120 bins it is 2 and a star
  // appears at every second bin; with 30 bins it is 1 and the bar ends at 30 stars.
  BinBar(std::FILE* out, std::size_t total) : out_(out), step_(std::max<std::size_t>(1, total / kBar)) {
    std::fprintf(out_, "     [%s] (%d Bins)\n     [", std::string(kBar, '-').c_str(), static_cast<int>(total));
  }
  void tick() {
    // The star limit matters when the total is no multiple of fifty: 120 bins at step 2 would give
    // 60 stars, and the bar stops at 50.
    if (++done_ % step_ == 0 && stars_ < kBar) {
      std::fputc('*', out_);
      ++stars_;
    }
    std::fflush(out_);
  }
  // The closing bracket is printed when the bar goes out of scope, so callers keep it in a block
  // of its own that ends before the next message.
  ~BinBar() { std::fputs("]\n", out_); }

 private:
  std::FILE* out_;
  std::size_t step_;
  std::size_t done_ = 0;
  int stars_ = 0;
};

// Succeeds only if writing, syncing and closing all do. The sync comes before the caller's rename,
// so that a new name does not point at data that has not reached disk.
bool write_whole(const std::string& path, std::string_view bytes) {
  int fd = platform::open_for_rewrite(path, 0600);
  if (fd < 0) return false;
  bool ok = platform::write_all(fd, bytes.data(), bytes.size()) && platform::sync_descriptor(fd);
  // Closing stands first so that the descriptor is released even when the write failed.
  return platform::close_descriptor(fd) && ok;
}

// Writes every bin to "<bin>.tmp", then renames them all; false leaves the
// old bins (and removes the temporaries).
bool write_all_bins(const std::vector<store::Bin*>& bins, std::FILE* out) {
  std::vector<std::string> written;
  std::set<std::string> folders;
  bool ok = true;
  {
    BinBar bar(out, bins.size());
    for (const store::Bin* bin : bins) {
      std::string folder = std::filesystem::path(bin->path).parent_path().string();
      foundation::create_directory(folder + "/", true);
      // A set, so that a folder holding many bins is synced once after the renames.
      folders.insert(folder);
      std::string temporary = bin->path + ".tmp";
      if (!write_whole(temporary, bin->view())) {
        ok = false;
        break;
      }
      written.push_back(temporary);
      bar.tick();
    }
  }
  if (ok) {
    // Reached only when every temporary is written and synced; until then no live bin has been
    // replaced.
    for (const store::Bin* bin : bins) {
      if (std::rename((bin->path + ".tmp").c_str(), bin->path.c_str()) != 0) ok = false;
    }
    // The renames themselves last only once their folder is synced. The call stands before ok so
    // that each folder is synced even after an earlier failure.
    for (const std::string& folder : folders) ok = platform::sync_directory(folder) && ok;
    return ok;
  }
  for (const std::string& temporary : written) std::remove(temporary.c_str());
  return false;
}

// The default is the number of cores, at most 6, and a configured value is held to 1..64: 16 cores
// without a setting give 6, a setting of 0 gives 1, and 200 gives 64.
int import_threads(const foundation::IniStore& settings) {
  constexpr long kMostThreads = 64;
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  const long cores = std::max(1u, std::thread::hardware_concurrency());
  const long wanted = settings.get_int("fast_import_threads", std::min(6L, cores));
  return static_cast<int>(std::clamp(wanted, 1L, kMostThreads));
}

bool import_held(foundation::IniStore& settings, std::FILE* out, const std::string& file,
                 const FastImportOptions& options);

void restart(const FastImportOptions& options, std::FILE* out) {
  if (options.maintenance.no_start) return;
  std::fprintf(out, "Phase 6: Restarting Server.\n");
  std::fflush(out);
  if (options.maintenance.start_server) options.maintenance.start_server();
}

}  // namespace

bool fast_import(foundation::IniStore& settings, std::FILE* out, const std::string& file,
                 const FastImportOptions& options) {
  const MaintenanceOptions& maintenance = options.maintenance;
  std::fprintf(out, "Are you sure you want to do a fast import of: \n     %s\n", file.c_str());
  std::fprintf(out, "This is the procedure that will be taken.\n\n");
  std::fprintf(out, "1. Shutdown %s\n", "Kestrune");
  std::fprintf(out, "2. Load and Verify Schema and Current Bins\n");
  std::fprintf(out, "3. Import file and update bins in memory\n");
  std::fprintf(out, "4. Verify All bins\n");
  std::fprintf(out, "5. Write All bins out to disk\n");
  if (!maintenance.no_start) std::fprintf(out, "6. Restart %s\n\n", "Kestrune");
  std::fprintf(out, "Any Mission Critial data should be backed up before using this import\n");
  std::fflush(out);
  // Without -yes, a missing ask callback counts as a no. Nothing has been claimed or changed at
  // this point.
  if (!maintenance.yes && !(maintenance.ask && maintenance.ask())) return false;

  std::fprintf(out, "----------------------------------------\n");
  std::fprintf(out, "Phase 1: Shutting Down Server.\n");
  std::fflush(out);
  // The bins of a running server are never written behind its back: the
  // import refuses instead of stopping it, and holds the work area itself
  // until it is done, so that no server starts on it meanwhile.
  if (options.hold_work_area && !options.hold_work_area()) {
    std::fprintf(out, "     A running server holds the work area: stop it first (-shutdown). Nothing was imported.\r\n");
    return false;
  }
  // The order matters: the import ends, the work area is given back, and only then is the server
  // started, since it needs that area itself. The restart also follows a failed import.
  const bool ok = import_held(settings, out, file, options);
  if (options.free_work_area) options.free_work_area();
  restart(options, out);
  std::fflush(out);
  return ok;
}

namespace {

// Needs the work area to be held by the caller. Returns true only when the records were accepted,
// the bins passed their check and both bins and record counter were written.
bool import_held(foundation::IniStore& settings, std::FILE* out, const std::string& file,
                 const FastImportOptions& options) {
  // Opened before the settings are changed and the store is loaded, so a wrong path ends the
  // import early. Binary mode keeps stream positions in step with the file size given to the feed.
  std::ifstream input(file, std::ios::binary);
  if (!input) {
    std::fprintf(out, "     Failed to locate file?? %s\r\n", file.c_str());
    return false;
  }
  std::fprintf(out, "\r\n");
  std::fprintf(out, "Phase 2: Load and Verify Schema and Current Bins.\r\n");
  std::fflush(out);
  // Both settings have to be in place before ldap_setup() reads the configuration.
  settings.set("nothreads", "true");
  settings.set("bin_no_disk", "true");
  // The store is set up and written from several threads, as when serving:
  // its named locks are taken for real only once they are defined.
  struct NamedLocks {
    NamedLocks() { foundation::mutex_define_all(); }
    ~NamedLocks() { foundation::mutex_free_all(); }
  } named_locks;
  if (!ldap::ldap_setup(settings)) {
    const std::string stars(70, '*');
    std::fprintf(out, "\n%s\r\n", stars.c_str());
    std::fprintf(out, "Databank and Schema are NOT OK, double check any error messages above.\r\n");
    std::fprintf(out, "%s\r\n", stars.c_str());
    std::fprintf(out, "Fast Import Failed -> Contact <%s>\n",
                 settings.get_or("support_contact", "the directory administrator").c_str());
    return false;
  }
  std::fprintf(out, "\n     ***************************\r\n");
  std::fprintf(out, "     Databank and Schema are OK.\r\n");
  std::fprintf(out, "     ***************************\r\n");
  std::fprintf(out, "\r\n");
  std::fprintf(out, "Phase 3: Importing File: %s\r\n", file.c_str());
  std::fflush(out);

  bool ok = true;
  std::shared_ptr<ldap::LdapShared> shared = ldap::ldap_shared();
  std::string error;
  std::unique_ptr<ImportTarget> target = directory_import_target(shared, "manager", "127.0.0.1", error);
  if (!target) {
    std::fprintf(out, "     %s\r\n", error.c_str());
    ok = false;
  }
  FeedReport report;
  if (ok) {
    FeedOutput output;
    output.progress = out;
    LdifFeed feed(*target, FeedOptions{true, false, true, false, true}, output);
    // The records go to the store from several threads, as from several
    // clients at once; "fast_import_threads 1" applies them one by one.
    feed.set_workers(import_threads(settings), [shared] {
      std::string ignored;
      return directory_import_target(shared, "manager", "127.0.0.1", ignored);
    });
    feed.run_ldif(input, file, static_cast<std::uint64_t>(foundation::file_size(file)));
    report = feed.report();
    for (const std::string& line : report.errors) std::fprintf(out, "     %s\r\n", line.c_str());
    // Destroying the target flushes it and drops its hold on the store before the bins are
    // checked.
    target.reset();
    // With force, failed records are still listed above, but the import goes on to the check and
    // the write.
    if (report.failed > 0 && !options.force) {
      std::fprintf(out, "    **** %d Import Errors Located Database changes will not be saved **** \r\n",
                   report.failed);
      ok = false;
    }
  }
  store::DataAccess& access = shared->bank->access();
  if (ok) {
    std::fprintf(out, "\r\n");
    std::fprintf(out, "Phase 4: Verify Database Changes\r\n");
    store::BinChecker check = store::record_check_bin_checker(shared->bank->schema());
    std::vector<store::Bin*> bins = access.bins();
    int errors = 0;
    {
      BinBar bar(out, bins.size());
      for (const store::Bin* bin : bins) {
        // Checking goes on after a bad bin, so the message gives the full number. The force option
        // does not override this check.
        if (!check(*bin)) ++errors;
        bar.tick();
      }
    }
    if (errors > 0) {
      std::fprintf(out, "    **** Failed Database changes will not be saved (%d Bin Errors)**** \r\n", errors);
      ok = false;
    }
  }
  if (ok) {
    std::fprintf(out, "\r\n");
    std::fprintf(out, "Phase 5: Write All bins out to disk\r\n");
    // The counter is saved only after the bins were written; a failure of either makes the import
    // fail.
    if (!write_all_bins(access.bins(), out) || !access.save_record_counter()) {
      std::fprintf(out, "    **** Failed to Write changes to Database **** \r\n");
      ok = false;
    }
  }
  // This function's own reference is let go before the global state is cleared; access refers into
  // the bank and must not be used from here on.
  shared.reset();
  ldap::ldap_clear();
  return ok;
}

}  // namespace

}  // namespace kestrune::exchange
