// Template engine: walks parsed templates, keeps the condition levels, runs
// functions and blocks, and streams the output to a file or a text.
#include "web/template/template_engine.h"

#include <cerrno>

#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "platform/file_status.h"
#include "web/template/engine_state.h"
#include "web/template/escapes.h"
#include "web/template/template_cache.h"
#include "web/template/template_functions.h"
#include "web/template/template_parser.h"

namespace kestrune::web {

namespace {

// Output is handed to the file in pieces of this size, as a stdio buffer would.
constexpr std::size_t kOutputChunk = 32 * 1024;

constexpr std::string_view kBlocksTooDeep = "Template Error: blocks nested too deeply.";

std::string slashes_forward(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string with_trailing_slash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// The root must end in "/" so that "/srv/tpl/" does not match "/srv/tpl2/a". The root itself does
// not count as inside, since the path has to be longer.
bool inside(const std::string& path, const std::string& root_with_slash) {
  return path.size() > root_with_slash.size() &&
         path.compare(0, root_with_slash.size(), root_with_slash) == 0;
}

// A name with a ".." part or an absolute path is refused before it is joined:
// only names below the including template's folder are meant.
bool plain_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Looks at whole parts between slashes: "a/../b" is refused at its second part, while "a..b"
  // passes. The <= lets the loop also look at the part after the last slash, which may be empty.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// ---- Output and logs --------------------------------------------------------

void TemplateEngine::State::emit(std::string_view text) {
  if (frame->skipping() || text.empty()) return;
  frame->out->append(text);
  // Only the page frame writes into pending. Text of an argument group stays in its own string
  // until capture_body returns it, so it must not trigger a flush.
  if (frame == &page_frame && pending.size() >= kOutputChunk) flush_pending();
}

void TemplateEngine::State::flush_pending() {
  if (pending.empty()) return;
  // A short write sets write_failed and the text is still cleared, so nothing is written twice.
  // The capture gets its copy whether or not the file took it.
  if (file != nullptr && std::fwrite(pending.data(), 1, pending.size(), file) != pending.size())
    write_failed = true;
  if (capture) captured += pending;
  pending.clear();
}

void TemplateEngine::State::log_error(std::string_view message) const {
  const TemplateSetup& setup = engine.setup();
  if (setup.error) setup.error(message);
  else foundation::log_error("%.*s", static_cast<int>(message.size()), message.data());
}

void TemplateEngine::State::log_progress(std::string_view message) const {
  const TemplateSetup& setup = engine.setup();
  if (setup.progress) setup.progress(message);
  else foundation::log_debug("%.*s", static_cast<int>(message.size()), message.data());
}

// ---- Walking ----------------------------------------------------------------

void TemplateEngine::State::run(const TemplateBody& body) {
  for (const TemplateNode& node : body.nodes) run_node(node);
}

void TemplateEngine::State::run_node(const TemplateNode& node) {
  switch (node.kind) {
    case NodeKind::kText:
    case NodeKind::kError:
      emit(node.text);
      return;
    case NodeKind::kVariable:
      if (frame->skipping()) return;
      // A variable that is unknown or has no value prints nothing.
      if (const Variable* variable = variables->find(node.text); variable && variable->value) {
        // The mark stays on the frame, so capture_body can report that form data went into a
        // group's text even when other text surrounds it.
        if (variable->origin == VariableOrigin::kForm) frame->from_form = true;
        emit(*variable->value);
      }
      return;
    case NodeKind::kFunction:
      // Output and collecting functions can be passed over whole in a skipped branch. Condition,
      // else and endif must reach run_condition even then, or the level count would go wrong.
      if (function_row(node.row).kind == FunctionKind::kOutput ||
          function_row(node.row).kind == FunctionKind::kCollect) {
        if (!frame->skipping()) run_function(node);
      } else {
        run_condition(node);
      }
      return;
    case NodeKind::kBlock:
      if (!frame->skipping()) run_block(node);
      return;
  }
}

// Levels are counted while skipping, so that the else and endif of a
// condition inside a skipped branch pair with it and not with the outer one.
void TemplateEngine::State::run_condition(const TemplateNode& node) {
  const FunctionRow& row = function_row(node.row);
  Frame& f = *frame;
  switch (row.kind) {
    case FunctionKind::kCondition: {
      ++f.open_levels;
      // The level is already counted, but the arguments are not expanded, so functions and blocks
      // inside them do not run in a skipped branch.
      if (f.skipping()) return;
      FunctionCall call{*this, node, argument_values(node)};
      // Example: an outer condition is false, so skip_level is 1. A condition inside raises
      // open_levels to 2; its else finds 2 against 1 and changes nothing, its endif goes back to
      // 1. The outer else then matches 1 and output resumes.
      if (!row.handler(call)) f.skip_level = f.open_levels;
      return;
    }
    case FunctionKind::kElse:
      if (f.open_levels == 0) return;
      // After a false condition the else ends the skipping; after a true one it starts skipping at
      // this level. Inside a branch skipped further out it does neither.
      if (f.skip_level == f.open_levels) f.skip_level = 0;
      else if (!f.skipping()) f.skip_level = f.open_levels;
      return;
    case FunctionKind::kEndif:
      if (f.open_levels == 0) return;
      // Compared before the level is lowered, because skip_level holds the number of the level
      // being closed.
      if (f.skip_level == f.open_levels) f.skip_level = 0;
      --f.open_levels;
      return;
    default:
      return;
  }
}

void TemplateEngine::State::run_function(const TemplateNode& node) {
  FunctionCall call{*this, node, argument_values(node)};
  function_row(node.row).handler(call);
}

void TemplateEngine::State::run_block(const TemplateNode& node) {
  // The row number counts within the table the body was parsed with, so the same table must stay
  // attached while its nodes run.
  const BlockRow& row = blocks[node.row];
  BlockCall call;
  call.name = row.begin;
  for (const TemplateArgument& argument : node.arguments)
    call.arguments.push_back(argument_value(argument).text);
  call.body = node.body.get();
  // A view into the parsed node, not a copy: it holds only as long as the parsed template does, so
  // a handler that keeps the text must copy it.
  if (node.body) call.body_text = node.text;
  call.context = block_context;
  if (row.handler != nullptr) row.handler(engine, *variables, call);
}

// The fresh frame starts with no open or skipped levels, so a condition left open inside the group
// cannot affect the page around it. The outer frame must be put back before returning, or later
// output would go to the local string.
TagValue TemplateEngine::State::capture_body(const TemplateBody& body) {
  std::string text;
  Frame group;
  group.out = &text;
  Frame* outer = frame;
  frame = &group;
  run(body);
  frame = outer;
  return TagValue{std::move(text), group.from_form};
}

TagValue TemplateEngine::State::argument_value(const TemplateArgument& argument) {
  if (argument.group) return capture_body(*argument.group);
  return TagValue{argument.text, false};
}

std::vector<TagValue> TemplateEngine::State::argument_values(const TemplateNode& node) {
  std::vector<TagValue> values;
  values.reserve(node.arguments.size());
  for (const TemplateArgument& argument : node.arguments) values.push_back(argument_value(argument));
  return values;
}

// A variable without a value gives empty text, not its name. The form mark also stays when only
// the name came from a form, even if the variable itself did not.
TagValue TemplateEngine::State::value_of(const TagValue& argument) {
  const Variable* variable = variables->find(argument.text);
  if (variable == nullptr) return argument;
  return TagValue{variable->value.value_or(std::string()),
                  argument.from_form || variable->origin == VariableOrigin::kForm};
}

// ---- Files ------------------------------------------------------------------

void TemplateEngine::State::resolve_roots(const std::string& first_template) {
  // Done once per engine: the first file expanded settles the roots, and later calls leave them
  // alone.
  if (roots_resolved) return;
  roots_resolved = true;
  for (const std::string& root : engine.setup().roots) {
    std::string resolved;
    // A root that cannot be resolved is left out. If that happens to every configured root,
    // confined_path refuses each name that exists.
    if (platform::real_path(root, resolved)) real_roots.push_back(with_trailing_slash(resolved));
  }
  // With no roots configured, the real folder of the first template becomes the only root.
  if (engine.setup().roots.empty()) {
    std::string resolved;
    if (platform::real_path(first_template, resolved))
      real_roots.push_back(foundation::path_directory(resolved));
  }
}

// Checks twice: first the name as written, then the resolved path against the roots, since a plain
// name can still lead elsewhere through a link.
std::string TemplateEngine::State::confined_path(std::string_view name, std::string_view what) {
  const std::string forward = slashes_forward(name);
  if (!plain_relative_name(forward)) {
    log_error(foundation::string_format("TPL: Refused %.*s {%s}: not a name inside the template folder",
                                        static_cast<int>(what.size()), what.data(), forward.c_str()));
    return {};
  }
  const std::string joined = template_directory + forward;
  std::string resolved;
  if (!platform::real_path(joined, resolved)) return joined;  // missing: reported by the caller
  for (const std::string& root : real_roots) {
    if (inside(resolved, root)) return resolved;
  }
  log_error(foundation::string_format("TPL: Refused %.*s {%s}: outside the template folders",
                                      static_cast<int>(what.size()), what.data(), forward.c_str()));
  return {};
}

bool TemplateEngine::State::expand_path(const std::string& path) {
  // Holding the shared pointer here keeps the nodes alive for the whole walk, even if the cache
  // drops or replaces the entry meanwhile.
  auto body = load_template(path, blocks);
  if (!body) {
    if (!page_mode) write_missing_template(path);
    return false;
  }
  std::string resolved = path;
  platform::real_path(path, resolved);
  // Names in a template are relative to its own folder. The includer's folder is put back
  // afterwards so that its remaining includes resolve as before.
  const std::string saved_directory = template_directory;
  template_directory = foundation::path_directory(resolved);
  log_progress(foundation::string_format("TPL: Processing Template {%s}", path.c_str()));
  run(*body);
  log_progress(foundation::string_format("TPL: Done Processing Template {%s}", path.c_str()));
  template_directory = saved_directory;
  return true;
}

void TemplateEngine::State::write_missing_template(const std::string& path) {
  const std::string message = foundation::string_format("Failed to Locate Template {%s}", path.c_str());
  log_error("TPL: " + message);
  // Set before error.tpl is expanded, so that template can show the message through the variable.
  variables->set("error", message);
  // Missing "/t/page.tpl" leads to "/t/error.tpl"; if that is missing too, its base name matches
  // here and the recursion ends.
  if (!foundation::equals_ignore_case(foundation::path_base_name(path, true), "error")) {
    // A missing error.tpl ends in the built-in page below, through this
    // function once more with the name "error".
    expand_path(foundation::path_directory(path) + "error.tpl");
    return;
  }
  emit("<html>\n<head>\n   <title>TPL Error</title>\n</head>\n\n<body>\n"
       "<p><h1>Unexpected Error Occurred</h1></p>\n<p>\n");
  if (auto error = variables->get("error")) {
    // The message names a path, which may carry outside text.
    const std::string shown = html_escape(*error, false);
    emit(shown);
    emit("\n");
    emit(shown);
  }
  emit("\nExpected Template ini Setting Incorrect\n</p>\n</body>\n</html>\n");
}

// ---- The engine -------------------------------------------------------------

TemplateEngine::TemplateEngine(TemplateSetup setup)
    : setup_(std::move(setup)), state_(std::make_unique<State>(*this)) {
  // emit relies on this link: it appends through the frame but checks the size of pending.
  state_->page_frame.out = &state_->pending;
  // What the caller leaves open comes from the server's settings, read once
  // per engine.
  if (auto settings = foundation::current_settings()) {
    // A value given by the caller is kept, even an empty one; only an unset one is filled in.
    if (!setup_.do_base_dir) setup_.do_base_dir = settings->get("do_base_dir");
    if (setup_.roots.empty()) {
      for (const char* root : {"tpl_path", "html_path"}) {
        if (auto path = settings->get(root); path && !path->empty()) setup_.roots.push_back(*path);
      }
    }
  }
}

// Output still pending reaches its file here; the file itself is not flushed,
// as the caller may have closed it already after the last expansion.
TemplateEngine::~TemplateEngine() { state_->flush_pending(); }

void TemplateEngine::attach(VariableSet& variables, bool page_mode, BlockTable blocks,
                            void* block_context) {
  // The variables, the table's rows and the context are referred to, not copied, so they must
  // outlive the expansions that use them.
  state_->variables = &variables;
  state_->page_mode = page_mode;
  state_->blocks = blocks;
  state_->block_context = block_context;
}

void TemplateEngine::set_output(std::FILE* file, bool capture) {
  // Pending text belongs to the old file and capture setting, so it goes out before they change;
  // the old file must still be open. Text captured earlier is kept.
  state_->flush_pending();
  state_->file = file;
  state_->capture = capture;
}

bool TemplateEngine::expand_file(std::string_view directory, std::string_view name) {
  State& s = *state_;
  if (s.variables == nullptr) return false;
  const std::string path = foundation::path_join(directory, slashes_forward(name));
  // Must come before the expansion, because includes are checked against these roots.
  s.resolve_roots(path);
  // The result tells whether the template was read; a failed write shows in the result of flush().
  const bool done = s.expand_path(path);
  flush();
  return done;
}

bool TemplateEngine::expand_text(std::string_view text) {
  std::string clean(text);
  std::erase(clean, '\r');
  return expand_static(clean, 1);
}

bool TemplateEngine::expand_list(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  std::erase(text, '\r');
  // The pieces are joined before parsing, so a tag or block may begin in one piece and end in
  // another. Their count serves the log line alone.
  return expand_static(text, pieces.size());
}

bool TemplateEngine::expand_static(std::string_view text, std::size_t pieces) {
  State& s = *state_;
  if (s.variables == nullptr) return false;
  const bool debug = s.variables->is_true_program("large_debug");
  if (debug)
    s.log_progress(foundation::string_format("TPL: Processing Static Template {%zu}", pieces));
  // Parsed anew on each call, without the cache. The parsed body is a temporary that lives until
  // run returns, so handlers must not keep pointers into it.
  s.run(*parse_template(text, s.blocks));
  if (debug)
    s.log_progress(foundation::string_format("TPL: Done processing Static Template {%zu}", pieces));
  flush();
  return true;
}

void TemplateEngine::expand_body(const TemplateBody& body) {
  State& s = *state_;
  // Bounds handlers that expand bodies within bodies. At the limit the message takes the place of
  // the body, and the depth stays unchanged because this call has not raised it.
  if (s.body_depth >= kMaxNesting) {
    s.emit(kBlocksTooDeep);
    return;
  }
  ++s.body_depth;
  // Runs in the current frame, so a block inside an argument group adds its rows to the group's
  // text and not straight to the page.
  s.run(body);
  --s.body_depth;
}

// Follows the current frame as template text does: dropped while a branch is skipped, collected
// while a group is captured.
void TemplateEngine::write(std::string_view text) { state_->emit(text); }

const std::string& TemplateEngine::captured_text() {
  // Brings the captured text up to date first. The returned reference is to the live string, which
  // grows with later output.
  state_->flush_pending();
  return state_->captured;
}

bool TemplateEngine::flush() {
  state_->flush_pending();
  // Our own pending text has to reach stdio before its buffer is flushed. A failure is remembered,
  // so every later call on this engine returns false as well.
  if (state_->file != nullptr && std::fflush(state_->file) != 0) state_->write_failed = true;
  return !state_->write_failed;
}

// Needs an earlier attach, as there is no set to refer to before it.
VariableSet& TemplateEngine::variables() { return *state_->variables; }

}  // namespace kestrune::web
