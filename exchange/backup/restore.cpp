// The staged restore. The old data is never touched until the whole backup
// is verified and unpacked beside it; the swap is two renames per folder,
// undone when the second fails, so every failure leaves the old data
// serving. Day files written since the backup are moved aside, not removed.
#include <filesystem>

#include "exchange/archive.h"
#include "exchange/mail_report.h"
#include "exchange/backup/backup_format.h"
#include "exchange/backup/backup_manager.h"
#include "exchange/backup/manifest.h"
#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/log.h"

namespace kestrune::exchange::backup {
namespace fs = std::filesystem;
using foundation::log_error;
using foundation::log_info;

namespace {

constexpr const char* kStagingSuffix = ".restoring";
constexpr const char* kReplacedSuffix = ".replaced";
constexpr const char* kLdifStaging = "ldif.restoring";
constexpr const char* kKeptDayFiles = "replaced_ldif_";

void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool move(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

// Puts `staged` where `live` is; the old data goes to live + ".replaced".
bool swap_in(const std::string& live, const std::string& staged, std::string& error) {
  const std::string replaced = live + kReplacedSuffix;
  remove_tree(replaced);
  const bool had_live = fs::exists(fs::symlink_status(live));
  if (had_live && !move(live, replaced)) {
    error = "cannot move " + live + " aside";
    return false;
  }
  if (!move(staged, live)) {
    if (had_live) move(replaced, live);
    error = "cannot move " + staged + " to " + live;
    return false;
  }
  return true;
}

void swap_back(const std::string& live) {
  const std::string replaced = live + kReplacedSuffix;
  if (!fs::exists(fs::symlink_status(replaced))) return;
  remove_tree(live);
  move(replaced, live);
}

}  // namespace

bool BackupManager::restore(std::string& error) {
  if (!restore_folder_ || bins_directory_.empty() || schema_directory_.empty() || backup_directory_.empty()) {
    error = "No backup folder is selected for a restore";
    return false;
  }
  const std::string folder = *restore_folder_;
  restore_folder_.reset();
  restore_attempts_.fetch_add(1);
  std::vector<std::string> report;  // the mail report's lines
  const std::string subject = std::string(kServerTitle) + " - Database Restore - " + folder;
  auto fail = [&](const std::string& why) {
    log_error("BACKUP:RESTORE: Failed: %s", why.c_str());
    report.push_back("Failed: " + why);
    mail_report(subject, report);
    error = why;
    return false;
  };
  std::string why;
  if (!verify_folder(folder, {kBinsArchive, kSchemaArchive, kLdifArchive}, why)) return fail(why);

  const std::string bins_stage = bins_directory_ + kStagingSuffix;
  const std::string schema_stage = schema_directory_ + kStagingSuffix;
  const std::string ldif_stage = foundation::path_join(backup_directory_, kLdifStaging);
  const std::pair<const char*, std::string> unpacks[] = {
      {kBinsArchive, bins_stage}, {kSchemaArchive, schema_stage}, {kLdifArchive, ldif_stage}};
  auto remove_stages = [&] {
    for (const auto& [archive, stage] : unpacks) remove_tree(stage);
  };
  remove_stages();
  for (const auto& [archive, stage] : unpacks) {
    const std::string path = foundation::path_join(folder, archive);
    log_info("BACKUP:RESTORE: Uncompresing '%s'", path.c_str());
    report.push_back("Uncompresing '" + path + "'");
    std::string message;
    if (unpack(path, stage, message) < 0) {
      remove_stages();
      return fail(message);
    }
  }

  log_info("BACKUP:RESTORE: Remove All Bin Files");
  if (!swap_in(bins_directory_, bins_stage, why)) {
    remove_stages();
    return fail(why);
  }
  log_info("BACKUP:RESTORE: Remove All Schema Files");
  if (!swap_in(schema_directory_, schema_stage, why)) {
    swap_back(bins_directory_);
    remove_stages();
    return fail(why);
  }
  remove_tree(bins_directory_ + kReplacedSuffix);
  remove_tree(schema_directory_ + kReplacedSuffix);

  // The day files since the backup describe changes the restore undoes:
  // kept in a folder of their own for the operator (and a point-in-time
  // replay), replaced by the day files the backup packed.
  log_info("BACKUP:RESTORE: Remove All LDIF Files");
  const std::vector<std::string> current = foundation::list_files(backup_directory_, kDayFileGlob);
  if (!current.empty()) {
    const std::string stamp = foundation::time_format(foundation::time_now_display(), "yyyymmdd-HHMMSS");
    const std::string kept = foundation::path_join(backup_directory_, kKeptDayFiles + stamp);
    foundation::create_directory(kept + "/", true);
    for (const std::string& file : current) {
      if (!move(file, foundation::path_join(kept, foundation::path_base_name(file)))) {
        log_error("BACKUP:RESTORE: Failed: cannot move %s aside", file.c_str());
      }
    }
  }
  for (const std::string& file : foundation::list_files(ldif_stage, kDayFileGlob)) {
    if (!move(file, foundation::path_join(backup_directory_, foundation::path_base_name(file)))) {
      log_error("BACKUP:RESTORE: Failed: cannot move %s into place", file.c_str());
    }
  }
  remove_tree(ldif_stage);
  log_info("BACKUP:RESTORE: Restored '%s'", folder.c_str());
  last_restored_ = folder;
  mail_report(subject, report);
  bins_directory_.clear();
  schema_directory_.clear();
  backup_directory_.clear();
  return true;
}

}  // namespace kestrune::exchange::backup
