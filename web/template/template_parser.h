// The tag reader: turns template text into nodes. The one idea: the text is
// cut into "||", "(", ")" and runs of other text, and a small state machine
// over those tokens recognises tags; anything that does not form a tag is
// written back as the text it was, so a broken tag is never lost or run.
#pragma once

#include <memory>
#include <string_view>

#include "web/template/block_table.h"
#include "web/template/template_nodes.h"

namespace kestrune::web {

// `blocks` decides which names are blocks (and how many arguments they
// take); the result depends on it.
std::shared_ptr<const TemplateBody> parse_template(std::string_view text, BlockTable blocks);

}  // namespace kestrune::web
