// The login command: checks a name and password from the login form (through
// the password-guess limit of the module, like an LDAP bind) and hands out
// the token that the following pages carry.
#include <string>

#include "foundation/file_utils.h"
#include "ldap/service/rights.h"
#include "web/admin/commands.h"
#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

// The result is markup for the error variable. The manual address is escaped once, with quotes,
// because it stands both in the href attribute and in the link text.
std::string login_failure_text(const AdminSite& site) {
  const std::string manual = html_escape(site.manual.empty() ? "/" : site.manual, true);
  return "Invalid Username/password<br>Forgotten your User/Pass See URL<br><a target=\"_blank\" href=\"" + manual +
         "\">" + manual +
         "</a><br>--> LDAP User Authentication<br>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;--> User.dat file";
}

}  // namespace

std::string cmd_preform_login(AdminRequest& request, int level) {
  VariableSet& variables = request.variables;
  const std::string name(variables.get("user").value_or(""));
  const std::string password(variables.get("pass").value_or(""));
  // An empty name is passed on as it is, so a successful result may be the nameless guest handled
  // below.
  ldap::UserRef user = request.users.check_user(name, password, request.connection, request.client_address, nullptr);
  const char* next = level != kLevelUser ? "admin/main.tpl" : "user/main.tpl";
  // On the administrator form a correct password of an ordinary user gets the same text as a wrong
  // one. The utoken is dropped so that the page does not carry on an earlier login.
  if (!user || (level != kLevelUser && !ldap::is_admin(user))) {
    variables.remove_exact("msg");
    variables.set("error", login_failure_text(request.site));
    variables.remove_exact("utoken");
    return level != kLevelUser ? "admin/login.tpl" : "user/main.tpl";
  }
  // At this point a level other than kLevelUser implies an administrator, so only such a login
  // ends the first-login state that identify_user reports.
  if (level != kLevelUser && variables.is_true_program("first_login") == 1) {
    foundation::safe_write_file(foundation::path_join(request.site.work_area, "first.dat"), "done");
  }
  request.user = user;
  // A guest gets no token; later pages without one are treated as anonymous by identify_user. A
  // named user gets "name@CHECK:1" or "name@CHECK:0", depending on tpl_adv.
  if (!user->name.empty()) {
    const bool advanced = variables.is_true("tpl_adv") == 1;
    variables.set("utoken", format_token(user->name, make_check(request.secret, *user, session_day()), advanced));
    variables.set("username", user->name);
    variables.set("msg", "'" + html_escape(user->name, true) + "' has been logged in");
  } else {
    variables.remove_exact("utoken");
    variables.set("msg", "'Guest' has been logged in");
  }
  // set_rights_flags ran before this handler, for the user of the request as it came in, so the
  // flag has to be raised here for the new one.
  if (ldap::is_admin(user)) variables.set("allow_admin", "true");
  variables.remove_exact("error");
  return next;
}

}  // namespace kestrune::web
