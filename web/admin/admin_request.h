// One request of the web administration as the command handlers see it: the
// request's variables, who sent it, the settings the pages read, and the
// command rows. The one idea: a row says what its command needs (a level, a
// form sent with POST, a loaded directory) and the one dispatcher checks it,
// so no handler repeats a check or forgets one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/service/users.h"
#include "web/admin/session_token.h"
#include "web/template/variable_set.h"

namespace kestrune::net {
struct Connection;
}
namespace kestrune::ldap {
struct LdapShared;
}

namespace kestrune::web {

// Access levels: the login commands only, a user, an administrator.
inline constexpr int kLevelLogin = -1;
inline constexpr int kLevelUser = 0;
inline constexpr int kLevelAdmin = 1;

// The web settings the dispatch and the directory pages read.
struct AdminSite {
  std::string work_area;
  std::string objectclass = "objectClass";
  std::string alias_name = "aliasedObjectName";
  std::string alias_tree_name = "aliasedTreeName";
  std::string admin_path;  // replaces "admin/" in template names when set
  std::string user_path;   // replaces "user/"
  std::string manual;      // the manual's address, linked from a failed login
  std::string log_path;    // the log folder: the import feed's log
  std::vector<std::string> base_dns;
};

struct AdminRequest {
  AdminRequest(VariableSet& variables, const AdminSite& site, const ldap::Users& users, const SessionSecret& secret)
      : variables(variables), site(site), users(users), secret(secret) {}
  AdminRequest(const AdminRequest&) = delete;
  AdminRequest& operator=(const AdminRequest&) = delete;

  VariableSet& variables;
  const AdminSite& site;
  const ldap::Users& users;
  const SessionSecret& secret;
  net::Connection* connection = nullptr;  // its module's password-guess limit; may be null
  std::string client_address;
  std::string identity;  // thread identity "%d:%d" for log lines
  bool post = false;     // the request came with POST
  // The directory; null when no LDAP module is loaded.
  std::shared_ptr<ldap::LdapShared> ldap;

  // Set by the dispatch.
  ldap::UserRef user;             // the request's user (anonymous included); may be null
  std::string operation_context;  // the client address for the entries it writes
};

// A command's handler returns the template name of the reply.
using CommandHandler = std::string (*)(AdminRequest& request, int level);

// What a command row asks of the dispatcher before the handler runs.
enum CommandFlag : unsigned {
  kCommandPlain = 0,
  kCommandChanges = 0x01,    // changes state: only from a form sent with POST
  kCommandDirectory = 0x02,  // reads or writes the directory: needs a loaded store
};

struct CommandEntry {
  std::string_view name;  // matched without case
  CommandHandler handler;  // or null: the template below
  int level;
  std::string_view template_name;  // "" when the handler names it
  unsigned flags;
};

}  // namespace kestrune::web
