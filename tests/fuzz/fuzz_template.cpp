// The template tag reader and engine over outside-shaped text: any input
// parses and expands without crashing or running away, text without a tag
// comes out as it went in, and nothing reaches a file outside the fixtures.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/template/template_engine.h"
#include "web/template/template_parser.h"

namespace {

using namespace kestrune::web;

void rows(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  for (const char* row : {"a", "b"}) {
    variables.set("row", row);
    if (call.body != nullptr) engine.expand_body(*call.body);
  }
}

constexpr BlockRow kBlocks[] = {
    {"begin_list", rows, "end_list", 0},
    {"begin_arg", rows, "end_arg", 1},
    {"dn_text", rows, "", 1},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  parse_template(text, {});
  TemplateSetup setup;
  setup.error = [](std::string_view) {};
  setup.progress = [](std::string_view) {};
  setup.do_base_dir = "/nonexistent-do-folder";
  setup.roots = {"/nonexistent-template-folder"};
  VariableSet variables;
  variables.set("x", "1");
  variables.set("name", "<v>");
  variables.set_form("field", "../../etc/passwd");
  TemplateEngine engine(setup);
  engine.attach(variables, true, kBlocks);
  engine.set_output(nullptr, true);
  engine.expand_text(text);
  const std::string& out = engine.captured_text();
  if (out.find("root:") != std::string::npos) std::abort();
  std::string plain = text;
  std::erase(plain, '\r');
  if (plain.find("||") == std::string::npos) {
    TemplateEngine again(setup);
    VariableSet none;
    again.attach(none, true);
    again.set_output(nullptr, true);
    again.expand_text(text);
    if (again.captured_text() != plain) std::abort();
  }
  return 0;
}
