// Where command requests (the `admin_cgi` and `user_cgi` names) go: one
// dispatch function, installed by the web administration, that identifies
// the user, runs the command and names the template of the reply.
#pragma once

#include <optional>
#include <string>

namespace kestrune::net {
struct Connection;
}

namespace kestrune::web {

struct RequestContext;

// Access levels of a command request.
inline constexpr int kAccessUser = 0;
inline constexpr int kAccessAdmin = 1;

// Runs the command of `context` (its form fields are decoded) at
// `access_level`. Returns the template to show: a name below `tpl_path`, or
// one beginning with "\" for a page below `html_path`. Nullopt only when the
// command has written a complete reply itself. May set context.blocks and
// context.block_context.
using CommandDispatch = std::optional<std::string> (*)(net::Connection& connection, RequestContext& context,
                                                       int access_level);

// The dispatch in force; null restores the stand-in below.
void install_command_dispatch(CommandDispatch dispatch);
CommandDispatch command_dispatch();

// The dispatch served while the web administration is not in the build: the
// `test` command shows "test.tpl"; every other request shows
// "error/error.tpl" with `error` set to "Sorry command not setup correctly".
std::optional<std::string> standin_command_dispatch(net::Connection& connection, RequestContext& context,
                                                    int access_level);

}  // namespace kestrune::web
