// The command handlers of the login, the template commands and the directory
// pages, and the helpers that name templates. Rows in command_table.cpp.
#pragma once

#include <string>
#include <string_view>

#include "web/admin/admin_request.h"

namespace kestrune::web {

// ---- Template names ---------------------------------------------------------
// `directory`/`name`, with "advance" inserted below the directory when
// `tpl_type` is true, backslashes as "/", then prefix_replacement.
std::string template_path(const AdminRequest& request, std::string_view directory, std::string_view name);
// "admin/..." takes `admin_path` and "user/..." `user_path` when those are set.
std::string prefix_replacement(const AdminSite& site, std::string_view name);
// A page name a client may ask for: relative, no "..", no NUL.
bool page_name_allowed(std::string_view page);

// Sets `error` and names the error page.
std::string error_page(AdminRequest& request, std::string_view text);

// ---- Handlers -----------------------------------------------------------------
std::string cmd_preform_login(AdminRequest& request, int level);
std::string cmd_show(AdminRequest& request, int level);
std::string cmd_tpl_show(AdminRequest& request, int level);
std::string cmd_tpl_adv(AdminRequest& request, int level);
std::string cmd_tpl_beg(AdminRequest& request, int level);
std::string cmd_list(AdminRequest& request, int level);
std::string cmd_item(AdminRequest& request, int level);
std::string cmd_create(AdminRequest& request, int level);
std::string cmd_modify(AdminRequest& request, int level);
std::string cmd_modrn(AdminRequest& request, int level);
std::string cmd_do_create(AdminRequest& request, int level);
std::string cmd_do_delete(AdminRequest& request, int level);
std::string cmd_do_modify(AdminRequest& request, int level);
std::string cmd_do_modrn(AdminRequest& request, int level);
std::string cmd_add_schema(AdminRequest& request, int level);
std::string cmd_del_schema(AdminRequest& request, int level);
// search and do_search: the search page (its block runs the search).
std::string cmd_search(AdminRequest& request, int level);

}  // namespace kestrune::web
