// Every web command in one table: the login commands (level -1), the user
// commands (level 0) and the administrator commands (level 1). A row without
// handler and template belongs to pages not served yet; the dispatcher
// answers it "Sorry command not setup correctly".
#include "web/admin/command_table.h"

#include <array>

#include "foundation/strings.h"
#include "web/admin/backup_pages.h"
#include "web/admin/commands.h"
#include "web/admin/setup_commands.h"
#include "web/admin/import_pages.h"
#include "web/admin/replica_pages.h"
#include "web/admin/replicate_setup.h"
#include "web/admin/status_commands.h"

namespace kestrune::web {
namespace {

// Maps a command name to what answers it, the access level it belongs to and the conditions to
// check first. Rows are constants built at compile time, so lookups need no set-up and no lock.
// find_command picks the row by name, and the dispatcher then reads level and flags before it
// calls the handler or takes the template. A new command is therefore one new row, and its flags
// are the place where its need for POST or for a directory is declared.
constexpr unsigned kChanges = kCommandChanges;
// For commands that read the directory but may also arrive as a plain link, such as list and item.
constexpr unsigned kDirectory = kCommandDirectory;
// Both conditions together: the do_ commands that create, delete, modify or rename entries need a
// loaded store and a form sent with POST.
constexpr unsigned kWrite = kCommandChanges | kCommandDirectory;

constexpr std::array kCommands = std::to_array<CommandEntry>({
    // Level -1: logging in. The password travels only in a POST body, never
    // in a link that logs and Referer headers would keep.
    {"login", nullptr, kLevelLogin, "user/login.tpl", kCommandPlain},
    {"preform_login", cmd_preform_login, kLevelLogin, "", kChanges},

    // Level 0: templates and the directory pages.
    {"show", cmd_show, kLevelUser, "", kCommandPlain},
    {"tpl_show", cmd_tpl_show, kLevelUser, "", kCommandPlain},
    {"tpl_adv", cmd_tpl_adv, kLevelUser, "", kCommandPlain},
    {"tpl_beg", cmd_tpl_beg, kLevelUser, "", kCommandPlain},
    {"test", nullptr, kLevelUser, "test.tpl", kCommandPlain},
    {"list", cmd_list, kLevelUser, "", kDirectory},
    {"item", cmd_item, kLevelUser, "", kDirectory},
    {"create", cmd_create, kLevelUser, "", kDirectory},
    {"modify", cmd_modify, kLevelUser, "", kDirectory},
    {"modrn", cmd_modrn, kLevelUser, "", kDirectory},
    {"do_create", cmd_do_create, kLevelUser, "", kWrite},
    {"do_delete", cmd_do_delete, kLevelUser, "", kWrite},
    {"do_modify", cmd_do_modify, kLevelUser, "", kWrite},
    {"do_modrn", cmd_do_modrn, kLevelUser, "", kWrite},
    {"add_schema", cmd_add_schema, kLevelUser, "", kDirectory},
    {"del_schema", cmd_del_schema, kLevelUser, "", kDirectory},
    {"search", cmd_search, kLevelUser, "", kDirectory},
    {"do_search", cmd_search, kLevelUser, "", kDirectory},

    // Level 1 with handlers: setup, status, replication, import pages.
    {"setup", cmd_setup, kLevelAdmin, "", kCommandPlain},
    {"users", cmd_users, kLevelAdmin, "", kCommandPlain},
    {"users_add", cmd_users_add, kLevelAdmin, "", kChanges},
    {"users_del", cmd_users_del, kLevelAdmin, "", kChanges},
    {"security", cmd_security, kLevelAdmin, "", kCommandPlain},
    {"security_save", cmd_security_save, kLevelAdmin, "", kChanges},
    {"modules_save", cmd_modules_save, kLevelAdmin, "", kChanges},
    {"modules_add", cmd_modules_add, kLevelAdmin, "", kChanges},
    {"modules_del", cmd_modules_del, kLevelAdmin, "", kChanges},
    {"basedn", cmd_basedn, kLevelAdmin, "", kCommandPlain},
    {"basedn_save", cmd_basedn_save, kLevelAdmin, "", kChanges},
    {"directories", cmd_directories, kLevelAdmin, "", kCommandPlain},
    {"directories_save", cmd_directories_save, kLevelAdmin, "", kChanges},
    {"http", cmd_http, kLevelAdmin, "", kCommandPlain},
    {"http_save", cmd_http_save, kLevelAdmin, "", kChanges},
    {"database", cmd_database, kLevelAdmin, "", kCommandPlain},
    {"database_save", cmd_database_save, kLevelAdmin, "", kChanges},
    {"referrals_save", cmd_referrals_save, kLevelAdmin, "", kChanges},
    {"save_ini", cmd_save_ini, kLevelAdmin, "", kChanges},
    {"save_user", cmd_save_user, kLevelAdmin, "", kChanges},
    {"status", cmd_status, kLevelAdmin, "", kCommandPlain},
    {"conn_off", cmd_conn_off, kLevelAdmin, "", kChanges},
    {"memory", cmd_memory, kLevelAdmin, "", kDirectory},
    {"reload", cmd_reload, kLevelAdmin, "", kChanges},
    {"shutdown", cmd_shutdown, kLevelAdmin, "", kChanges},
    {"replicate", cmd_replicate, kLevelAdmin, "", kCommandPlain},
    {"dynamic", cmd_dynamic, kLevelAdmin, "", kCommandPlain},
    {"dynamic_check", cmd_dynamic_check, kLevelAdmin, "", kWrite},
    {"backup", cmd_backup, kLevelAdmin, "", kCommandPlain},
    {"backup_now", cmd_backup_now, kLevelAdmin, "", kChanges},
    {"backup_delete", cmd_backup_delete, kLevelAdmin, "", kChanges},
    {"backup_restore", cmd_backup_restore, kLevelAdmin, "", kChanges},
    {"crc", cmd_crc, kLevelAdmin, "", kDirectory},
    {"crc_replicate", cmd_crc_replicate, kLevelAdmin, "", kWrite},
    {"rep_log", cmd_rep_log, kLevelAdmin, "", kCommandPlain},
    {"rep_grab", cmd_rep_grab, kLevelAdmin, "", kCommandPlain},
    {"rep_setup", cmd_rep_setup, kLevelAdmin, "", kCommandPlain},
    {"rep_setup_save", cmd_rep_setup_save, kLevelAdmin, "", kChanges},
    {"suck", cmd_suck, kLevelAdmin, "", kCommandPlain},
    {"do_suck", cmd_do_suck, kLevelAdmin, "", kChanges},
    {"do_ldif", cmd_do_ldif, kLevelAdmin, "", kChanges},
    {"do_rep_grab", cmd_do_rep_grab, kLevelAdmin, "", kChanges},

    // Level 1, template only.
    {"title", nullptr, kLevelAdmin, "admin/title.tpl", kCommandPlain},
    {"menu", nullptr, kLevelAdmin, "admin/menu.tpl", kCommandPlain},
    {"intro", nullptr, kLevelAdmin, "admin/intro.tpl", kCommandPlain},
    {"list_schema", nullptr, kLevelAdmin, "admin/list.tpl", kCommandPlain},
    {"setup_adv", nullptr, kLevelAdmin, "admin/setup_adv.tpl", kCommandPlain},
    {"modules", nullptr, kLevelAdmin, "admin/setup_modules.tpl", kCommandPlain},
    {"referrals", nullptr, kLevelAdmin, "admin/setup_referrals.tpl", kCommandPlain},
    {"debug", nullptr, kLevelAdmin, "admin/debug.tpl", kCommandPlain},
    {"new_suck", nullptr, kLevelAdmin, "admin/suck.tpl", kCommandPlain},
    {"schema", nullptr, kLevelAdmin, "admin/schema.tpl", kCommandPlain},
    {"new_schema", nullptr, kLevelAdmin, "admin/new_schema.tpl", kCommandPlain},
    {"log", nullptr, kLevelAdmin, "admin/log.tpl", kCommandPlain},
    {"ip_limit", nullptr, kLevelAdmin, "admin/ip_limit.tpl", kCommandPlain},
    {"threads", nullptr, kLevelAdmin, "admin/threads.tpl", kCommandPlain},
    {"mutex", nullptr, kLevelAdmin, "admin/mutex.tpl", kCommandPlain},
});

}  // namespace

// The span refers to the constant array above, so it stays valid for the whole run of the program
// and the caller owns nothing.
std::span<const CommandEntry> command_table() { return kCommands; }

// Walks the rows from the top, which is enough for a table of this size. "SHOW" fails against
// login and preform_login and matches the third row. Whole names are compared, so "sho" finds
// nothing and gives null, and callers must test for that. The pointer leads into the constant
// table and may be kept.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    // Returns at the first match, so a second row with the same name in other letter case would
    // never be reached.
    if (foundation::equals_ignore_case(entry.name, name)) return &entry;
  }
  return nullptr;
}

}  // namespace kestrune::web
