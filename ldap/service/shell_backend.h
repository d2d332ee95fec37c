// Running a shell entry: the request text goes to a fresh program (one per
// request) and its reply decides whether the server goes on, is done, takes
// the program's new data, or fails the request.
//
// The one idea: the program is bounded in time and in output. A deadline
// (setting `shell_timeout`, seconds) and a cap (`shell_max_output`, bytes)
// end a child that hangs or floods; it is always reaped, and the request
// fails with a message instead of holding the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ldap/service/shell_request.h"
#include "ldap/service/shell_table.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::ldap {

struct ShellLimits {
  int deadline_ms = 10000;
  std::size_t output_cap = 16u << 20;
};
ShellLimits shell_limits(const foundation::IniStore& settings);

class Users;

// Where a request meets the shell table: the table in force (null: none),
// its limits, the module the request came in on, the folder for request
// texts, and the users a program's LDAPAUTH and LDAPEXISTS are checked
// against.
struct ShellSite {
  std::shared_ptr<const ShellTable> table;
  ShellLimits limits;
  std::string module_name;
  std::string temp_path;
  std::shared_ptr<Users> users;
};

// What the reply may ask of the caller.
struct ShellHooks {
  // LDAPAUTH: true when the user and password are valid (the caller then
  // acts with that user's rights). Unset: the caller cannot take new rights.
  std::function<bool(std::string_view user, std::string_view password)> authenticate;
  // LDAPEXISTS: true when the user exists in "user.dat" or as an entry.
  std::function<bool(std::string_view user)> user_exists;
  bool takes_new_data = true;
};

// Outcomes of a run.
inline constexpr int kShellGoOn = 0;
inline constexpr int kShellDone = 1;
inline constexpr int kShellNewData = 2;
inline constexpr int kShellFailed = -1;

struct ShellRunResult {
  int outcome = kShellFailed;
  int failure_code = 1;  // the LDAP result a failure answers with
  std::string message;
  std::optional<ShellRequest> new_data;  // with kShellNewData
  bool close_connection = false;         // TERMINATE, or the entry's terminate flag
};

// Writes the request text to a new "shell_XXXXXX" file in `temp_path`
// (mode 0600); the path, or nothing (compare has no text, or no file could
// be made).
std::optional<std::string> shell_write_request(const ShellRequest& request, const std::string& temp_path);
// Removes it, retrying up to 5 times.
void shell_remove_request(const std::string& path);

// Runs `command` with the request text at `request_path`; an "ldap" entry
// hands `request` on to the servers its command lists instead.
ShellRunResult shell_run(const ShellCommand& command, int operation, const std::string& request_path,
                         const ShellHooks& hooks, const ShellLimits& limits, const ShellRequest* request = nullptr);

// The hand-on of an "ldap" entry: "<host[:port]>[/<host[:port]>...] [bind DN [password]]".
ShellRunResult shell_hand_on(const ShellCommand& command, const ShellRequest& request, const ShellLimits& limits);

// Reads a program's reply lines (trailing blanks and line ends already
// removed) into a result; `code` starts at 1. Split out of shell_run so the
// reply rules are tested without a program.
class ShellReplyReader {
 public:
  ShellReplyReader(int operation, const ShellCommand& command, const ShellHooks& hooks);
  // False once the reply has ended ("." or "...FINISHED.").
  bool line(std::string_view text);
  ShellRunResult finish();

 private:
  enum class State { kBeforeResult, kResult, kNewData, kIgnore };
  int operation_;
  const ShellCommand& command_;
  const ShellHooks& hooks_;
  State state_ = State::kBeforeResult;
  int code_ = 1;
  std::string info_;
  bool close_ = false;
  ShellRequest new_data_;
  bool have_new_data_ = false;
};

}  // namespace kestrune::ldap
