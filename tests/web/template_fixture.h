// Shared by the template tests: expand a small template text with given
// variables (and a block table) and hand back the bytes it wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/template/template_engine.h"
#include "web/template/variable_set.h"

namespace kestrune::web::testing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Expansion {
  std::string output;
  std::vector<std::string> errors;
};

inline Expansion expand_with(const std::string& text, const Pairs& program, const Pairs& form = {},
                             BlockTable blocks = {}, void* context = nullptr) {
  Expansion result;
  TemplateSetup setup;
  setup.error = [&result](std::string_view message) { result.errors.emplace_back(message); };
  setup.progress = [](std::string_view) {};
  TemplateEngine engine(setup);
  VariableSet variables;
  for (const auto& [name, value] : form) variables.set_form(name, value);
  for (const auto& [name, value] : program) variables.set(name, value);
  engine.attach(variables, false, blocks, context);
  engine.set_output(nullptr, true);
  engine.expand_text(text);
  result.output = engine.captured_text();
  return result;
}

inline std::string expand(const std::string& text, const Pairs& program = {},
                          const Pairs& form = {}) {
  return expand_with(text, program, form).output;
}

// One row of a fixture table: template text, program variables, bytes out.
struct Case {
  const char* what;
  std::string input;
  Pairs variables;
  std::string expected;
};

inline void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(expand(c.input, c.variables), c.expected) << c.what;
}

}  // namespace kestrune::web::testing
