// The request variable set: naming, replacing, patterns, truth, origins and
// attached files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_folder.h"
#include "web/template/variable_set.h"

namespace kestrune::web {
namespace {

// Pins down the contract of VariableSet that templates and page handlers build on. An entry is
// looked up by exact name, carries a value or none, remembers whether the program or a form wrote
// it last, and may own a file on disk. The tests build a fresh set and check it after each change,
// so the order of the calls matters.
TEST(VariableSet, NamesValuesAndPatterns) {
  VariableSet v;
  v.set("Program_Name", "1");          // folded when created
  v.set_form("FormName", "2");         // kept as sent
  v.set("program_name", "3");          // same entry
  v.set_with_file("KeptCase", std::nullopt, "");
  EXPECT_EQ(v.get("program_name"), "3");
  EXPECT_EQ(v.get("Program_Name"), std::nullopt);
  EXPECT_EQ(v.get("FormName"), "2");
  EXPECT_EQ(v.get("formname"), std::nullopt);
  EXPECT_TRUE(v.contains("KeptCase"));
  EXPECT_EQ(v.get("KeptCase"), std::nullopt);  // valueless
  EXPECT_EQ(v.size(), 3u);
  EXPECT_TRUE(v.remove("F*e"));
  EXPECT_FALSE(v.contains("FormName"));
  EXPECT_FALSE(v.remove("f*e"));  // letter case counts in patterns
  // Two entries are left here and one remains afterwards: a pattern removes one match per call, so
  // clearing a whole group takes a loop until remove returns false.
  EXPECT_TRUE(v.remove("*"));
  EXPECT_EQ(v.size(), 1u);
}

TEST(VariableSet, TruthRule) {
  // The rule has three results: 1 for true, -1 for a value that is present but not true, and 0 for
  // a missing variable. Empty text gives -1, not 0. A shortened "checked" still passes as "chec"
  // but no longer as "ch".
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 0}, {"yes", 1}, {"ON", 1}, {"True", 1}, {"checked", 1}, {"chec", 1},
      {"7", 1},          {"-2", 1},  {"0", -1}, {"no", -1},  {"off", -1},    {"", -1},
      {"ch", -1},
  };
  for (const auto& [text, expected] : cases) {
    VariableSet v;
    if (text) v.set("x", *text);
    EXPECT_EQ(v.is_true("x"), expected) << text.value_or("(none)");
  }
}

TEST(VariableSet, OriginFollowsTheLastWriter) {
  VariableSet v;
  v.set_form("show_tpl_names", "yes");
  EXPECT_EQ(v.is_true("show_tpl_names"), 1);
  EXPECT_EQ(v.is_true_program("show_tpl_names"), 0);
  // The entry exists and reads as true, but the program lookups treat a form's value as absent.
  EXPECT_EQ(v.find_program("show_tpl_names"), nullptr);
  v.set("show_tpl_names", "yes");
  EXPECT_EQ(v.is_true_program("show_tpl_names"), 1);
  v.set_form("show_tpl_names", "yes");  // a later form field takes it over again
  EXPECT_EQ(v.get_program("show_tpl_names"), std::nullopt);
}

TEST(VariableSet, AttachedFilesGoWithTheirEntries) {
  const auto dir = testing_support::fresh_test_folder("kestrune_variable_files_");
  auto make = [&](const char* name) {
    const auto path = dir / name;
    // The temporary stream closes at the end of this statement, so the file is on disk before its
    // path is handed to the set.
    std::ofstream(path) << "x";
    return path.string();
  };
  const std::string replaced = make("replaced");
  const std::string removed = make("removed");
  const std::string kept = make("kept");
  {
    // The inner scope ends the set's life before the last check, which shows that its destructor
    // deletes the file.
    VariableSet v;
    v.set_form("upload", std::nullopt, replaced);
    v.set_form("upload", "text");  // replacing drops the old file
    EXPECT_FALSE(std::filesystem::exists(replaced));
    v.set_form("other", std::nullopt, removed);
    v.remove_exact("other");
    EXPECT_FALSE(std::filesystem::exists(removed));
    v.set_with_file("last", std::nullopt, kept);
    EXPECT_EQ(v.get_file("last"), kept);
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));  // destroyed with the set
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::web
