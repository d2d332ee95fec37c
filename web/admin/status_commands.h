// The command handlers of the status and monitoring pages (rows in
// command_table.cpp). Every one runs at the administrator level; those that
// act on the server (conn_off, reload, shutdown, dynamic_check,
// rep_setup_save) only from a form sent with POST.
#pragma once

#include <string>

#include "web/admin/admin_request.h"

namespace kestrune::web {

std::string cmd_status(AdminRequest& request, int level);
std::string cmd_conn_off(AdminRequest& request, int level);
std::string cmd_memory(AdminRequest& request, int level);
std::string cmd_reload(AdminRequest& request, int level);
std::string cmd_shutdown(AdminRequest& request, int level);
std::string cmd_dynamic(AdminRequest& request, int level);
std::string cmd_dynamic_check(AdminRequest& request, int level);
std::string cmd_crc(AdminRequest& request, int level);
// With `server`: asks the partner on that host for a checksum comparison now.
std::string cmd_crc_replicate(AdminRequest& request, int level);
std::string cmd_replicate(AdminRequest& request, int level);
std::string cmd_rep_log(AdminRequest& request, int level);

}  // namespace kestrune::web
