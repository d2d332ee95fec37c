// `do` running real programs through the spawn helper: output copied into
// the page without a leading Content-Type line, arguments passed as words
// (never a shell), the program confined to do_base_dir.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "web/template/spawn_program_runner.h"
#include "web/template/template_engine.h"
#include "web/template/variable_set.h"

namespace kestrune::web {
namespace {

// Expands templates with `do` calls through a real engine, against small shell scripts written
// into a folder under /tmp. SetUp installs the spawn runner before a template is expanded.
// expand() then builds a new engine with do_base_dir set to that folder and returns the captured
// text.
class DoFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_spawn_program_runner();
    base_ = "/tmp/kestrune_do_base_" + std::to_string(::getpid());
    ::mkdir(base_.c_str(), 0700);
    write_program("hello.sh", "#!/bin/sh\nprintf 'Content-Type: text/html\\n\\nhello %s|%s\\n' \"$1\" \"$2\"\n");
    write_program("where.sh", "#!/bin/sh\npwd\n");
  }
  void write_program(const std::string& name, const std::string& text) {
    std::string path = base_ + "/" + name;
    // The stream closes at the end of this statement, so the script is complete before it is made
    // executable and run.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0700);
  }
  std::string expand(const std::string& text) {
    TemplateSetup setup;
    setup.error = [this](std::string_view message) { errors_.emplace_back(message); };
    setup.progress = [](std::string_view) {};
    setup.do_base_dir = base_;
    TemplateEngine engine(setup);
    VariableSet variables;
    engine.attach(variables, false);
    engine.set_output(nullptr, true);
    engine.expand_text(text);
    return engine.captured_text();
  }
  std::string base_;
  std::vector<std::string> errors_;
};

TEST_F(DoFunctionTest, RunsTheProgramWithWordsAsArguments) {
  // The second script argument keeps its backquotes and "$HOME" as written, and the ";" stays in
  // the first.
  EXPECT_EQ(expand("<p>||do(hello.sh a;id `id`$HOME)||</p>"), "<p>hello a;id|`id`$HOME\n</p>");
  // The program starts with the base folder as its working directory.
  EXPECT_EQ(expand("||do(where.sh)||"), base_ + "\n");
}

TEST_F(DoFunctionTest, ProgramsOutsideTheBaseFolderAreRefused) {
  // Leaving the base folder fails at the directory change, with a text of its own; a missing
  // program inside it is reported differently.
  EXPECT_EQ(expand("||do(../../bin/sh -c id)||"), "<b>Invalid directory change.</b>");
  EXPECT_EQ(expand("||do(missing.sh)||"), "<b>Failed to process 'Do' command</b>");
}

}  // namespace
}  // namespace kestrune::web
