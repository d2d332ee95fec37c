// The replica grab from the web pages, on the same call as the console's
// GRAB <tag>. The tag a form sends is matched against the partners of the
// replication settings in force before anything starts.
#include "web/admin/replica_pages.h"

#include <memory>
#include <string_view>

#include "foundation/log.h"
#include "replication/mirror.h"
#include "replication/replica_grab.h"
#include "web/admin/commands.h"
#include "web/admin/replicate_setup.h"
#include "web/admin/status_format.h"
#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

bool configured_partner(std::string_view tag) {
  std::shared_ptr<replication::Mirror> mirror = replication::mirror_current();
  if (!mirror || tag.empty()) return false;
  for (const replication::MirrorPartner& partner : mirror->settings.partners) {
    if (partner.tag == tag) return true;
  }
  return false;
}

}  // namespace

std::string cmd_rep_grab(AdminRequest& request, int) {
  load_replicate_setup(request.variables, request.site.work_area);
  // The form's page never carries the secrets back.
  for (std::string_view name : {"replicate_password", "replicate_mgr_pass"}) request.variables.remove_exact(name);
  set_or_remove(request.variables, "rep_grab_running", replication::replica_grab_running() ? "true" : "");
  return prefix_replacement(request.site, "admin/rep_grab.tpl");
}

std::string cmd_do_rep_grab(AdminRequest& request, int level) {
  const std::string tag(request.variables.get("tagname").value_or(""));
  const std::string shown = html_escape(tag, true);
  if (!configured_partner(tag)) {
    request.variables.set("error", "No replication partner with tag {" + shown + "}");
    return cmd_rep_grab(request, level);
  }
  std::string message;
  if (replication::start_replica_grab(tag, message)) {
    foundation::log_info("HTTP:%s: Replica grab from '%s' started from the web pages by '%s'",
                         request.identity.c_str(), tag.c_str(), request.user ? request.user->name.c_str() : "");
    request.variables.set("msg", "Replica grab from '" + shown + "' started: the server restarts when it ends");
  } else {
    request.variables.set("error", html_escape(message, true));
  }
  return cmd_rep_grab(request, level);
}

}  // namespace kestrune::web
