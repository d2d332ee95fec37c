// The command line: options matched by their significant length in two
// passes (the first before the settings are read, the second after the log
// is set up), the version lines and the usage text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core {

// True when `argument` selects the option `name`: its first `significant`
// characters equal the option's, letters in any case. With a significant
// length equal to the name's a longer argument matches too; with one beyond
// it the whole argument must equal the name.
bool option_matches(std::string_view argument, std::string_view name, int significant);

enum class FirstOption { kVersion, kForce, kRun, kSpawn, kDetach, kTest, kDebug, kInfo, kError, kEdebug, kLdap, kPath,
                         kInstall, kUninstall, kQuickInstall };
enum class SecondOption { kVersion, kShutdown, kStart, kRestart, kReload, kSchema, kCrcCheck, kImport, kNoStart, kYes,
                          kEmptyDb, kFastImport, kHelp, kQuestion, kUpdate, kUpdateForce, kQuickUninstall, kNoBackup,
                          kRestoreTo };

template <typename Id>
struct OptionRow {
  const char* name;
  int significant;
  Id id;
  bool takes_value;
  bool done;  // the command keeps the server from starting in this run
};

struct FirstPass {
  bool version = false;
  bool force = false;
  int run_mode = 0;
  bool attached = true;
  int file_level = 1;
  int echo_level = -1;
  bool level_given = false;
  bool edebug = false;
  std::optional<std::string> settings_directory;
  bool path_missing = false;  // -path came without its value
  bool installer = false;     // an installer option was given
};

// Options in argument order (the program name is not part of `arguments`).
FirstPass parse_first_pass(const std::vector<std::string>& arguments);

struct SecondAction {
  SecondOption option;
  bool done;
  std::optional<std::string> value;  // for -import, -fastimport and -restore_to
  std::optional<std::string> second_value;  // -restore_to: the time
};

struct SecondPass {
  std::vector<SecondAction> actions;  // in argument order
  bool no_start = false;
  bool yes = false;
  bool no_backup = false;  // -nobackup: -emptydb deletes instead of keeping the files
  bool command_done = false;
};

SecondPass parse_second_pass(const std::vector<std::string>& arguments);

// The three "Version:", "System Build:", "Operating System:" lines.
std::string version_text(std::string_view operating_system);
std::string usage_text();

inline constexpr const char* kProductVersion = "Kestrune v2.0e";
inline constexpr const char* kSystemBuild = "3";

}  // namespace kestrune::core
