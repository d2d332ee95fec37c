// The backup pages on top of the backup manager (the same calls the
// console's BACKUP commands make). A folder named by a form is looked up in
// the manager's own list, so no path is ever built from what a client sent.
#include "web/admin/backup_pages.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "exchange/backup/backup_manager.h"
#include "foundation/log.h"
#include "web/admin/commands.h"
#include "web/admin/status_format.h"
#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

using exchange::backup::backup_manager;
using exchange::backup::BackupFolder;

constexpr std::string_view kNotSetUp = "Sorry backups are not set up (backup_ldif_file)";
constexpr std::array<std::string_view, 5> kScheduleVariables = {"backup_minute", "backup_hour", "backup_dom",
                                                                "backup_month", "backup_dow"};

// The listed backup whose name or path is `given` exactly.
std::optional<BackupFolder> listed_backup(std::string_view given) {
  if (given.empty()) return std::nullopt;
  for (BackupFolder& folder : backup_manager().list()) {
    if (folder.name == given || folder.path == given) return folder;
  }
  return std::nullopt;
}

const char* who(const AdminRequest& request) { return request.user ? request.user->name.c_str() : ""; }

}  // namespace

std::string cmd_backup(AdminRequest& request, int) {
  auto& manager = backup_manager();
  if (manager.backup_directory().empty()) return error_page(request, kNotSetUp);
  request.variables.set("backup_directory", manager.backup_directory());
  const auto& fields = manager.schedule().fields();
  for (std::size_t i = 0; i < kScheduleVariables.size(); ++i) {
    request.variables.set(kScheduleVariables[i], manager.schedule().enabled() ? fields[i] : "--");
  }
  return prefix_replacement(request.site, "admin/backup.tpl");
}

std::string cmd_backup_now(AdminRequest& request, int level) {
  if (backup_manager().backup_directory().empty()) return error_page(request, kNotSetUp);
  // The manager makes the store read-only and waits its grace pause itself.
  std::string error;
  if (auto folder = backup_manager().backup_now(error)) {
    foundation::log_info("HTTP:%s: Backup '%s' made from the web pages by '%s'", request.identity.c_str(),
                         folder->c_str(), who(request));
    request.variables.set("msg", "Backup made: " + html_escape(*folder, true));
  } else {
    request.variables.set("error", "Backup failed: " + html_escape(error, true));
  }
  return cmd_backup(request, level);
}

std::string cmd_backup_delete(AdminRequest& request, int level) {
  if (backup_manager().backup_directory().empty()) return error_page(request, kNotSetUp);
  const std::string given(request.variables.get("lot").value_or(""));
  std::string message;
  const std::optional<BackupFolder> folder = listed_backup(given);
  if (folder && backup_manager().remove_backup(folder->path, message)) {
    foundation::log_info("HTTP:%s: Backup '%s' removed from the web pages by '%s'", request.identity.c_str(),
                         folder->path.c_str(), who(request));
    request.variables.set("msg", html_escape(message, true));
  } else {
    request.variables.set("error", "Not Allowed to Delete folder: " + html_escape(given, true));
  }
  return cmd_backup(request, level);
}

std::string cmd_backup_restore(AdminRequest& request, int level) {
  if (backup_manager().backup_directory().empty()) return error_page(request, kNotSetUp);
  const std::string given(request.variables.get("lot").value_or(""));
  std::string error;
  const std::optional<BackupFolder> folder = listed_backup(given);
  if (!folder) {
    request.variables.set("error", "Not Allowed to Restore folder: " + html_escape(given, true));
    return cmd_backup(request, level);
  }
  if (!backup_manager().request_restore(folder->path, error)) {
    request.variables.set("error", html_escape(error, true));
    return cmd_backup(request, level);
  }
  foundation::log_info("HTTP:%s: Restore of '%s' requested from the web pages by '%s'", request.identity.c_str(),
                       folder->path.c_str(), who(request));
  request.variables.set("msg", "Restoring '" + html_escape(folder->name, true) + "'");
  return prefix_replacement(request.site, "admin/restore.tpl");
}

void begin_backup(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  for (const BackupFolder& folder : backup_manager().list()) {
    variables.set("backup_location", folder.path);
    variables.set("backup_name", folder.name);
    variables.set("backup_state", folder.restorable ? "complete" : "incomplete");
    expand_row(engine, call);
  }
}

}  // namespace kestrune::web
