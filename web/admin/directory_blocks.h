// The block tags of the directory pages (tree, item, schema members, search)
// and the block tables of the user and administrator interfaces.
//
// Handlers receive the request's user as BlockCall::context (a
// `const ldap::UserRef*`); null means an anonymous request without rights.
#pragma once

#include "web/template/block_table.h"

namespace kestrune::web {

BlockTable user_block_table();
// The directory rows of the administrator's table; admin_block_table()
// (admin_blocks.h) is the whole table.
BlockTable directory_admin_block_rows();

}  // namespace kestrune::web
