// The administrator's import pages: the LDIF upload, the pull from another
// LDAP server, the status page of the running feed and its log.
#pragma once

#include <string>

#include "web/admin/admin_request.h"
#include "web/template/block_table.h"

namespace kestrune::web {

// suck: the form while no feed has run, else the status page.
std::string cmd_suck(AdminRequest& request, int level);
std::string cmd_do_ldif(AdminRequest& request, int level);
std::string cmd_do_suck(AdminRequest& request, int level);

// display_suck_log: the feed log, escaped for a <pre> block.
void display_suck_log(TemplateEngine& engine, VariableSet& variables, const BlockCall& call);

}  // namespace kestrune::web
