// Loading the "shell" lines and deciding per DN and operation.
#include "ldap/service/shell_table.h"

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "store/dn.h"

namespace kestrune::ldap {
namespace {

// One table serves both directions: operation_code reads word to code, shell_operation_word code
// to word. Compare goes by the word "check" in the settings.
struct OperationWord {
  const char* word;
  int code;
};
constexpr OperationWord kOperationWords[] = {
    {"add", kShellAdd},       {"modify", kShellModify}, {"delete", kShellDelete},
    {"search", kShellSearch}, {"modrn", kShellModrn},   {"check", kShellCompare},
};

// Zero is no operation's code, so it can stand for an unknown word; add_line rejects the line on
// it.
int operation_code(std::string_view word) {
  for (const OperationWord& row : kOperationWords)
    if (foundation::equals_ignore_case(word, row.word)) return row.code;
  return 0;
}

// Looks for each word anywhere in the text, so flags combine with any separator: "ldap,terminate"
// gives 1 | 4 = 5. Text that matches none of the words is ignored.
int flags_of(std::string_view word) {
  int flags = 0;
  if (foundation::find_ignore_case(word, "ldap") != std::string_view::npos) flags |= kShellFlagLdap;
  if (foundation::find_ignore_case(word, "process") != std::string_view::npos) flags |= kShellFlagProcess;
  if (foundation::find_ignore_case(word, "terminate") != std::string_view::npos) flags |= kShellFlagTerminate;
  return flags;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A "*suffix" pattern keeps its suffix in the DN normal form, so it is
// written as freely as a DN is ("ou=x, dc=y" covers "ou=x,dc=y").
std::string normal_pattern(std::string_view pattern) {
  std::string lower = foundation::lower_copy(pattern);
  // Only a star followed by plain text can be treated as a DN suffix. A bare "*", a pattern
  // without a leading star or one with further wildcards is just lower-cased.
  if (lower.size() < 2 || lower[0] != '*' || lower.find_first_of("*?", 1) != std::string::npos) return lower;
  // The comma after the star is set aside, since the DN parser should see only the suffix, and is
  // put back afterwards: "*,OU=x, DC=y" becomes "*,ou=x,dc=y".
  bool comma = lower[1] == ',';
  std::optional<std::string> suffix = store::dn_normal_form(std::string_view(lower).substr(comma ? 2 : 1));
  if (!suffix) return lower;
  return "*" + std::string(comma ? "," : "") + foundation::lower_copy(*suffix);
}

// Reads four fields: module, pattern, operation with command, and optional flags. All checks come
// before the table is touched, so a rejected line leaves no half-filled entry or empty module
// behind.
bool add_line(ShellTable& table, const std::string& line) {
  foundation::TokenCursor cursor(line);
  auto module = foundation::split_quoted(cursor, " \t");
  auto pattern = foundation::split_quoted(cursor, " \t");
  auto operation_field = foundation::split_quoted(cursor, " \t");
  auto flags = foundation::split_quoted(cursor, " \t");
  if (!module || !pattern || !operation_field || module->empty() || pattern->empty()) return false;
  std::string_view field = *operation_field;
  // Only the first separator counts, so a command may hold blanks and equals signs: "add=/bin/run
  // a=b" splits into "add" and "/bin/run a=b".
  std::size_t split = field.find_first_of(" \t=");
  if (split == std::string_view::npos) return false;
  int code = operation_code(field.substr(0, split));
  std::string_view command = trim(field.substr(split + 1));
  if (code == 0 || command.empty()) return false;

  std::vector<ShellPatternEntry>& entries = table.modules[foundation::lower_copy(*module)];
  std::string lower_pattern = normal_pattern(*pattern);
  // Only the same pattern shares an entry: merging a line into an earlier,
  // wider pattern would widen what its command covers.
  ShellPatternEntry* entry = nullptr;
  for (ShellPatternEntry& existing : entries)
    if (existing.pattern == lower_pattern) entry = &existing;
  if (entry == nullptr) {
    entries.push_back(ShellPatternEntry{lower_pattern, {}});
    // The pointer is taken after push_back, which may move the whole vector.
    entry = &entries.back();
  }
  // A later line for the same pattern and operation overwrites the earlier one, while the entry
  // keeps its original place in the search order. Codes end at 7, so the index fits the eight
  // slots.
  ShellCommand& slot = entry->commands[static_cast<std::size_t>(code)];
  slot.set = true;
  slot.disabled = foundation::equals_ignore_case(command, "none");
  slot.command = slot.disabled ? std::string() : std::string(command);
  slot.flags = flags ? flags_of(*flags) : 0;
  return true;
}

}  // namespace

ShellTable load_shell_table(const std::vector<std::string>& lines) {
  ShellTable table;
  for (const std::string& line : lines)
    if (!add_line(table, line)) foundation::log_debug("Incorrect INI setting - 'shell %s'", line.c_str());
  return table;
}

ShellTable load_shell_table(const foundation::IniStore& settings) {
  return load_shell_table(settings.values("shell"));
}

std::string_view shell_operation_word(int operation) {
  for (const OperationWord& row : kOperationWords)
    if (row.code == operation) return row.word;
  return "";
}

bool shell_pattern_covers(std::string_view pattern, std::string_view normal_dn) {
  std::string dn = store::dn_key(normal_dn);
  std::string lower = foundation::lower_copy(pattern);
  // "*suffix" with no other wildcard: the suffix itself or an entry below it.
  if (lower.size() > 1 && lower[0] == '*' && lower.find_first_of("*?", 1) == std::string::npos) {
    // With the comma the suffix entry itself is left out: "*,dc=x" covers "ou=a,dc=x" but not
    // "dc=x", while "*dc=x" covers both.
    bool children_only = lower[1] == ',';
    std::string_view suffix = std::string_view(lower).substr(children_only ? 2 : 1);
    if (dn == suffix) return !children_only;
    // The length test comes first so that the subtractions cannot wrap. For "ou=a,dc=x" and the
    // suffix "dc=x" the lengths are 9 and 4, and the character at 9 - 4 - 1 = 4 is the comma that
    // marks the RDN boundary.
    return dn.size() > suffix.size() && dn.compare(dn.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           dn[dn.size() - suffix.size() - 1] == ',';
  }
  // Patterns of any other shape get a general wildcard match, which knows nothing of RDN
  // boundaries.
  return foundation::wildcard_match(dn, lower);
}

ShellDecision shell_decide(const ShellTable& table, std::string_view module, std::string_view normal_dn,
                           int operation) {
  // Keeps the index within the eight command slots, so callers may pass any number.
  if (operation <= 0 || operation >= 8) return {};
  auto found = table.modules.find(foundation::lower_copy(module));
  if (found == table.modules.end()) return {};
  for (const ShellPatternEntry& entry : found->second) {
    const ShellCommand& command = entry.commands[static_cast<std::size_t>(operation)];
    // A covering pattern without a command for this operation does not end the search. Among those
    // that have one the earliest line wins, so a narrow rule must stand before a wider one for the
    // same operation.
    if (!command.set || !shell_pattern_covers(entry.pattern, normal_dn)) continue;
    if (command.disabled) return {ShellVerdict::kDisabled, &command};
    return {ShellVerdict::kCommand, &command};
  }
  return {};
}

}  // namespace kestrune::ldap
