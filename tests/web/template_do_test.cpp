// The do function: refusals, the argument vector it hands to the runner (no
// shell ever sees it), and the reading of the program's output.
#include <gtest/gtest.h>

#include <deque>

#include "web/template/program_runner.h"
#include "web/template/template_engine.h"

namespace kestrune::web {
namespace {

// What the runner was asked to do. It lives in the fixture because the runner belongs to whoever
// called the factory and may be gone when the test looks.
struct Seen {
  std::vector<std::string> argv;
  std::string directory;
  int reads = 0;
  bool closed = false;
};

// Replays a script of reads: a text, "" for an empty read, or the end.
class ScriptedRunner : public ProgramRunner {
 public:
  // Keeps a reference to the record, which must outlive the runner, but its own copy of the
  // script, which reading uses up.
  ScriptedRunner(Seen& seen, std::deque<std::string> script, bool starts)
      : seen_(seen), script_(std::move(script)), starts_(starts) {}
  bool start(const std::vector<std::string>& argv, const std::string& directory) override {
    seen_.argv = argv;
    seen_.directory = directory;
    return starts_;
  }
  // Gives back one piece per call: its length, 0 for an empty piece, or -1 once the script has run
  // out. Every call is counted, the one that returns -1 included.
  long read(char* buffer, std::size_t size) override {
    ++seen_.reads;
    if (script_.empty()) return -1;
    std::string piece = script_.front();
    script_.pop_front();
    // A piece longer than the buffer is cut and its tail is lost, not kept for the next read, so
    // scripts should stay short.
    piece.resize(std::min(piece.size(), size));
    piece.copy(buffer, piece.size());
    return static_cast<long>(piece.size());
  }
  void close() override { seen_.closed = true; }

 private:
  Seen& seen_;
  std::deque<std::string> script_;
  bool starts_;
};

class TemplateDo : public ::testing::Test {
 protected:
  // The runner slot is process-wide: other tests may have filled it.
  void SetUp() override { set_program_runner_factory(nullptr); }
  void TearDown() override { set_program_runner_factory(nullptr); }

  // Installs a factory that gives each new runner a fresh copy of the script. The lambda holds the
  // fixture's this pointer, so TearDown has to clear the slot before the fixture is destroyed.
  // Passing false for starts plays a program that fails to start.
  void use_runner(std::deque<std::string> script, bool starts = true) {
    set_program_runner_factory([this, script, starts] {
      return std::make_unique<ScriptedRunner>(seen_, script, starts);
    });
  }

  // Expands the text in a new engine with new variables, so nothing set by one call reaches the
  // next. The errors are cleared as well, but seen_ is not and keeps adding up.
  std::string run(const std::string& text, std::optional<std::string> base = "/opt/do",
                  const std::vector<std::pair<std::string, std::string>>& form = {}) {
    errors_.clear();
    TemplateSetup setup;
    setup.do_base_dir = base;
    setup.error = [this](std::string_view m) { errors_.emplace_back(m); };
    setup.progress = [](std::string_view) {};
    TemplateEngine engine(setup);
    VariableSet variables;
    for (const auto& [name, value] : form) variables.set_form(name, value);
    // A program variable with a space in it, to show that a value is split into separate
    // arguments.
    variables.set("arg", "two words");
    engine.attach(variables, true);
    engine.set_output(nullptr, true);
    engine.expand_text(text);
    return engine.captured_text();
  }

  Seen seen_;
  std::vector<std::string> errors_;
};

// No runner is installed here, since SetUp emptied the slot. A command that passes the path checks
// therefore ends in the "not available" message, and the text after the tag is still written.
TEST_F(TemplateDo, Refusals) {
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> base;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no base folder", "||do(prog)||", std::nullopt,
       "<b>Failed to locate 'do_base_dir' in ini file.</b>"},
      {"way up", "||do(../bin/sh -c x)||", "/opt/do", "<b>Invalid directory change.</b>"},
      {"way up with backslashes", "||do(sub\\..\\..\\sh)||", "/opt/do", "<b>Invalid directory change.</b>"},
      {"absolute program", "||do(/bin/sh)||", "/opt/do", "<b>Invalid directory change.</b>"},
      {"empty command", "||do()||", "/opt/do", "<b>Invalid directory change.</b>"},
      {"no spawning yet", "||do(report)||after", "/opt/do",
       "<b>Failed to process 'Do' command: process spawning is not available</b>after"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.input, c.base), c.expected) << c.what;
  // The page gets only a general message; the reason, a command built from a form field, goes to
  // the error callback.
  EXPECT_EQ(run("||do(report ||field||)||", "/opt/do", {{"field", "x"}}),
            "<b>Failed to process 'Do' command</b>");
  ASSERT_FALSE(errors_.empty());
  EXPECT_NE(errors_.back().find("made from form data"), std::string::npos);
}

TEST_F(TemplateDo, HandsAnArgumentVectorToTheRunner) {
  use_runner({"out"});
  // The backslash becomes a slash, the base folder goes in front and the command is split at
  // spaces. "||arg||;rm" expands to "two words;rm", which gives "two" and "words;rm": the
  // semicolon is just a character of an argument.
  EXPECT_EQ(run("||do(tools\\report ||arg||;rm -rf /)||\nafter"), "outafter");
  EXPECT_EQ(seen_.argv,
            (std::vector<std::string>{"/opt/do/tools/report", "two", "words;rm", "-rf", "/"}));
  EXPECT_EQ(seen_.directory, "/opt/do");
  EXPECT_TRUE(seen_.closed);
}

// A header is looked for in the first piece only and in any letter case. "content-type:
// text/html\r\n\r\nbody" loses everything up to the blank line, while a header in the second piece
// is printed as it is.
TEST_F(TemplateDo, ReadsTheProgramOutput) {
  struct Case {
    const char* what;
    std::deque<std::string> script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"header skipped", {"content-type: text/html\r\n\r\nbody", " more"}, "body more"},
      {"header piece without a line feed skipped whole", {"Content-Type: text/html", "x"}, "x"},
      {"header only first", {"a", "Content-Type: x\n"}, "aContent-Type: x\n"},
      {"finished ends it", {"a", "...finished.", "never"}, "a"},
      {"empty reads tolerated", {"a", "", "", "b"}, "ab"},
  };
  for (const Case& c : cases) {
    use_runner(c.script);
    EXPECT_EQ(run("||do(p)||"), c.expected) << c.what;
  }
  // The script holds more than 100 empty pieces, so the limit ends the loop and not the -1 of a
  // script that ran out.
  std::deque<std::string> quiet(150, "");
  use_runner(quiet);
  // The cases above have already counted reads into the same record.
  seen_.reads = 0;
  EXPECT_EQ(run("||do(p)||"), "");
  EXPECT_EQ(seen_.reads, 100);  // gives up after 100 empty reads in a row
  ASSERT_FALSE(errors_.empty());
  EXPECT_NE(errors_.back().find("Possible runaway spawn process"), std::string::npos);
  use_runner({}, false);
  EXPECT_EQ(run("||do(p)||"), "<b>Failed to process 'Do' command</b>");
}

}  // namespace
}  // namespace kestrune::web
