// The handlers of the setup pages (rows in command_table.cpp) and their
// block tags. Every one needs the administrator level; the save handlers
// change files only: the running server keeps the settings it loaded until
// the reload page restarts it (the users pages load the users again, so a
// new user can log in at once).
#pragma once

#include <string>

#include "web/admin/admin_request.h"
#include "web/template/block_table.h"

namespace kestrune::web {

// The setup menu: which of the replication and backup pages are set up.
std::string cmd_setup(AdminRequest& request, int level);

std::string cmd_security(AdminRequest& request, int level);
std::string cmd_security_save(AdminRequest& request, int level);
std::string cmd_basedn(AdminRequest& request, int level);
std::string cmd_basedn_save(AdminRequest& request, int level);
std::string cmd_directories(AdminRequest& request, int level);
std::string cmd_directories_save(AdminRequest& request, int level);
std::string cmd_http(AdminRequest& request, int level);
std::string cmd_http_save(AdminRequest& request, int level);
std::string cmd_database(AdminRequest& request, int level);
std::string cmd_database_save(AdminRequest& request, int level);
std::string cmd_referrals_save(AdminRequest& request, int level);

std::string cmd_modules_save(AdminRequest& request, int level);
std::string cmd_modules_add(AdminRequest& request, int level);
std::string cmd_modules_del(AdminRequest& request, int level);

std::string cmd_users(AdminRequest& request, int level);
std::string cmd_users_add(AdminRequest& request, int level);
std::string cmd_users_del(AdminRequest& request, int level);

std::string cmd_save_ini(AdminRequest& request, int level);
std::string cmd_save_user(AdminRequest& request, int level);

// begin_ini_modules, begin_ini_ip_limits, begin_ini_basedn,
// begin_ini_referrals, begin_users, begin_users_access, ini, user.
BlockTable setup_block_rows();

}  // namespace kestrune::web
