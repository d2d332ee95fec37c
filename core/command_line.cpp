// Option tables of the two command-line passes. Table order matters: the
// first row that matches an argument wins.
#include "core/command_line.h"

#include <array>
#include <cstdio>

namespace kestrune::core {

namespace {

// Only the ASCII letters change, so the result doesn't depend on the locale and bytes above 127
// pass through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

using F = FirstOption;
// The number after each name is how many characters must agree. Where it is below the name's
// length a short form is enough: "-detach" with 5 accepts "-deta" and "-spawn" with 4 accepts
// "-spa". A new row must not share its significant characters with a row above it, or it is never
// reached.
constexpr std::array<OptionRow<FirstOption>, 15> kFirstOptions{{
    {"-version", 8, F::kVersion, false, true},
    {"-force", 6, F::kForce, false, false},
    {"-run", 4, F::kRun, false, false},
    {"-spawn", 4, F::kSpawn, false, false},
    {"-detach", 5, F::kDetach, false, false},
    {"-test", 5, F::kTest, false, false},
    {"-debug", 6, F::kDebug, false, false},
    {"-info", 5, F::kInfo, false, false},
    {"-error", 6, F::kError, false, false},
    {"-edebug", 4, F::kEdebug, false, false},
    {"-ldap", 5, F::kLdap, false, false},
    {"-path", 5, F::kPath, true, false},
    {"-install", 8, F::kInstall, false, true},
    {"-uninstall", 10, F::kUninstall, false, true},
    {"-quickinstall", 13, F::kQuickInstall, false, true},
}};

using S = SecondOption;
// "-h" with 2 significant characters accepts "-help" and every other argument that starts with
// those two, so an option beginning with "-h" would have to stand above it. "-emptydb" with 4 is
// selected by "-emp" already.
constexpr std::array<OptionRow<SecondOption>, 19> kSecondOptions{{
    {"-version", 8, S::kVersion, false, true},
    {"-shutdown", 9, S::kShutdown, false, true},
    {"-start", 6, S::kStart, false, true},
    {"-restart", 8, S::kRestart, false, true},
    {"-reload", 7, S::kReload, false, true},
    {"-schema", 7, S::kSchema, false, true},
    {"-crc_check", 10, S::kCrcCheck, false, true},
    {"-import", 7, S::kImport, true, true},
    {"-nostart", 8, S::kNoStart, false, false},
    {"-yes", 4, S::kYes, false, false},
    {"-nobackup", 9, S::kNoBackup, false, false},
    {"-emptydb", 4, S::kEmptyDb, false, true},
    {"-fastimport", 11, S::kFastImport, true, true},
    {"-h", 2, S::kHelp, false, true},
    {"-?", 2, S::kQuestion, false, true},
    {"-update", 7, S::kUpdate, false, true},
    {"-update_force", 13, S::kUpdateForce, false, true},
    {"-quickuninstall", 15, S::kQuickUninstall, false, true},
    {"-restore_to", 11, S::kRestoreTo, true, true},
}};

// The result points into the table itself, so the table must outlive it; both tables here are
// namespace constants. Null means that no row matched, which both passes treat as an argument to
// step over.
template <typename Id, std::size_t N>
const OptionRow<Id>* find_option(const std::array<OptionRow<Id>, N>& table, std::string_view argument) {
  if (argument.empty() || argument[0] != '-') return nullptr;
  for (const auto& row : table)
    if (option_matches(argument, row.name, row.significant)) return &row;
  return nullptr;
}

// "-path" would otherwise swallow the following option as its value.
bool value_present(const std::vector<std::string>& arguments, std::size_t next) {
  return next < arguments.size();
}

}  // namespace

// With "-detach" and 5, the argument "-deta" agrees at indexes 0 to 4 and matches, while "-det"
// yields '\0' against 'a' at index 4 and fails.
bool option_matches(std::string_view argument, std::string_view name, int significant) {
  std::size_t n = static_cast<std::size_t>(significant);
  // The bounded comparison also compares the terminating zero when either
  // text is shorter than n.
  for (std::size_t i = 0; i < n; ++i) {
    char a = i < argument.size() ? lower(argument[i]) : '\0';
    char b = i < name.size() ? lower(name[i]) : '\0';
    if (a != b) return false;
    // This must follow the mismatch test: at this point a and b are equal, so a zero in one means
    // both texts have ended together. Without it the loop would go on comparing zeros up to n.
    if (a == '\0') return true;
  }
  // All n characters agreed and whatever follows them is not looked at, so "-versionx" still
  // selects "-version".
  return true;
}

// Arguments are applied from left to right, so a later option overwrites the fields an earlier one
// set. Arguments without a row here, such as the second pass's commands, are stepped over without
// an error.
FirstPass parse_first_pass(const std::vector<std::string>& arguments) {
  FirstPass pass;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto* row = find_option(kFirstOptions, arguments[i]);
    if (row == nullptr) continue;
    switch (row->id) {
      // Returning at once leaves the arguments after this one unread, while the fields set by
      // earlier ones stay in the result.
      case F::kVersion: pass.version = true; return pass;
      case F::kForce: pass.force = true; break;
      // Because this also sets the echo level and the attached flag, order counts: "-debug -run"
      // ends with file level 2 and echo level -1, but "-run -debug" ends with 2 for both. Likewise
      // "-detach -run" is attached and "-run -detach" is not.
      case F::kRun: pass.run_mode = 1; pass.echo_level = -1; pass.attached = true; break;
      case F::kSpawn: pass.run_mode = 2; break;
      case F::kDetach: pass.attached = false; break;
      case F::kTest: pass.attached = true; break;
      case F::kDebug: pass.file_level = pass.echo_level = 2; pass.level_given = true; break;
      case F::kInfo: pass.file_level = pass.echo_level = 1; pass.level_given = true; break;
      case F::kError: pass.file_level = pass.echo_level = 0; pass.level_given = true; break;
      case F::kEdebug: pass.file_level = pass.echo_level = 3; pass.edebug = true; break;
      case F::kLdap: pass.run_mode = 1; break;
      case F::kPath:
        if (!value_present(arguments, i + 1)) {
          // The flag lets the caller tell a "-path" without a value from no "-path" at all, since
          // the directory is empty in both cases.
          pass.path_missing = true;
          return pass;
        }
        // Advancing i consumes the value, so the loop doesn't examine it as an option. When
        // "-path" is repeated, the last directory stays.
        pass.settings_directory = arguments[++i];
        break;
      case F::kInstall:
      case F::kUninstall:
      case F::kQuickInstall: pass.installer = true; return pass;
    }
  }
  return pass;
}

