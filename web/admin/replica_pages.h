// The replica grab pages: the partners a grab can copy from, and the grab
// itself (POST only, administrator level), which replaces this server's
// data with the partner's and restarts the server.
#pragma once

#include <string>

#include "web/admin/admin_request.h"

namespace kestrune::web {

std::string cmd_rep_grab(AdminRequest& request, int level);
// `tagname` must be the tag of a configured partner.
std::string cmd_do_rep_grab(AdminRequest& request, int level);

}  // namespace kestrune::web
