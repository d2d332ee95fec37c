// The web administration behind the HTTP server's command interface.
#include "web/admin/admin_http.h"

#include <memory>
#include <mutex>

#include "foundation/log.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/rights.h"
#include "web/admin/admin_blocks.h"
#include "web/admin/directory_blocks.h"
#include "web/admin/dispatch.h"
#include "web/http/command_dispatch.h"
#include "web/http/http_settings.h"
#include "web/http/metrics_endpoint.h"
#include "web/http/request_context.h"

namespace kestrune::web {
namespace {

// Connects the HTTP server to the web administration. Set-up runs the server's own part first,
// then loads the session secret and installs admin_command_dispatch. For a request, that dispatch
// gathers the settings, directory, users and secret into an AdminRequest, runs the command, and
// puts the user and the block table back into the request context. The secret is shared between
// set-up and requests, so it is read and replaced under the mutex.
std::mutex secret_mutex;
std::shared_ptr<const SessionSecret> secret_in_force;  // guarded by secret_mutex

// Returns a shared pointer by value, so a request keeps its secret alive even when a later set-up
// replaces it.
std::shared_ptr<const SessionSecret> current_secret() {
  std::lock_guard lock(secret_mutex);
  return secret_in_force;
}

// A scraper may send an administrator's login token instead of coming from
// an allowed address.
bool admin_token_allows_metrics(std::string_view token) {
  const std::shared_ptr<const SessionSecret> secret = current_secret();
  std::shared_ptr<ldap::LdapShared> shared = ldap::ldap_shared();
  if (!secret || !shared || !shared->users) return false;
  const SessionToken parsed = parse_token(token);
  ldap::UserRef user = shared->users->find_user(parsed.name);
  return user && verify_check(*secret, parsed.check, user.get(), session_day()) && ldap::is_admin(user);
}

bool make_secret(bool set_up) {
  if (!set_up) return false;
  const auto settings = http_settings();
  if (!settings) return false;
  std::string error;
  auto secret = SessionSecret::load_or_create(settings->workarea, &error);
  if (!secret) {
    foundation::log_error("HTTP: Cannot use the web session secret: %s", error.c_str());
    return false;
  }
  {
    std::lock_guard lock(secret_mutex);
    secret_in_force = std::make_shared<const SessionSecret>(std::move(*secret));
  }
  install_command_dispatch(admin_command_dispatch);
  install_metrics_token_check(admin_token_allows_metrics);
  return true;
}

AdminSite site_of(const HttpSettings& settings, const ldap::LdapShared* shared) {
  AdminSite site;
  site.work_area = settings.workarea;
  site.objectclass = settings.objectclass;
  site.alias_name = settings.alias_name;
  site.alias_tree_name = settings.alias_tree_name;
  site.admin_path = settings.admin_path;
  site.user_path = settings.user_path;
  site.manual = settings.manual;
  site.log_path = settings.log_path;
  site.base_dns = shared ? shared->base_dns : settings.base_dns;
  return site;
}

}  // namespace

bool admin_http_setup(const foundation::IniStore& settings) { return make_secret(http_setup(settings)); }
bool admin_https_setup(const foundation::IniStore& settings) { return make_secret(https_setup(settings)); }

std::optional<std::string> admin_command_dispatch(net::Connection& connection, RequestContext& context,
                                                  int access_level) {
  // AdminRequest keeps references, so a missing user list or secret needs an object that outlives
  // the request.
  static const ldap::Users no_users;
  static const SessionSecret no_secret;
  const std::shared_ptr<const SessionSecret> secret = current_secret();
  // Held until the function returns, since the users passed below belong to this object.
  std::shared_ptr<ldap::LdapShared> shared = ldap::ldap_shared();
  const AdminSite site = site_of(*context.settings, shared.get());
  AdminRequest request(context.variables, site, shared && shared->users ? *shared->users : no_users,
                       secret ? *secret : no_secret);
  request.connection = &connection;
  request.client_address = context.connection.remote_address;
  request.identity = context.connection.identity;
  request.post = context.request.method == "POST";
  request.ldap = shared;
  // Pages link back to the name they were asked through.
  context.variables.set("cgi", "/" + (access_level == kLevelAdmin ? context.settings->admin_cgi
                                                                   : context.settings->user_cgi));
  const DispatchResult result = dispatch(request, access_level);
  context.current_user = request.user;
  // Points into the context and not at request.user, because request is gone when the page is
  // expanded. The block handlers cast this pointer back to a UserRef.
  context.block_context = &context.current_user;
  switch (result.blocks) {
    case PageBlocks::kAdmin: context.blocks = admin_block_table(); break;
    case PageBlocks::kUser: context.blocks = user_block_table(); break;
    case PageBlocks::kNone: context.blocks = {}; break;
  }
  return result.template_name;
}

}  // namespace kestrune::web
