// The web command dispatch: who sent the request (the login token), at which
// access level it runs, which command it names, and which template and block
// table render the reply.
#pragma once

#include <string>

#include "web/admin/admin_request.h"

namespace kestrune::web {

enum class PageBlocks { kNone, kUser, kAdmin };

struct DispatchResult {
  std::string template_name;
  PageBlocks blocks = PageBlocks::kNone;
  int level = kLevelUser;  // the final access level
};

// The texts of the refusals.
inline constexpr std::string_view kTokenTimedOut = "utoken timed out - please login again";
inline constexpr std::string_view kNoAccess = "Sorry you do not have access to run this command";
inline constexpr std::string_view kNotSetUp = "Sorry command not setup correctly";
inline constexpr std::string_view kNeedsPost = "Sorry this command only runs from a form sent with POST";
inline constexpr std::string_view kNoDirectory = "Sorry the directory is not loaded";

// `level` is 1 for the administrator CGI name, 0 for the user one. Sets
// request.user and the page variables (username, allow_*, error, msg, ...).
DispatchResult dispatch(AdminRequest& request, int level);

// The name of the command the variables select (`cmd`, else the first
// variable whose name up to ".x" is a command); null when none.
const CommandEntry* select_command(const VariableSet& variables);

}  // namespace kestrune::web
