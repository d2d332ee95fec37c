// The backup manager: LDIF change backups into day files, whole backups of
// the bins, schema and day files into dated folders on a schedule or on
// demand, the backup list, deletion, and the restore the run loop carries
// out when it restarts with restart code 2.
//
// The one idea: every touch of the day files and every whole backup happens
// under one lock (`files_guard_`), whether on the backup thread or in the
// caller of backup_now, so an append and a backup never race; changes reach
// the thread through a queue that connection threads only push to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/backup/change_feed.h"
#include "exchange/backup/cron_schedule.h"
#include "exchange/backup/day_file.h"
#include "foundation/thread_start.h"

namespace kestrune::foundation {
class IniStore;
}
namespace kestrune::store {
class DataBank;
}

namespace kestrune::exchange::backup {

// What the manager takes from its surroundings; tests replace them.
struct BackupEnvironment {
  std::function<std::int64_t()> now_ms;     // milliseconds since 1970 UTC
  std::function<int()> zone_offset;         // seconds east of UTC for dates shown and day files
  std::function<void(int seconds)> grace;   // the pause between locking the store and packing
  std::function<void()> request_restart;    // stop the server with restart code 2
};
BackupEnvironment default_backup_environment();

struct BackupFolder {
  std::string path;
  std::string name;
  std::int64_t instant = 0;  // from the manifest; 0 when it has none
  bool restorable = false;   // all three archives and a manifest
};

class BackupManager {
 public:
  explicit BackupManager(BackupEnvironment environment = default_backup_environment());
  ~BackupManager();
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // Reads the settings (`backup_ldif_file`, `backup_skip_dn`, `backup_cron`,
  // `backup_grace_seconds`, `workarea`) and, with every directory known,
  // subscribes to `bank`'s changes (when given) and starts the thread
  // (unless `start_thread` is false). False when the manager stays off.
  bool set_up(const foundation::IniStore& settings, store::DataBank* bank, bool start_thread = true);
  // Stops the thread (appends synced), ends the subscription and, unless a
  // restore is pending, forgets the directories and the selection.
  void clear(bool restore_pending);
  bool active() const { return active_.load(); }
  // How request_restore asks the server to restart with code 2.
  void set_restart_handler(std::function<void()> handler) { environment_.request_restart = std::move(handler); }

  // The change sink: queues one change record (never refuses).
  void offer(const StoredChange& change);
  // One pass of the thread: schedule check, queued records to today's day
  // file, grouped fsync. Public so tests drive it with their own clock.
  void pass();
  // Appends everything queued and fsyncs, now.
  void flush();

  // A whole backup now: the store is made read-only, the grace pause runs,
  // the three archives and the manifest are written. The folder's path, or
  // nothing with the reason in `error`.
  std::optional<std::string> backup_now(std::string& error);
  // Newest first.
  std::vector<BackupFolder> list() const;
  // Removes a backup folder: only a folder directly inside the backup
  // directory (never the directory itself). `message` gets the page text.
  bool remove_backup(std::string_view folder, std::string& message);
  // Chooses the folder of the next restore; an untrusted name (from a page
  // or the console) must be a folder directly inside the backup directory.
  bool select_restore(std::string_view folder, bool trusted, std::string& error);
  // select_restore (untrusted), then asks the server to restart with code 2.
  bool request_restore(std::string_view folder, std::string& error);
  const std::optional<std::string>& selected_restore() const { return restore_folder_; }
  // The staged restore of the selected folder (run loop, restart code 2).
  // The old data keeps serving whenever it fails.
  bool restore(std::string& error);
  // The folder of the last restore that succeeded in this process.
  const std::optional<std::string>& last_restored() const { return last_restored_; }
  // Restores carried out (or attempted) since the process started.
  int restore_attempts() const { return restore_attempts_.load(); }

  const std::string& backup_directory() const { return backup_directory_; }
  const CronSchedule& schedule() const { return schedule_; }

 private:
  std::optional<std::string> whole_backup_locked(std::int64_t instant, std::string& error);
  void append_queue_locked(std::int64_t now_ms);
  bool inside_backup_directory(std::string_view folder, std::string& canonical) const;
  void run(foundation::StopRequest& stop);

  BackupEnvironment environment_;
  std::string bins_directory_;
  std::string schema_directory_;
  std::string backup_directory_;
  std::optional<std::string> skip_pattern_;
  int grace_seconds_ = 10;
  CronSchedule schedule_;
  std::optional<std::string> restore_folder_;
  std::optional<std::string> last_restored_;
  store::DataBank* bank_ = nullptr;
  ChangeSubscription subscription_;

  std::vector<std::string> queue_;  // under the named lock LDAP_BACKUP

  std::mutex files_guard_;  // day files and whole backups
  DayFileWriter day_file_;
  int day_file_failures_ = 0;

  std::atomic<bool> active_{false};
  std::atomic<int> restore_attempts_{0};
  foundation::ThreadHandle thread_;
};

// The process-wide manager the LDAP module set-up starts and the run loop
// restores through.
BackupManager& backup_manager();

}  // namespace kestrune::exchange::backup
