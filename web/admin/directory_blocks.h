// The block tags of the directory pages (tree, item, schema members, search)
// and the block tables of the user and administrator interfaces.
//
// Handlers receive the request's user as BlockCall::context (a
// `const ldap::UserRef*`); null means an anonymous request without rights.
#pragma once

#include "web/template/block_table.h"

namespace kestrune::web {

BlockTable user_block_table();
BlockTable admin_block_table();

}  // namespace kestrune::web
