// The backup pages: the list of whole-database backups with the schedule,
// a backup made now, a backup deleted, and a backup chosen for the restore
// the server carries out as it restarts. The acting commands run only from
// a form sent with POST, at the administrator level.
#pragma once

#include <string>

#include "web/admin/admin_request.h"
#include "web/template/template_engine.h"
#include "web/template/variable_set.h"

namespace kestrune::web {

std::string cmd_backup(AdminRequest& request, int level);
std::string cmd_backup_now(AdminRequest& request, int level);
// `lot` names the backup; only a name (or path) the backup list holds is
// accepted, and the path acted on is the list's own.
std::string cmd_backup_delete(AdminRequest& request, int level);
std::string cmd_backup_restore(AdminRequest& request, int level);

// One row per backup folder, newest first: `backup_location` (its path),
// `backup_name` and `backup_state` ("complete" or "incomplete").
void begin_backup(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);

}  // namespace kestrune::web
