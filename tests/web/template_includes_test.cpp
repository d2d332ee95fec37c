// Includes: nesting limit, confinement to the template folders (a traversal
// table), names that only the program can choose, the copying includes, the
// missing-template pages and the reload of a changed file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_folder.h"
#include "web/template/template_cache.h"
#include "web/template/template_engine.h"

namespace kestrune::web {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a folder tree on disk in which only tpl is a template root. The folder outside lies next
// to it and can be reached through ".." or through the two symbolic links, so any SECRET in an
// output means that an include left the root.
class TemplateIncludes : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing_support::fresh_test_folder("kestrune_includes_");
    root_ = base_ / "tpl";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    write("outside/secret.txt", "SECRET");
    // Names leaf.tpl without a folder. There is no such file directly in tpl, so the include works
    // only if it is resolved against sub, where part.tpl itself lies.
    write("tpl/sub/part.tpl", "[part ||x||||include||leaf.tpl||]");
    write("tpl/sub/leaf.tpl", "leaf");
    // Writes one plus sign before including itself, so the signs in an output count the levels
    // reached.
    write("tpl/self.tpl", "+||include||self.tpl||");
    // Holds what the copying includes treat specially: a tag to leave alone, both quotes, a
    // backslash, a closing script tag and the one tag that is filled in.
    write("tpl/raw.txt", "a||x||\n\"q\" 'r' \\ </script> ||wysiwyg_img||\n");
    fs::create_symlink(base_ / "outside/secret.txt", root_ / "link.tpl");
    fs::create_symlink(base_ / "outside", root_ / "linkdir");
  }
  void TearDown() override { fs::remove_all(base_); }

  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before an engine opens it.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(base_ / name, std::ios::binary) << text;
  }

  // Expands `text` as tpl/top.tpl.
  std::string run(const std::string& text, const Pairs& program = {}, const Pairs& form = {},
                  bool page_mode = true) {
    write("tpl/top.tpl", text);
    errors_.clear();
    TemplateSetup setup;
    setup.roots = {root_.string()};
    setup.error = [this](std::string_view m) { errors_.emplace_back(m); };
    setup.progress = [](std::string_view) {};
    TemplateEngine engine(setup);
    VariableSet variables;
    // Form fields go in before program variables, so that a program variable of the same name
    // replaces the field, as on a page where the program has the last word.
    for (const auto& [name, value] : form) variables.set_form(name, value);
    for (const auto& [name, value] : program) variables.set(name, value);
    engine.attach(variables, page_mode);
    engine.set_output(nullptr, true);
    engine.expand_file(root_.string(), "top.tpl");
    last_error_ = std::string(variables.get("error").value_or(""));
    return engine.captured_text();
  }

  // Searches the messages of the latest run only, since run() clears the list first. Check it
  // before calling run() again.
  bool logged(std::string_view part) const {
    for (const auto& e : errors_)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }

  fs::path base_, root_;
  std::vector<std::string> errors_;
  std::string last_error_;
};

// Backslashes work as separators, and a program variable may supply the name.
TEST_F(TemplateIncludes, IncludesResolveAgainstTheIncludingFolder) {
  EXPECT_EQ(run("<||include||sub/part.tpl||>", {{"x", "1"}}), "<[part 1leaf]>");
  EXPECT_EQ(run("<||include||sub\\part.tpl||>", {{"x", "2"}}), "<[part 2leaf]>");
  EXPECT_EQ(run("||include||page||", {{"page", "sub/leaf.tpl"}}), "leaf");
}

// The condition opened in open.tpl is still open when the include returns, and the including page
// supplies its else and endif. With x set the page gives "<in>", without it "<out>".
TEST_F(TemplateIncludes, ConditionsPairAcrossFiles) {
  write("tpl/sub/open.tpl", "||ifdef||x||\n");
  const std::string page = "<||include||sub/open.tpl||in||else||out||endif||>";
  EXPECT_EQ(run(page, {{"x", "1"}}), "<in>");
  EXPECT_EQ(run(page), "<out>");
}

TEST_F(TemplateIncludes, ConfinementTable) {
  struct Case {
    const char* what;
    std::string name;
  };
  // The second name begins in a real folder and then climbs out. The two links contain no "..", so
  // they can be caught only by following them to where they lead.
  const std::vector<Case> cases = {
      {"parent folder", "../outside/secret.txt"},
      {"parent inside a path", "sub/../../outside/secret.txt"},
      {"absolute path", "/etc/passwd"},
      {"absolute with backslashes", "\\etc\\passwd"},
      {"symbolic link to a file out", "link.tpl"},
      {"symbolic link to a folder out", "linkdir/secret.txt"},
  };
  for (const Case& c : cases) {
    for (const char* function : {"include", "just_include", "write_include"}) {
      const std::string out = run(std::string("[||") + function + "||" + c.name + "||]");
      EXPECT_EQ(out, "[]") << c.what << " via " << function;
      // The empty brackets alone would also fit a file that was simply not found; the log line
      // proves that the name was refused.
      EXPECT_TRUE(logged("TPL: Refused")) << c.what << " via " << function;
    }
    // The same names through a program variable are refused just as well.
    EXPECT_EQ(run("[||include||page||]", {{"page", c.name}}), "[]") << c.what;
  }
}

