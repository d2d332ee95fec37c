// Where the web administration meets the HTTP server: the module set-up that
// installs the command dispatch and makes the session secret, and the
// dispatch that turns a request into an AdminRequest and back.
#pragma once

#include <optional>
#include <string>

namespace kestrune::foundation {
class IniStore;
}
namespace kestrune::net {
struct Connection;
}

namespace kestrune::web {

struct RequestContext;

// "http" and "https" set-up: the server's own set-up, then the session
// secret of the work area (made on the first start); a secret that cannot be
// read or made refuses the module, since no login could be proved.
bool admin_http_setup(const foundation::IniStore& settings);
bool admin_https_setup(const foundation::IniStore& settings);

std::optional<std::string> admin_command_dispatch(net::Connection& connection, RequestContext& context,
                                                  int access_level);

}  // namespace kestrune::web
