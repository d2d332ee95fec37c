// include, just_include, write_include and do.
#include "web/template/template_includes.h"

#include <cstdlib>

#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "web/template/engine_state.h"
#include "web/template/program_runner.h"

namespace kestrune::web {

namespace {

using foundation::string_format;

constexpr std::string_view kRecursion = "Template Error: Possible recursive ||include||tpl||.";

// The file an include names: the program variable of that name or the name
// itself, refused when request data went into it. "" when refused.
std::string named_file(FunctionCall& call, std::string_view what) {
  const TagValue name = call.state.value_of(call.arguments[0]);
  if (name.from_form) {
    call.state.log_error(string_format("TPL: Refused %.*s {%s}: the name was made from form data",
                                       static_cast<int>(what.size()), what.data(),
                                       name.text.c_str()));
    return {};
  }
  return call.state.confined_path(name.text, what);
}

bool show_names(FunctionCall& call) {
  return call.state.variables->is_true_program("show_tpl_names") == 1;
}

std::string shown_name(FunctionCall& call) {
  std::string name = call.state.value_of(call.arguments[0]).text;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

bool read_included(FunctionCall& call, const std::string& path, std::string& contents) {
  if (!path.empty() && foundation::read_file(path, contents)) return true;
  if (!path.empty()) call.state.log_error(string_format("Failed to located TPL {%s}", path.c_str()));
  return false;
}

// Program variables only: these are written into the page unescaped.
std::string program_text(FunctionCall& call, std::string_view name) {
  return std::string(call.state.variables->get_program(name).value_or(""));
}

}  // namespace

bool fn_include(FunctionCall& call) {
  TemplateEngine::State& state = call.state;
  const long counter =
      std::strtol(std::string(state.variables->get_program("included_file").value_or("0")).c_str(),
                  nullptr, 10);
  if (counter >= kMaxIncludeDepth || state.include_depth >= kMaxIncludeDepth) {
    state.emit(kRecursion);
    return true;
  }
  const std::string path = named_file(call, "include");
  if (path.empty()) return true;
  state.variables->set("included_file", std::to_string(counter + 1));
  if (show_names(call))
    state.emit(string_format("<!-- Including \"%s\" here -->\r\n", shown_name(call).c_str()));
  foundation::TimingMarks timing;
  timing.start(foundation::log_debug);
  ++state.include_depth;
  state.expand_path(path);
  --state.include_depth;
  timing.mark();
  if (counter <= 0) state.variables->remove_exact("included_file");
  else state.variables->set("included_file", std::to_string(counter));
  return true;
}

bool fn_just_include(FunctionCall& call) {
  const std::string path = named_file(call, "just_include");
  if (path.empty()) return true;
  if (show_names(call))
    call.state.emit(string_format("<!-- Just Including \"%s\" here -->\r\n", shown_name(call).c_str()));
  std::string contents;
  if (read_included(call, path, contents)) call.state.emit(contents);
  return true;
}

bool fn_write_include(FunctionCall& call) {
  const std::string path = named_file(call, "write_include");
  if (path.empty()) return true;
  auto brackets = [](std::string text) {
    return foundation::find_replace(foundation::find_replace(text, "\\[", "("), "\\]", ")");
  };
  const std::string before = brackets(program_text(call, "before"));
  const std::string after = brackets(program_text(call, "after"));
  const std::string image = program_text(call, "wysiwyg_img");
  if (show_names(call)) {
    call.state.emit(string_format("%s<!-- Write Including \"%s\" here -->%s\r\n", before.c_str(),
                                  shown_name(call).c_str(), after.c_str()));
  }
  std::string contents;
  if (!read_included(call, path, contents)) return true;
  for (std::size_t start = 0; start < contents.size();) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string_view line(contents.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string script;
    for (char c : line) {
      if (c == '\\' || c == '"' || c == '\'') script.push_back('\\');
      script.push_back(c);
    }
    script = foundation::find_replace(script, "</script>", "</\" + \"script>");
    script = foundation::find_replace(script, "||wysiwyg_img||", image);
    call.state.emit(before + script + after + "\n");
  }
  return true;
}

// ---- do ----------------------------------------------------------------------

namespace {

constexpr std::size_t kPiece = 1023;
constexpr int kEmptyReadLimit = 100;
constexpr int kRunawayReads = 30;

void refuse_do(FunctionCall& call, const std::string& log, std::string_view page) {
  call.state.log_error(log);
  call.state.emit(page);
}

// Program output, with a leading "Content-Type:" header line skipped; a piece
// starting "...FINISHED" ends it.
void copy_output(FunctionCall& call, ProgramRunner& runner, const std::string& command) {
  char buffer[kPiece];
  bool first = true;
  int empty_reads = 0;
  int most_empty = 0;
  for (;;) {
    const long count = runner.read(buffer, sizeof buffer);
    if (count < 0) break;
    if (count == 0) {
      most_empty = std::max(most_empty, ++empty_reads);
      if (empty_reads >= kEmptyReadLimit) break;
      continue;
    }
    empty_reads = 0;
    std::string_view piece(buffer, static_cast<std::size_t>(count));
    if (foundation::compare_bounded_ignore_case(piece, "...FINISHED", 10) == 0 && piece.size() >= 10)
      break;
    if (first) {
      first = false;
      if (foundation::compare_bounded_ignore_case(piece, "Content-Type:", 13) == 0 &&
          piece.size() >= 13) {
        const std::size_t line_end = piece.find('\n');
        piece = line_end == std::string_view::npos ? std::string_view() : piece.substr(line_end);
        while (!piece.empty() && (piece.front() == '\n' || piece.front() == '\r'))
          piece.remove_prefix(1);
      }
    }
    call.state.emit(piece);
  }
  if (most_empty >= kRunawayReads)
    call.state.log_error(string_format("TPL: Possible runaway spawn process {%s}", command.c_str()));
}

}  // namespace

bool fn_do(FunctionCall& call) {
  const auto& base = call.state.engine.setup().do_base_dir;
  if (!base) {
    refuse_do(call, "TPL: Failed to locate 'do_base_dir' in ini file",
              "<b>Failed to locate 'do_base_dir' in ini file.</b>");
    return true;
  }
  const TagValue command = call.state.capture_body(*call.node.body);
  if (command.from_form) {
    refuse_do(call,
              string_format("TPL: Refused do {%s}: the command was made from form data",
                            command.text.c_str()),
              "<b>Failed to process 'Do' command</b>");
    return true;
  }
  foundation::TokenCursor cursor(command.text);
  std::string program(foundation::split_token(cursor, " \t").value_or(""));
  for (char& c : program) {
    if (c == '\\') c = '/';
  }
  // The program must lie in the base folder: no way up, no absolute path.
  if (program.empty() || program.find("..") != std::string::npos || program.front() == '/') {
    refuse_do(call,
              string_format("TPL: The following is not allowed. Invalid directory change {%s}",
                            command.text.c_str()),
              "<b>Invalid directory change.</b>");
    return true;
  }
  std::vector<std::string> argv{foundation::path_join(*base, program)};
  while (auto argument = foundation::split_token(cursor, " \t")) argv.emplace_back(*argument);

  std::unique_ptr<ProgramRunner> runner = make_program_runner();
  if (!runner) {
    refuse_do(call,
              string_format("TPL: Failed to spawn Process off {%s}: process spawning is not available",
                            argv[0].c_str()),
              "<b>Failed to process 'Do' command: process spawning is not available</b>");
    return true;
  }
  foundation::TimingMarks timing;
  timing.start(foundation::log_debug);
  call.state.log_progress(string_format("TPL: Spawning process {%s}", argv[0].c_str()));
  if (!runner->start(argv, *base)) {
    refuse_do(call, string_format("TPL: Failed to spawn Process off {%s}", argv[0].c_str()),
              "<b>Failed to process 'Do' command</b>");
    return true;
  }
  copy_output(call, *runner, argv[0]);
  runner->close();
  timing.mark();
  return true;
}

}  // namespace kestrune::web
