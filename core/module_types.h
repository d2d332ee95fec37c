// The table of module types: which protocol each "module" line names and the
// operations it supplies. Only the module set-up looks here; the run loop and
// the protocols never include it.
#pragma once

#include <string_view>

#include "net/connection.h"

namespace kestrune::core {

struct ModuleType {
  std::string_view name;
  net::ModuleOps ops;
};

// The type of `name` (any case), or null when there is none.
const ModuleType* find_module_type(std::string_view name);

// Connection body of the types whose protocol is not in this build yet: the
// connection was admitted and counted, and is closed at once without a reply.
void close_unserved_connection(net::Connection& connection);

}  // namespace kestrune::core
