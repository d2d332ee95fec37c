// Backup manager set-up, thread, change queue, whole backups, list and
// deletion; the restore lives in restore.cpp.
#include "exchange/backup/backup_manager.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "exchange/archive.h"
#include "exchange/backup/backup_format.h"
#include "exchange/backup/change_record.h"
#include "exchange/backup/manifest.h"
#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/named_locks.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "store/data_bank.h"

namespace kestrune::exchange::backup {
namespace fs = std::filesystem;
using foundation::log_edebug;
using foundation::log_error;
using foundation::log_info;

namespace {

constexpr int kStartDelayMs = 4000;
constexpr int kPassSleepMs = 10;
// Counts failed appends, not seconds: one failure in this many is logged.
constexpr int kFailureLogEvery = 60;
constexpr int kDefaultGraceSeconds = 10;

std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resolves links and dots in the part of the path that exists, and tolerates a missing tail. An
// error gives an empty string, which inside_backup_directory refuses.
std::string canonical_or_empty(std::string_view path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return {};
  return foundation::path_strip_trailing_separator(canonical.string());
}

}  // namespace

// The restart request does nothing until set_restart_handler supplies one. The grace pause is a
// plain sleep that a stop request can't cut short, so joining the thread may have to wait for it.
BackupEnvironment default_backup_environment() {
  BackupEnvironment environment;
  environment.now_ms = clock_ms;
  environment.zone_offset = foundation::display_zone_offset;
  environment.grace = [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
  environment.request_restart = [] {};
  return environment;
}

BackupManager::BackupManager(BackupEnvironment environment) : environment_(std::move(environment)) {}

// Joins the thread before the members it uses are destroyed.
BackupManager::~BackupManager() { clear(false); }

BackupManager& backup_manager() {
  static BackupManager manager;
  return manager;
}

bool BackupManager::set_up(const foundation::IniStore& settings, store::DataBank* bank, bool start_thread) {
  const std::string workarea = settings.get_or("workarea", "");
  backup_directory_ = settings.get_or("backup_ldif_file", "");
  bins_directory_ = workarea.empty() ? "" : foundation::path_join(workarea, kBinsDirectory);
  schema_directory_ = workarea.empty() ? "" : foundation::path_join(workarea, kSchemaDirectory);
  skip_pattern_ = settings.get("backup_skip_dn");
  // An empty pattern counts as no pattern, so offer skips the match altogether.
  if (skip_pattern_ && skip_pattern_->empty()) skip_pattern_.reset();
  grace_seconds_ = static_cast<int>(settings.get_int("backup_grace_seconds", kDefaultGraceSeconds));
  if (grace_seconds_ < 0) grace_seconds_ = 0;
  // Drops the schedule of an earlier set-up, since the cron setting may now be absent. A cron text
  // that fails to parse is logged but doesn't stop the set-up, as change backups don't depend on
  // it.
  schedule_.disable();
  if (auto cron = settings.get("backup_cron"); cron && !cron->empty()) {
    std::string why;
    if (!schedule_.parse(*cron, why)) {
      log_error("BACKUP: backup_cron setting failed - %s (%s)", cron->c_str(), why.c_str());
    }
  }
  if (backup_directory_.empty() || workarea.empty()) {
    schedule_.disable();
    if (backup_directory_.empty()) log_info("BACKUP: Missing 'backup_ldif_file' - No Backup LDIF File Has Been Setup");
    if (workarea.empty()) {
      log_info("BACKUP: Missing 'bin directroy' - Disabled Backup LDIF");
      log_info("BACKUP: Missing 'schema directroy' - Disabled Backup LDIF");
    }
    // Also forgets whichever directory was given, so backup_now and list see the manager as not
    // set up.
    clear(false);
    return false;
  }
  backup_directory_ = foundation::path_strip_trailing_separator(backup_directory_);
  foundation::create_directory(backup_directory_ + "/", true);
  bank_ = bank;
  if (bank_ != nullptr) {
    subscription_ = watch_store_changes(bank_->access(), [this](const StoredChange& change) { offer(change); });
  }
  // Without the thread, run isn't there to set active_, and offer would drop every change. The
  // caller then drives pass and flush itself.
  if (!start_thread) {
    active_.store(true);
    return true;
  }
  log_info("BACKUP: Setting up Backup Manager Thread");
  thread_ = foundation::create_thread("Backup - backupl_start", [this](foundation::StopRequest& stop) { run(stop); });
  if (!thread_.started()) {
    // Ends the subscription made above, so no changes pile up in a queue that nobody empties.
    clear(false);
    log_error("BACKUP: Failed to create Thread for 'BACKUP_LDIF' will attempt to continue (possibly fatal problem)");
    return false;
  }
  return true;
}

// The order matters: new changes are refused first, then the feed and the thread end, and then
// what is still queued is written while the directory is known. Must not be called with
// files_guard_ held, nor from the backup thread, which it joins.
void BackupManager::clear(bool restore_pending) {
  active_.store(false);
  subscription_.stop();
  if (thread_.started()) {
    thread_.request_stop();
    thread_.join();
    thread_ = foundation::ThreadHandle();
  }
  if (!backup_directory_.empty()) flush();
  {
    // Taken after flush has returned, because flush locks the same non-recursive mutex.
    std::lock_guard<std::mutex> files(files_guard_);
    day_file_.close();
  }
  bank_ = nullptr;
  schedule_.disable();
  // With a restore pending, the directories and the chosen folder survive the shutdown for the
  // restore to use.
  if (!restore_pending) {
    bins_directory_.clear();
    schema_directory_.clear();
    backup_directory_.clear();
    skip_pattern_.reset();
    restore_folder_.reset();
  }
  foundation::NamedLockGuard queue(foundation::kLockBackup);
  // Drops what the last flush could not write, so it isn't carried into a later set-up.
  queue_.clear();
}

void BackupManager::offer(const StoredChange& change) {
  if (change.from_replication || !active_.load() || change.dn.empty()) return;
  // A rename is judged by the name the entry had before, so the skip pattern and the RootDSE test
  // apply to the old name.
  const std::string& dn = change.kind == StoredChange::Kind::kRename ? change.old_dn : change.dn;
  if (skip_pattern_ && foundation::wildcard_match_ignore_case(dn, *skip_pattern_)) return;
  if (foundation::equals_ignore_case(dn, "dc=RootDSE")) return;
  const std::int64_t now = environment_.now_ms();
  const std::string when = foundation::time_format({now / 1000, environment_.zone_offset()}, "HH:MM:SS");
  log_edebug("BACKUP: Backup LDIF data 'dn=%s' (%s)", dn.c_str(), when.c_str());
  // The record is built before the lock is taken, so other threads wait for no more than a push.
  // It carries the time of the change, not of the later append.
  std::string record = change_record_text(change, now, environment_.zone_offset());
  foundation::NamedLockGuard queue(foundation::kLockBackup);
  queue_.push_back(std::move(record));
}

// The caller holds files_guard_. That lock is taken before the queue lock, and offer takes the
// queue lock alone, so the two can't deadlock.
void BackupManager::append_queue_locked(std::int64_t now_ms) {
  std::vector<std::string> records;
  {
    foundation::NamedLockGuard queue(foundation::kLockBackup);
    // Swapping empties the queue in one step, so offer isn't held up while the file is written.
    records.swap(queue_);
  }
  if (!records.empty()) {
    // The file is chosen by the time of the append: a change queued just before midnight may land
    // in the next day's file, still with its own instant.
    const std::string name = day_file_name(now_ms / 1000, environment_.zone_offset());
    foundation::thread_set_status("Updating '%s' ldif file", name.c_str());
    if (day_file_.append(backup_directory_, name, records, now_ms)) {
      day_file_failures_ = 0;
    } else {
      // Logs failures 0, 60, 120 and so on. A success resets the count, so the first failure of a
      // new outage is logged at once.
      if (day_file_failures_ % kFailureLogEvery == 0) {
        const std::string path = foundation::path_join(backup_directory_, name);
        log_error("BACKUP: Failed to open File: '%s'", path.c_str());
      }
      ++day_file_failures_;
      // Kept, in order, ahead of what arrived meanwhile.
      foundation::NamedLockGuard queue(foundation::kLockBackup);
      // If A and B failed and C arrived meanwhile, the queue becomes A, B, C and the next pass
      // tries them all again.
      records.insert(records.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.swap(records);
    }
  }
  // Reached with an empty queue too, so that the grouped fsync can come due for records appended
  // in earlier passes.
  day_file_.sync(now_ms);
}

// Takes files_guard_ itself, so the _locked methods and their callers must not call it while
// holding that lock.
void BackupManager::flush() {
  std::lock_guard<std::mutex> files(files_guard_);
  append_queue_locked(environment_.now_ms());
  day_file_.sync();
}

void BackupManager::pass() {
  const std::int64_t now_ms = environment_.now_ms();
  // Shifts to local time so the minute number matches the clock the cron fields refer to. With
  // 90000 seconds and an offset of 3600, the minute is 93600 / 60 = 1560, that is 02:00 on the
  // second day.
  const std::int64_t local = now_ms / 1000 + environment_.zone_offset();
  if (schedule_.due(local / 60, schedule_time_of(now_ms / 1000, environment_.zone_offset()))) {
    // Nobody reads this text here; whole_backup_locked logs its failures itself.
    std::string error;
    if (bank_ != nullptr) bank_->set_read_only("Backup Mangement");
    // The pause comes after the store turns read-only and before files_guard_ is taken, so writes
    // under way can finish and a flush isn't blocked meanwhile.
    environment_.grace(grace_seconds_);
    {
      std::lock_guard<std::mutex> files(files_guard_);
      // The clock is read again because the grace pause has passed; the folder name and manifest
      // carry the moment of packing, not the scheduled one.
      whole_backup_locked(environment_.now_ms() / 1000, error);
    }
    if (bank_ != nullptr) bank_->clear_read_only();
    // No append is needed here, as the whole backup has already emptied the queue.
    return;
  }
  std::lock_guard<std::mutex> files(files_guard_);
  append_queue_locked(now_ms);
}

void BackupManager::run(foundation::StopRequest& stop) {
  foundation::thread_set_title("Backup Manager Thread");
  // Set before the start delay, so changes made during those four seconds are queued. If a stop
  // ends the delay early, clear still flushes them.
  active_.store(true);
  if (stop.wait_for(std::chrono::milliseconds(kStartDelayMs))) return;
  while (!stop.requested()) {
    pass();
    foundation::thread_set_status("waiting - 1.0s");
    stop.wait_for(std::chrono::milliseconds(kPassSleepMs));
  }
}

// Runs on the caller's thread with the same steps as a scheduled backup, and blocks for the grace
// pause and the packing. The store is made writable again whether or not a folder came back.
std::optional<std::string> BackupManager::backup_now(std::string& error) {
  if (backup_directory_.empty()) {
    error = "No backup directory is set up ('backup_ldif_file')";
    return std::nullopt;
  }
  if (bank_ != nullptr) bank_->set_read_only("Preforming DataBase Backup");
  environment_.grace(grace_seconds_);
  std::optional<std::string> folder;
  {
    std::lock_guard<std::mutex> files(files_guard_);
    folder = whole_backup_locked(environment_.now_ms() / 1000, error);
  }
  if (bank_ != nullptr) bank_->clear_read_only();
  return folder;
}

// The caller holds files_guard_, which keeps the day files still from the append below until their
// removal. A failed pack doesn't stop the others; error then keeps the message of the last one
// that failed.
std::optional<std::string> BackupManager::whole_backup_locked(std::int64_t instant, std::string& error) {
  // Every queued change goes into the day files this backup packs.
  append_queue_locked(environment_.now_ms());
  // Closed because the files are packed and then deleted; the next append has to start a new one.
  day_file_.close();
  const std::string stamp = foundation::time_format({instant, environment_.zone_offset()}, kFolderPattern);
  foundation::thread_set_status("Backing up DataBase : %s", stamp.c_str());
  std::string folder = foundation::path_join(backup_directory_, stamp);
  // Two backups in one second: the second gets a folder of its own.
  for (int n = 2; foundation::file_exists(folder); ++n) {
    // The number goes inside the closing bracket: a name ending in "30pm)" becomes "30pm.2)",
    // which still matches kFolderGlob, so list finds it.
    folder = foundation::path_join(backup_directory_, stamp.substr(0, stamp.size() - 1) + "." + std::to_string(n) + ")");
  }
  if (foundation::create_directory(folder + "/", true) == 0) {
    error = "Cannot create the folder " + folder;
    log_error("BACKUP: Compress '%s' Failed: %s", folder.c_str(), error.c_str());
    return std::nullopt;
  }
  // Holds the archives that were really made, so the manifest never names one whose pack failed.
  std::vector<std::string> written;
  std::string message;
  int count = pack(foundation::path_join(folder, kBinsArchive), {bins_directory_}, message);
  if (count < 0) {
    log_error("BACKUP: Compress '%s' Failed: %s", bins_directory_.c_str(), message.c_str());
    error = message;
  } else {
    log_info("BACKUP: Compress %d bin files/directories", count);
    written.push_back(kBinsArchive);
  }
  count = pack(foundation::path_join(folder, kSchemaArchive), {schema_directory_}, message);
  if (count < 0) {
    log_error("BACKUP: Compress '%s' Failed: %s", schema_directory_.c_str(), message.c_str());
    error = message;
  } else {
    log_info("BACKUP: Compress %d schema files/directories", count);
    written.push_back(kSchemaArchive);
  }
  // Listed before packing, so the removal below covers these files and not one that turns up
  // later.
  const std::vector<std::string> day_files = foundation::list_files(backup_directory_, kDayFileGlob);
  count = pack(foundation::path_join(folder, kLdifArchive), {foundation::path_join(backup_directory_, kDayFileGlob)},
               message);
  if (count < 0) {
    log_error("BACKUP: Compress '%s%c*.ldif' Failed: %s", backup_directory_.c_str(), '/', message.c_str());
    error = message;
  } else {
    log_info("BACKUP: Compress %d LDIF files/directories", count);
    written.push_back(kLdifArchive);
  }
  std::string manifest_error;
  if (!write_manifest(folder, written, instant, manifest_error)) {
    log_error("BACKUP: Compress '%s' Failed: %s", folder.c_str(), manifest_error.c_str());
    if (error.empty()) error = manifest_error;
    // Returning here leaves the day files in place, so their changes go into the next backup as
    // well.
    return std::nullopt;
  }
  // Only once the archive holding them is durable do the day files start
  // again.
  if (count >= 0) {
    for (const std::string& day_file : day_files) foundation::remove_file(day_file);
  }
  // An incomplete folder stays on disk with its shorter manifest, and list shows it as not
  // restorable.
  if (written.size() != 3) return std::nullopt;
  return folder;
}

std::vector<BackupFolder> BackupManager::list() const {
  std::vector<BackupFolder> folders;
  if (backup_directory_.empty()) return folders;
  std::error_code ec;
  // An unreadable directory sets ec and yields an end iterator, so the list comes back empty
  // instead of throwing.
  for (const auto& entry : fs::directory_iterator(backup_directory_, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!foundation::wildcard_match_ignore_case(name, kFolderGlob)) continue;
    // A folder without a readable manifest is still listed, with instant 0, so it can be seen and
    // removed.
    BackupFolder folder{entry.path().string(), name, 0, false};
    std::string why;
    if (auto manifest = read_manifest(folder.path, why)) {
      folder.instant = manifest->instant;
      folder.restorable = manifest->archives.size() == 3;
    }
    folders.push_back(folder);
  }
  // Folders without a manifest sort last. For equal instants the greater name comes first, which
  // puts "30pm.2)" ahead of "30pm)", as '.' sorts above ')'.
  std::sort(folders.begin(), folders.end(), [](const BackupFolder& a, const BackupFolder& b) {
    return a.instant != b.instant ? a.instant > b.instant : a.name > b.name;
  });
  return folders;
}

// Any ".." in the text is refused, even within a name. Links are resolved before comparing: with
// base "/data/backup", "/data/backup/x" passes, while "/data/backup/x/y" fails on its second
// separator. canonical may be filled even when the answer is false.
bool BackupManager::inside_backup_directory(std::string_view folder, std::string& canonical) const {
  if (backup_directory_.empty() || folder.empty() || folder.find("..") != std::string_view::npos) return false;
  const std::string base = canonical_or_empty(backup_directory_);
  canonical = canonical_or_empty(folder);
  // Directly inside, compared with the separator: "backup2" is not under
  // "backup", and the backup directory itself is not one of its folders.
  return !base.empty() && canonical.size() > base.size() + 1 && canonical.compare(0, base.size(), base) == 0 &&
         canonical[base.size()] == '/' && canonical.find('/', base.size() + 1) == std::string::npos;
}

bool BackupManager::remove_backup(std::string_view folder, std::string& message) {
  std::string canonical;
  char text[600];
  // Cut to 500 characters so that the 30-character message text and the terminator fit in the
  // 600-byte buffer. The deletion uses the full canonical path, not this text.
  const std::string shown(folder.substr(0, 500));
  if (!inside_backup_directory(folder, canonical) || !foundation::is_directory(canonical)) {
    std::snprintf(text, sizeof text, "Not Allowed to Delete folder: %s", shown.c_str());
    message = text;
    return false;
  }
  foundation::remove_directory(canonical, foundation::kRemoveSelf | foundation::kRemoveRecurse | foundation::kRemoveFiles);
  std::snprintf(text, sizeof text, "Back Folder has been removed: %s", shown.c_str());
  message = text;
  return true;
}

bool BackupManager::select_restore(std::string_view folder, bool trusted, std::string& error) {
  // Cleared first, so a refused choice leaves nothing selected instead of an earlier folder.
  restore_folder_.reset();
  std::string canonical(folder);
  // A trusted folder skips this check and is used as given, without being made canonical.
  if (!trusted && !inside_backup_directory(folder, canonical)) {
    error = "Not Allowed to Restore folder: " + std::string(folder.substr(0, 500));
    return false;
  }
  // Tests each archive by itself first, so the error can name the one at fault before the folder
  // is checked as a whole.
  for (const char* archive : kArchives) {
    if (is_archive(foundation::path_join(canonical, archive)) != 1) {
      error = "Cannot restore '" + std::string(folder.substr(0, 500)) + "': no archive " + archive;
      return false;
    }
  }
  std::string why;
  if (!verify_folder(canonical, {kBinsArchive, kSchemaArchive, kLdifArchive}, why)) {
    error = "Cannot restore '" + std::string(folder.substr(0, 500)) + "': " + why;
    return false;
  }
  restore_folder_ = canonical;
  return true;
}

// The selection is stored before the restart is asked for. The shutdown that follows must call
// clear(true), since clear(false) would forget it.
bool BackupManager::request_restore(std::string_view folder, std::string& error) {
  if (!select_restore(folder, false, error)) return false;
  log_info("BACKUP: Restoring '%s'", restore_folder_->c_str());
  environment_.request_restart();
  return true;
}

}  // namespace kestrune::exchange::backup
