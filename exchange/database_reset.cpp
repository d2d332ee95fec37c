// "-emptydb"; see database_reset.h.
#include "exchange/database_reset.h"

#include <cstdio>
#include <filesystem>

#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/ini_store.h"

namespace kestrune::exchange {
namespace {

// Adds a slash only where one is needed: "work" and "work/" with "bins" both give "work/bins". An
// empty folder gives the bare name, relative to the current directory.
std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Moves (or removes) the bins folder and the schema index files.
bool clear_files(const std::string& workarea, const MaintenanceOptions& options, std::FILE* out,
                 std::string& kept_in) {
  namespace fs = std::filesystem;
  const std::string bins = joined(workarea, "bins");
  const std::string schema = joined(workarea, "schema");
  std::error_code error;
  std::fprintf(out, "   Bin File removal...\r\n");
  if (options.keep_backup) {
    foundation::TimeRecord now = foundation::time_now();
    // The stamp is fourteen digits, down to the second, so runs at different seconds get folders
    // of their own. kept_in is set only on this path, and the caller uses it to tell whether there
    // is a folder to report.
    kept_in = joined(workarea, "emptied-" + foundation::time_format(now, "yyyymmddHHMMSS"));
    // Creates the dated folder and its schema subfolder in one call. The bins subfolder is not
    // created, because the rename below brings the whole folder over.
    fs::create_directories(fs::path(kept_in) / "schema", error);
    if (error) {
      std::fprintf(out, "FAILED: cannot create %s (%s)\r\n", kept_in.c_str(), error.message().c_str());
      return false;
    }
    // A work area without bins is not a failure: the rename is skipped and error stays clear from
    // the call above.
    if (fs::exists(bins)) fs::rename(bins, fs::path(kept_in) / "bins", error);
  } else {
    // remove_all removes links as files and never follows them.
    fs::remove_all(bins, error);
  }
  // Serves both branches. It returns before the index files are touched, so a failure with bins
  // leaves the schema folder as it was.
  if (error) {
    std::fprintf(out, "FAILED: %s (%s)\r\n", bins.c_str(), error.message().c_str());
    return false;
  }
  std::fprintf(out, "DONE.\r\n\r\n");
  std::fprintf(out, "   Schema File Update...");
  const int names = foundation::kListFiles | foundation::kListNamesOnly;
  // The list is complete before the loop starts, so moving or removing files does not disturb it.
  // It holds bare names, which are joined to the source and to the target folder.
  for (const std::string& name : foundation::list_directory(schema, "*.id*", names, false)) {
    std::string path = joined(schema, name);
    if (options.keep_backup) {
      fs::rename(path, fs::path(kept_in) / "schema" / name, error);
    } else {
      fs::remove(path, error);
    }
    // Stops at the first file that fails. By then bins is already gone from its place, as are the
    // index files handled earlier, so false does not mean that nothing changed.
    if (error) {
      std::fprintf(out, "FAILED: %s (%s)\r\n", path.c_str(), error.message().c_str());
      return false;
    }
  }
  std::fprintf(out, "DONE.\r\n");
  return true;
}

}  // namespace

bool empty_database(const foundation::IniStore& settings, std::FILE* out, const MaintenanceOptions& options) {
  std::fprintf(out, "Are you sure you want to empty the database: \n");
  std::fprintf(out, "This is the procedure that will be taken.\n\n");
  std::fprintf(out, "1. Shutdown %s\n", "Kestrune");
  std::fprintf(out, "2. Removal of Complete Database\n");
  if (!options.no_start) std::fprintf(out, "3. Restart %s\n\n", "Kestrune");
  if (options.keep_backup)
    std::fprintf(out, "The removed files are kept in a folder \"emptied-<date>\" of the work area "
                      "(-nobackup deletes them).\n");
  std::fprintf(out, "Any Mission Critial data should be backed up before using this empty database\n");
  std::fflush(out);
  // With neither -yes nor an ask callback the answer counts as no.
  if (!options.yes && !(options.ask && options.ask())) return false;

  std::fprintf(out, "----------------------------------------\n");
  std::fprintf(out, "Phase 1: Shutting Down Server.\n");
  std::fflush(out);
  if (options.stop_server && !options.stop_server()) {
    std::fprintf(out, "The server did not stop: nothing was removed.\n");
    return false;
  }
  std::fprintf(out, "\r\n");
  std::fprintf(out, "Phase 2. Removal of Complete Database.\r\n");
  std::string kept_in;
  bool ok = clear_files(settings.get_or("workarea", ".", true), options, out, kept_in);
  if (ok && !kept_in.empty()) std::fprintf(out, "   The removed files are in %s\r\n", kept_in.c_str());
  // Runs even when clearing failed, so the server is not left stopped by an error. ok can only go
  // from true to false here: a good restart does not hide the earlier failure.
  if (!options.no_start) {
    std::fprintf(out, "Phase 3: Restarting Server.\n");
    std::fflush(out);
    if (options.start_server && !options.start_server()) ok = false;
  }
  std::fflush(out);
  return ok;
}

}  // namespace kestrune::exchange
