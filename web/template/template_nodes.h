// The parsed form of a template: what the tag reader makes of a file once, so
// that a request only walks it. Text is kept as written (carriage returns
// removed), tags become nodes, argument groups and block bodies are parsed
// stretches of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::web {

struct TemplateNode;

struct TemplateBody {
  std::vector<TemplateNode> nodes;
};

struct TemplateArgument {
  std::string text;                           // a literal token, or the group as written
  std::shared_ptr<const TemplateBody> group;  // set for a "(...)" group
};

enum class NodeKind : std::uint8_t {
  kText,      // text: written unless a condition skips it
  kVariable,  // text: the variable's name
  kFunction,  // row: the built-in function; arguments, or body for do/build
  kBlock,     // row: the block table row; arguments; body unless a single tag
  kError,     // text: a message for the page (a tag nested too deeply)
};

struct TemplateNode {
  NodeKind kind = NodeKind::kText;
  int row = -1;
  std::string text;
  std::vector<TemplateArgument> arguments;
  std::shared_ptr<const TemplateBody> body;
};

}  // namespace kestrune::web
