// The installed command dispatch and its stand-in.
#include "web/http/command_dispatch.h"

#include <atomic>

#include "foundation/strings.h"
#include "web/http/request_context.h"

namespace kestrune::web {
namespace {

std::atomic<CommandDispatch> installed{nullptr};

}  // namespace

void install_command_dispatch(CommandDispatch dispatch) { installed.store(dispatch); }

CommandDispatch command_dispatch() {
  // Loaded once into a local, so an install of null on another thread cannot fall between the test
  // and the return.
  CommandDispatch dispatch = installed.load();
  return dispatch != nullptr ? dispatch : standin_command_dispatch;
}

std::optional<std::string> standin_command_dispatch(net::Connection&, RequestContext& context, int) {
  std::optional<std::string_view> command = context.variables.get("cmd");
  if (command && foundation::equals_ignore_case(*command, "test")) return std::string("test.tpl");
  context.variables.set("error", "Sorry command not setup correctly");
  return std::string("error/error.tpl");
}

}  // namespace kestrune::web
