// How a page hands its data to a template: a block table of rows (begin name,
// handler, end name, argument count) that the page registers with the engine.
// The one idea: the engine only parses and captures, the handler owns the
// rows. For ||begin_x||...||end_x|| the engine captures the body once, parsed,
// and calls the handler, which sets the variables of each row and expands the
// body again for it (TemplateEngine::expand_body). A row without an end name
// is a single tag: its handler runs at once and writes what it likes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

class TemplateEngine;
class VariableSet;
struct TemplateBody;  // a parsed stretch of template, owned by the engine's cache

struct BlockCall {
  std::string_view name;               // the begin name as the table spells it
  std::vector<std::string> arguments;  // the tag's arguments, expanded (0 or 1)
  const TemplateBody* body = nullptr;  // null for a single tag
  std::string_view body_text;          // the body as written, tags included
  // Per-request data given to TemplateEngine::attach (the current user for
  // the user interface); the tables themselves are shared and read-only.
  void* context = nullptr;
};

using BlockHandler = void (*)(TemplateEngine& engine, VariableSet& variables,
                              const BlockCall& call);

struct BlockRow {
  std::string_view begin;  // matched without case
  BlockHandler handler;
  std::string_view end;    // "" for a single tag; matched without case
  int arguments;           // 0 or 1
};

// A table lives for the whole process (a constexpr array of a page's rows).
using BlockTable = std::span<const BlockRow>;

}  // namespace kestrune::web
