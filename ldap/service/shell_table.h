// The shell table: which subtrees of which LDAP module are handed to an
// external program (or refused) for which operation, read from the "shell"
// settings lines.
//
// The one idea: a pattern names DNs in their normal form, compared without
// letter case, and a leading "*" stops at an RDN boundary, so a rule that
// disables "*ou=secret,dc=example,dc=com" can never be dodged by spelling the
// DN differently, and never reaches "ou=notsecret,dc=example,dc=com".
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::ldap {

// Operation codes the handlers pass.
inline constexpr int kShellAdd = 1;
inline constexpr int kShellModify = 2;
inline constexpr int kShellDelete = 4;
inline constexpr int kShellSearch = 5;
inline constexpr int kShellModrn = 6;
inline constexpr int kShellCompare = 7;

// Flags of a command.
inline constexpr int kShellFlagLdap = 1;       // hand the request to another LDAP server
inline constexpr int kShellFlagProcess = 2;    // the program only pre-processes
inline constexpr int kShellFlagTerminate = 4;  // close the client's connection afterwards

struct ShellCommand {
  bool set = false;
  bool disabled = false;  // the command "none"
  std::string command;
  int flags = 0;
};

struct ShellPatternEntry {
  std::string pattern;  // lower case, as written
  std::array<ShellCommand, 8> commands;  // by operation code
};

struct ShellTable {
  // Lower-cased module name to its entries, in the order of the lines.
  std::map<std::string, std::vector<ShellPatternEntry>> modules;
  bool empty() const { return modules.empty(); }
};

// Reads every "shell" line; malformed lines are logged at level 2 as
// "Incorrect INI setting - 'shell %s'" and skipped.
ShellTable load_shell_table(const std::vector<std::string>& lines);
ShellTable load_shell_table(const foundation::IniStore& settings);

// The operation word of a code ("add", ...), or "" for none.
std::string_view shell_operation_word(int operation);

enum class ShellVerdict { kNone, kDisabled, kCommand };
struct ShellDecision {
  ShellVerdict verdict = ShellVerdict::kNone;
  const ShellCommand* command = nullptr;  // with kCommand; points into the table
};

// The first entry of `module` whose pattern covers `normal_dn` (the DN's
// normal form) and that has a command for `operation` decides.
ShellDecision shell_decide(const ShellTable& table, std::string_view module, std::string_view normal_dn,
                           int operation);

// True when `pattern` covers `normal_dn`, both compared without letter case.
bool shell_pattern_covers(std::string_view pattern, std::string_view normal_dn);

}  // namespace kestrune::ldap
