// The administrator interface's block table: the rows of every group of
// administrator pages joined into one table, made once.
#pragma once

#include "web/template/block_table.h"

namespace kestrune::web {

BlockTable admin_block_table();

}  // namespace kestrune::web
