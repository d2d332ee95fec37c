// The working state behind a TemplateEngine, shared by the engine and the
// built-in functions. The one idea: an expansion walks parsed nodes inside a
// frame (output text, condition levels, whether form data was written). An
// include runs in its includer's frame, so conditions pair across files; an
// argument group runs in a fresh frame of its own and hands back its text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "web/template/template_engine.h"
#include "web/template/template_nodes.h"

namespace kestrune::web {

// A value worked out for a tag, and whether form data went into it.
struct TagValue {
  std::string text;
  bool from_form = false;
};

struct Frame {
  std::string* out = nullptr;
  int open_levels = 0;  // conditions opened and not yet closed
  int skip_level = 0;   // the level whose false branch is being skipped; 0 none
  bool from_form = false;
  bool skipping() const { return skip_level != 0; }
};

struct FunctionCall {
  TemplateEngine::State& state;
  const TemplateNode& node;
  std::vector<TagValue> arguments;  // as written; groups expanded
};

struct TemplateEngine::State {
  explicit State(TemplateEngine& owner) : engine(owner) {}

  TemplateEngine& engine;
  VariableSet* variables = nullptr;
  bool page_mode = false;
  BlockTable blocks;
  void* block_context = nullptr;

  std::FILE* file = nullptr;
  bool capture = false;
  bool write_failed = false;
  std::string pending;  // output not yet handed to the file / capture
  std::string captured;

  std::string template_directory;      // real folder of the template being read, with "/"
  std::vector<std::string> real_roots;  // include confinement
  bool roots_resolved = false;

  Frame page_frame;
  Frame* frame = &page_frame;
  int include_depth = 0;
  int body_depth = 0;

  // ---- Output and logs ------------------------------------------------------
  void emit(std::string_view text);
  void flush_pending();
  void log_error(std::string_view message) const;
  void log_progress(std::string_view message) const;

  // ---- Walking --------------------------------------------------------------
  void run(const TemplateBody& body);
  void run_node(const TemplateNode& node);
  void run_condition(const TemplateNode& node);
  void run_function(const TemplateNode& node);
  void run_block(const TemplateNode& node);
  // Expands a group or collected body in a fresh frame and returns its text.
  TagValue capture_body(const TemplateBody& body);
  TagValue argument_value(const TemplateArgument& argument);
  std::vector<TagValue> argument_values(const TemplateNode& node);

  // The "var" rule: the value of the variable of that name when one exists,
  // else the text itself; marked as form data when a form field (or anything
  // made from one) supplied it, so that it never names a file or a program.
  TagValue value_of(const TagValue& argument);

  // ---- Files ---------------------------------------------------------------
  // Loads and walks a template by its path; false when it cannot be read.
  bool expand_path(const std::string& path);
  // Resolves a name written in a template against the template folder and
  // checks that it stays inside the roots; "" (logged) when refused or missing.
  std::string confined_path(std::string_view name, std::string_view what);
  void resolve_roots(const std::string& first_template);
  void write_missing_template(const std::string& path);
};

}  // namespace kestrune::web
