// Parsed templates kept for the life of the process. The one idea: a page is
// read and parsed once and walked on every request; its entry is keyed by
// real path and block table and is parsed again only when the file's change
// stamp (modification time and size) differs from the one it was read with.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "web/template/block_table.h"
#include "web/template/template_nodes.h"

namespace kestrune::web {

// Null when the file cannot be read. Safe on many threads; the result stays
// valid while held, even when the file is reloaded meanwhile.
std::shared_ptr<const TemplateBody> load_template(const std::string& path, BlockTable blocks);

// For tests: how many times a file was read and parsed, and forgetting all.
std::size_t template_cache_loads();
void template_cache_clear();

}  // namespace kestrune::web