TEST_F(TemplateIncludes, FormFieldsNeverNameFiles) {
  // The field names a file that exists inside the root, so the refusals below come from where the
  // name came from and not from its path.
  const Pairs form = {{"page", "sub/leaf.tpl"}};
  // A form field named like the include variable.
  EXPECT_EQ(run("[||include||page||]", {}, form), "[]");
  EXPECT_TRUE(logged("made from form data"));
  // Laundered through define or an argument group: refused.
  EXPECT_EQ(run("||define||p||page||[||include||p||]", {}, form), "[]");
  EXPECT_TRUE(logged("made from form data"));
  EXPECT_EQ(run("[||just_include||(||page||)||]", {}, form), "[]");
  EXPECT_TRUE(logged("made from form data"));
  // The program's own variable of that name wins over the field it replaced.
  EXPECT_EQ(run("[||include||page||]", {{"page", "sub/leaf.tpl"}}, {{"page", "../x"}}), "[leaf]");
}

TEST_F(TemplateIncludes, RecursionStopsAtTenLevels) {
  const std::string out = run("||include||self.tpl||");
  // The top page includes self.tpl ten times deep, each level writing one plus sign; the eleventh
  // include writes the message instead.
  EXPECT_EQ(out, std::string(10, '+') + "Template Error: Possible recursive ||include||tpl||.");
  // The counter is the program's: a form field cannot lift or lower it.
  EXPECT_EQ(run("||include||self.tpl||", {}, {{"included_file", "-100"}}), out);
  // If the field counted, 10 would already be the limit and the leaf would not appear.
  EXPECT_EQ(run("[||include||sub/leaf.tpl||]", {}, {{"included_file", "10"}}), "[leaf]");
}

// just_include copies the bytes, so ||x|| stays as written although x is set. write_include wraps
// each line in before and after and escapes it for a script string; only ||wysiwyg_img|| is filled
// in. In after, \[ and \] come out as round brackets. The closing script tag is split into two
// strings, because a browser would otherwise end the script there.
TEST_F(TemplateIncludes, CopyingIncludes) {
  EXPECT_EQ(run("||just_include||raw.txt||", {{"x", "1"}}),
            "a||x||\n\"q\" 'r' \\ </script> ||wysiwyg_img||\n");
  EXPECT_EQ(run("||write_include||raw.txt||",
                {{"before", "document.write(\""}, {"after", "\\[\\]\");"}, {"wysiwyg_img", "/i"}}),
            "document.write(\"a||x||()\");\n"
            "document.write(\"\\\"q\\\" \\'r\\' \\\\ </\" + \"script> /i()\");\n");
  // before and after are written raw, so only the program sets them.
  EXPECT_EQ(run("||write_include||raw.txt||", {}, {{"before", "<script>"}}).substr(0, 7), "a||x||\n");
}

// Both "yes" and "1" switch the comments on. The same variable sent as a form field does nothing,
// so a visitor can't reveal the names.
TEST_F(TemplateIncludes, TemplateNamesShownOnlyWhenTheProgramAsks) {
  EXPECT_EQ(run("||include||sub/leaf.tpl||", {{"show_tpl_names", "yes"}}),
            "<!-- Including \"sub/leaf.tpl\" here -->\r\nleaf");
  EXPECT_EQ(run("||just_include||sub/leaf.tpl||", {{"show_tpl_names", "1"}}),
            "<!-- Just Including \"sub/leaf.tpl\" here -->\r\nleaf");
  EXPECT_EQ(run("||include||sub/leaf.tpl||", {}, {{"show_tpl_names", "yes"}}), "leaf");
}

TEST_F(TemplateIncludes, MissingTemplates) {
  EXPECT_EQ(run("[||include||nosuch.tpl||]"), "[]");  // page mode: silent
  // Outside page mode the folder's error.tpl is shown with the reason.
  write("tpl/error.tpl", "E:||error||");
  const std::string shown = run("[||include||nosuch.tpl||]", {}, {}, false);
  EXPECT_EQ(shown, "[E:Failed to Locate Template {" + (root_ / "nosuch.tpl").string() + "}]");
  // With error.tpl gone as well, the built-in page appears, and the file it reports is error.tpl
  // and not the template first asked for.
  fs::remove(root_ / "error.tpl");
  const std::string builtin = run("[||include||nosuch.tpl||]", {}, {}, false);
  EXPECT_NE(builtin.find("<p><h1>Unexpected Error Occurred</h1></p>\n"), std::string::npos);
  EXPECT_NE(builtin.find("Failed to Locate Template {" + (root_ / "error.tpl").string() + "}"),
            std::string::npos);
  EXPECT_NE(builtin.find("\nExpected Template ini Setting Incorrect\n</p>\n</body>\n</html>\n"),
            std::string::npos);
}

TEST_F(TemplateIncludes, ParsedOnceAndReloadedWhenChanged) {
  template_cache_clear();
  // The counter is shared by the whole process, so only differences from this value mean anything.
  const std::size_t before = template_cache_loads();
  EXPECT_EQ(run("one"), "one");
  TemplateSetup setup;
  setup.roots = {root_.string()};
  VariableSet variables;
  // Three new engines read the same untouched file. They don't go through run(), which would write
  // top.tpl again, and the count of 1 shows that the parse made by the first run served them all.
  for (int i = 0; i < 3; ++i) {
    TemplateEngine engine(setup);
    engine.attach(variables, true);
    engine.set_output(nullptr, true);
    engine.expand_file(root_.string(), "top.tpl");
    EXPECT_EQ(engine.captured_text(), "one");
  }
  EXPECT_EQ(template_cache_loads() - before, 1u);
  EXPECT_EQ(run("changed"), "changed");  // a new size and time stamp
  EXPECT_EQ(template_cache_loads() - before, 2u);
}

}  // namespace
}  // namespace kestrune::web