// Unlike the first pass, this one doesn't stop at a command: every recognised option becomes an
// action, so several commands in one line are all kept, in order.
SecondPass parse_second_pass(const std::vector<std::string>& arguments) {
  SecondPass pass;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The first pass's options take values too; skip them so that a path
    // is never read as a command.
    if (option_matches(arguments[i], "-path", 5)) {
      // Together with the loop's own increment this steps over two arguments. When "-path" is the
      // last one, i merely ends beyond the size and the loop stops.
      ++i;
      continue;
    }
    const auto* row = find_option(kSecondOptions, arguments[i]);
    if (row == nullptr) continue;
    SecondAction action{row->id, row->done, std::nullopt, std::nullopt};
    // If the value is missing the action is still recorded, with an empty optional, so whoever
    // runs the actions must test it before use. For "-restore_to dir" the value is "dir" and the
    // second value stays empty.
    if (row->takes_value && i + 1 < arguments.size()) action.value = arguments[++i];
    // The backup folder, then the time.
    if (row->id == S::kRestoreTo && action.value && i + 1 < arguments.size()) action.second_value = arguments[++i];
    // The three switches are set as flags besides being listed as actions, so they hold for the
    // whole run wherever they stand: "-emptydb -yes" and "-yes -emptydb" give the same flags.
    if (row->id == S::kNoStart) pass.no_start = true;
    if (row->id == S::kYes) pass.yes = true;
    if (row->id == S::kNoBackup) pass.no_backup = true;
    // Once set, this is not cleared by later options; a single row marked done is enough.
    if (row->done) pass.command_done = true;
    pass.actions.push_back(std::move(action));
  }
  return pass;
}

std::string version_text(std::string_view operating_system) {
  // The three texts are cut at 200 characters each and the fixed labels and line ends add 44, so
  // at most 644 characters plus the terminating zero are written.
  char text[800];
  // A string_view need not end in a zero, which "%s" with a precision beyond its length would rely
  // on; the temporary string supplies one and lives until the call returns.
  std::snprintf(text, sizeof text, "Version: %.200s\nSystem Build: %.200s\nOperating System: %.200s\n",
                kProductVersion, kSystemBuild, std::string(operating_system).c_str());
  return text;
}

std::string usage_text() {
  constexpr const char* kServer = "Kestrune";
  // One buffer serves all the formatted lines, so each must be appended to the text before the
  // next call overwrites it.
  char line[300];
  std::string text;
  std::snprintf(line, sizeof line, "Welcome to %.200s\n\n", "Server v2.0e");
  text += line;
  text += "Layout: server -version\n";
  text += "\n";
  text += " -version                  | Displays version Information\n";
  text += " -schema                   | This will test the schema files with database\n";
  text += "\n";
  std::snprintf(line, sizeof line, " -path <path>              | This will tell %s to run were teh ini file\n", kServer);
  text += line;
  text += "                           | is located at the path provided\n";
  text += "\n";
  text += " -nostart                  | This will stop the Database being started automatically.\n";
  text += " -yes                      | Answer Yes to the Questions.\n";
  text += " -emptydb                  | This will empty the entire database.\n";
  text += " -fastimport <file.ldiff>  | This will import the ldiff file\n";
  text += "\n";
  std::snprintf(line, sizeof line, " -shutdown\t                | This will shutdown %s\n", kServer);
  text += line;
  std::snprintf(line, sizeof line, " -start                    | This will start %s\n", kServer);
  text += line;
  std::snprintf(line, sizeof line, " -restart (or -reload)     | This will shutdown and restart %s\n", kServer);
  text += line;
  text += "\n";
  text += " -restore_to <backup folder> \"yyyy-mm-dd HH:MM:SS\"\n";
  text += "                           | Restores the backup, then replays the changes\n";
  text += "                           | made after it up to that time (server stopped)\n";
  return text;
}

}  // namespace kestrune::core
