// The administrator's block table, joined from the groups of pages. Each
// group keeps its rows in its own file; adding a group adds one line here.
#include "web/admin/admin_blocks.h"

#include <initializer_list>
#include <vector>

#include "web/admin/directory_blocks.h"
#include "web/admin/setup_commands.h"
#include "web/admin/status_blocks.h"

namespace kestrune::web {

BlockTable admin_block_table() {
  static const std::vector<BlockRow> joined = [] {
    std::vector<BlockRow> rows;
    for (BlockTable group : {directory_admin_block_rows(), setup_block_rows(), status_block_rows()}) {
      rows.insert(rows.end(), group.begin(), group.end());
    }
    return rows;
  }();
  return joined;
}

}  // namespace kestrune::web
