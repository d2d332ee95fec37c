// The template engine: expands page templates (HTML with tags between double
// bars) into a file or a text in memory, with values from the request's
// variable set, the built-in functions and the blocks of the page's block
// table. The one idea: a template file is parsed once into a tag list, kept
// in a process-wide cache keyed by path and block table and reloaded when
// the file's time stamp or size changes; every request only walks that list.
// An engine serves one expansion and runs on its connection's thread.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/template/block_table.h"
#include "web/template/variable_set.h"

namespace kestrune::web {

// Receives one message (already prefixed "TPL: " where the message has the
// prefix). Errors go to level 0 of the main log, progress to level 2.
using TemplateLogger = std::function<void(std::string_view message)>;

struct TemplateSetup {
  TemplateLogger error;     // default: the main log, level 0
  TemplateLogger progress;  // default: the main log, level 2
  // Folders that included files must lie in. When empty: `tpl_path` and
  // `html_path` of the current settings, or, without those, the folder of
  // the first template the engine expands.
  std::vector<std::string> roots;
  // The folder every program of `do` lies in; when unset, the `do_base_dir`
  // setting of the current settings.
  std::optional<std::string> do_base_dir;
};

// Fixed limits that keep deep or hostile templates from exhausting the stack.
inline constexpr int kMaxIncludeDepth = 10;
inline constexpr int kMaxNesting = 32;  // argument groups and block bodies

class TemplateEngine {
 public:
  explicit TemplateEngine(TemplateSetup setup = {});
  ~TemplateEngine();
  TemplateEngine(const TemplateEngine&) = delete;
  TemplateEngine& operator=(const TemplateEngine&) = delete;

  // `variables` must outlive the engine's use of it. In page mode a template
  // that cannot be opened writes nothing. `blocks` is the page's block table
  // (empty for plain pages); `block_context` reaches every handler as
  // BlockCall::context.
  void attach(VariableSet& variables, bool page_mode, BlockTable blocks = {},
              void* block_context = nullptr);

  // Output to `file` (null for none; the engine does not close it) and/or,
  // with `capture`, to captured_text(). Without any output the text is lost.
  void set_output(std::FILE* file, bool capture);

  // Expands `directory`/`name` (backslashes in the name become "/"). False
  // when the file cannot be opened (then, outside page mode, the error page
  // is written). Output is flushed at the end.
  bool expand_file(std::string_view directory, std::string_view name);
  // Expands texts as consecutive template lines (a static template).
  bool expand_list(const std::vector<std::string>& pieces);
  bool expand_text(std::string_view text);
  // For block handlers: expands a captured body once more (one row).
  void expand_body(const TemplateBody& body);

  // Writes text to the engine's output as the page does (block handlers and
  // single tags use it).
  void write(std::string_view text);

  // Everything captured so far (flushes pending output first).
  const std::string& captured_text();
  // Writes pending output to the file; false when a write failed.
  bool flush();

  VariableSet& variables();
  const TemplateSetup& setup() const { return setup_; }

  struct State;  // the engine's working state (parser cache users, frames)

 private:
  bool expand_static(std::string_view text, std::size_t pieces);

  TemplateSetup setup_;
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::web
