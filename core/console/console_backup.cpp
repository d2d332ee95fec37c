// BACKUP: the backup manager from the console - NOW makes a whole backup,
// LIST shows the backup folders, DELETE removes one, RESTORE selects one and
// restarts the server with restart code 2 to restore it. Folders are named
// by their name in the backup directory (or their full path); the manager
// refuses anything that is not a folder directly inside it.
#include <string>

#include "core/console/console_commands.h"
#include "exchange/backup/backup_manager.h"
#include "foundation/file_utils.h"
#include "foundation/strings.h"

namespace kestrune::core {
namespace {

using exchange::backup::backup_manager;

std::string folder_path(const std::string& given) {
  if (given.find('/') != std::string::npos) return given;
  return foundation::path_join(backup_manager().backup_directory(), given);
}

// Replies travel as lines: no line end of a name or message may split one.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

void console_backup(ConsoleSession& session, const foundation::CommandWords& words) {
  net::Connection& connection = session.connection;
  const std::string* action = words.word(0);
  const std::string* rest = words.word(1);
  if (backup_manager().backup_directory().empty()) {
    connection.write_text("-ERR Backups are not set up (backup_ldif_file)\r\n");
    return;
  }
  std::string message;
  if (action != nullptr && foundation::equals_ignore_case(*action, "NOW")) {
    auto folder = backup_manager().backup_now(message);
    connection.write_text(folder ? "+OK Backup made: " + one_line(*folder) + "\r\n"
                                 : "-ERR Backup failed: " + one_line(message) + "\r\n");
  } else if (action != nullptr && foundation::equals_ignore_case(*action, "LIST")) {
    std::string reply;
    const auto folders = backup_manager().list();
    for (const auto& folder : folders) {
      reply += "* " + one_line(folder.name) + (folder.restorable ? "" : " (incomplete)") + "\r\n";
    }
    reply += "+OK " + std::to_string(folders.size()) + " backups\r\n";
    connection.write_text(reply);
  } else if (action != nullptr && rest != nullptr && foundation::equals_ignore_case(*action, "DELETE")) {
    const bool removed = backup_manager().remove_backup(folder_path(*rest), message);
    connection.write_text((removed ? "+OK " : "-ERR ") + one_line(message) + "\r\n");
  } else if (action != nullptr && rest != nullptr && foundation::equals_ignore_case(*action, "RESTORE")) {
    const std::string path = folder_path(*rest);
    if (backup_manager().request_restore(path, message)) {
      connection.write_text("+OK Restoring '" + one_line(path) + "'\r\n");
    } else {
      connection.write_text("-ERR " + one_line(message) + "\r\n");
    }
  } else {
    connection.write_text("-ERR Usage: BACKUP NOW | LIST | DELETE <folder> | RESTORE <folder>\r\n");
  }
}

}  // namespace kestrune::core
