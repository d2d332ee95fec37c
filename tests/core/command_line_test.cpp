// Option matching by significant length and the two command-line passes.
#include "core/command_line.h"

#include <gtest/gtest.h>

namespace kestrune::core {
namespace {

// Pins down how arguments are matched and what each of the two parsing passes takes from the same
// command line. The first pass yields run mode, log levels and flags; the second yields a list of
// actions with optional values. Both must step over the value after "-path", or a directory name
// that looks like an option would be acted on.
TEST(OptionMatching, SignificantLengths) {
  struct Case {
    const char* argument;
    const char* name;
    int n;
    bool match;
  };
  // Only the first n characters count, without regard to case, so "-spam" matches "-spawn" at 4
  // while "-sp" is too short. Where n exceeds the name, the ends must agree as well: with 5, "-a"
  // matches "-a" but "-ab" does not.
  const std::vector<Case> cases{
      {"-version", "-version", 8, true},  {"-VERSION", "-version", 8, true}, {"-versionx", "-version", 8, true},
      {"-versio", "-version", 8, false},  {"-spa", "-spawn", 4, true},       {"-sp", "-spawn", 4, false},
      {"-spam", "-spawn", 4, true},       {"-emp", "-emptydb", 4, true},     {"-h", "-h", 2, true},
      {"-help", "-h", 2, true},           {"-x", "-h", 2, false},            {"-pathx", "-path", 5, true},
      {"-ab", "-a", 5, false},            {"-a", "-a", 5, true},             {"-A", "-a", 5, true},
  };
  for (const Case& c : cases) EXPECT_EQ(option_matches(c.argument, c.name, c.n), c.match) << c.argument << " " << c.name;
}

TEST(FirstPass, DefaultsAndEffects) {
  // With no arguments, the file level is 1 and the echo level is -1, a value none of the level
  // options below sets.
  FirstPass none = parse_first_pass({});
  EXPECT_EQ(none.file_level, 1);
  EXPECT_EQ(none.echo_level, -1);
  EXPECT_EQ(none.run_mode, 0);
  EXPECT_TRUE(none.attached);

  struct Case {
    std::vector<std::string> args;
    int run_mode, file_level, echo_level;
    bool level_given, edebug, force, attached;
  };
  // Later options can undo earlier ones: "-test" after "-detach" leaves the process attached.
  // "-edebug" raises both levels to 3 but does not set level_given, unlike the other level
  // options. Plain words and unknown options are passed over without stopping the scan.
  const std::vector<Case> cases{
      {{"-run"}, 1, 1, -1, false, false, false, true},
      {{"-ldap"}, 1, 1, -1, false, false, false, true},
      {{"-spa"}, 2, 1, -1, false, false, false, true},
      {{"-DEBUG"}, 0, 2, 2, true, false, false, true},
      {{"-info"}, 0, 1, 1, true, false, false, true},
      {{"-error"}, 0, 0, 0, true, false, false, true},
      {{"-edebug"}, 0, 3, 3, false, true, false, true},
      {{"-force", "-detach"}, 0, 1, -1, false, false, true, false},
      {{"-detach", "-test"}, 0, 1, -1, false, false, false, true},
      {{"plain", "-unknown", "-run"}, 1, 1, -1, false, false, false, true},
  };
  for (const Case& c : cases) {
    FirstPass p = parse_first_pass(c.args);
    // Failures are labelled with the last argument, so every row needs at least one.
    std::string where = c.args.back();
    EXPECT_EQ(p.run_mode, c.run_mode) << where;
    EXPECT_EQ(p.file_level, c.file_level) << where;
    EXPECT_EQ(p.echo_level, c.echo_level) << where;
    EXPECT_EQ(p.level_given, c.level_given) << where;
    EXPECT_EQ(p.edebug, c.edebug) << where;
    EXPECT_EQ(p.force, c.force) << where;
    EXPECT_EQ(p.attached, c.attached) << where;
  }
}

TEST(FirstPass, PathTakesTheNextArgument) {
  FirstPass p = parse_first_pass({"-path", "-run"});
  EXPECT_EQ(p.settings_directory, "-run");
  EXPECT_EQ(p.run_mode, 0);  // the value was skipped, not read as an option
  // As the last argument, "-path" has no value to take, which is reported by a flag.
  EXPECT_TRUE(parse_first_pass({"-run", "-path"}).path_missing);
  // "-versions" counts as "-version", since only the significant length is compared.
  EXPECT_TRUE(parse_first_pass({"-versions", "-path"}).version);
  EXPECT_TRUE(parse_first_pass({"-install"}).installer);
}

TEST(SecondPass, CommandsValuesAndDoneFlag) {
  SecondPass p = parse_second_pass({"-path", "-h", "-yes", "-nostart"});
  EXPECT_TRUE(p.yes);
  EXPECT_TRUE(p.no_start);
  EXPECT_FALSE(p.command_done);  // "-h" was the path's value

  SecondPass help = parse_second_pass({"-?"});
  ASSERT_EQ(help.actions.size(), 1u);
  EXPECT_EQ(help.actions[0].option, SecondOption::kQuestion);
  EXPECT_TRUE(help.command_done);

  SecondPass import = parse_second_pass({"-import", "data.ldif", "-fastimport"});
  // Actions keep the order of the command line, and "data.ldif" becomes the value of "-import"
  // instead of an action of its own.
  ASSERT_EQ(import.actions.size(), 2u);
  EXPECT_EQ(import.actions[0].value, "data.ldif");
  EXPECT_EQ(import.actions[1].option, SecondOption::kFastImport);
  EXPECT_FALSE(import.actions[1].value.has_value());

  // at(0) throws on an empty list, so an unrecognised option fails the test instead of reading
  // past the end.
  EXPECT_EQ(parse_second_pass({"-emp"}).actions.at(0).option, SecondOption::kEmptyDb);
  EXPECT_EQ(parse_second_pass({"-reload"}).actions.at(0).option, SecondOption::kReload);
  EXPECT_EQ(parse_second_pass({"-restart"}).actions.at(0).option, SecondOption::kRestart);
  // These two belong to the first pass; the second ignores them without making an action.
  EXPECT_TRUE(parse_second_pass({"-run", "-debug"}).actions.empty());
}

TEST(Texts, VersionAndUsage) {
  EXPECT_EQ(version_text("Linux 6"), "Version: Kestrune v2.0e\nSystem Build: 3\nOperating System: Linux 6\n");
  std::string usage = usage_text();
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(usage.rfind("Welcome to Server v2.0e\n\nLayout: server -version\n", 0), 0u);
  // The usage text is compared character by character, spelling and column padding included.
  EXPECT_NE(usage.find(" -path <path>              | This will tell Kestrune to run were teh ini file\n"),
            std::string::npos);
  EXPECT_NE(usage.find(" -shutdown\t                | This will shutdown Kestrune\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::core
