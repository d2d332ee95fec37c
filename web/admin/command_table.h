// The web commands of the three access levels as one table of rows.
#pragma once

#include <span>
#include <string_view>

#include "web/admin/admin_request.h"

namespace kestrune::web {

std::span<const CommandEntry> command_table();
// The first row whose name equals `name` without case; null when none.
const CommandEntry* find_command(std::string_view name);

}  // namespace kestrune::web
