// One program per request: write the text, read the reply under a deadline,
// map the reply's code to an outcome.
#include "ldap/service/shell_backend.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/spawn.h"
#include "foundation/strings.h"
#include "ldap/client/ldap_client.h"
#include "platform/files.h"

namespace kestrune::ldap {
namespace {

// Carries one request to an outside program or another LDAP server and turns the answer into a
// ShellRunResult. shell_write_request puts the request text in a file; shell_run reads that file,
// writes it to the child's input and passes the reply line by line to a ShellReplyReader, whose
// finish gives the outcome. An entry with kShellFlagLdap leaves that path at once for
// shell_hand_on, which uses the first server where connect succeeds. The file stays the caller's:
// shell_run does not delete it, so shell_remove_request has to be called afterwards.
constexpr std::size_t kReplyLineSize = 1024;
// Bounds both the creation and the removal of request files, so a change here alters both.
constexpr int kCreateAttempts = 5;

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && foundation::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view strip_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A file that cannot be opened reads as an empty string; no error reaches the caller.
std::string read_file(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream all;
  all << input.rdbuf();
  return all.str();
}

// Leaves failure_code at its default of 1 and close_connection false. A caller that needs another
// LDAP code sets it afterwards, as shell_hand_on does with 53.
ShellRunResult failure(std::string message) {
  ShellRunResult result;
  result.outcome = kShellFailed;
  result.message = std::move(message);
  return result;
}

// Reads from the process object, so shell_run calls it before sp_close.
void log_error_output(const foundation::SpawnedProcess& process) {
  if (process.error_output.empty()) return;
  foundation::TokenCursor cursor(process.error_output);
  while (auto line = foundation::split_token(cursor, "\r\n")) {
    std::string text(*line);
    foundation::log_debug("SHELL: stderr: %s", text.c_str());
  }
}

}  // namespace

// A zero or negative setting keeps the default from ShellLimits; it does not mean "no limit".
ShellLimits shell_limits(const foundation::IniStore& settings) {
  ShellLimits limits;
  long seconds = settings.get_int("shell_timeout", 10);
  // Capping before the multiplication keeps the result within an int: 7200 seconds becomes 3600,
  // stored as 3600000 ms.
  if (seconds > 0) limits.deadline_ms = static_cast<int>(std::min(seconds, 3600L) * 1000);
  long cap = settings.get_int("shell_max_output", 16L << 20);
  if (cap > 0) limits.output_cap = static_cast<std::size_t>(cap);
  return limits;
}

// Returns nothing in two cases: the operation has no text form, which is not logged, or every
// attempt to make the file failed, which is.
std::optional<std::string> shell_write_request(const ShellRequest& request, const std::string& temp_path) {
  std::optional<std::string> text = shell_request_text(request);
  if (!text) return std::nullopt;
  // An empty path becomes "." first, because back() on the next line needs a non-empty string.
  std::string folder = temp_path.empty() ? std::string(".") : temp_path;
  if (folder.back() != '/') folder += '/';
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path;
    int fd = foundation::create_unique_file(folder + "shell_XXXXXX", path);
    if (fd >= 0) {
      bool written = platform::write_all(fd, text->data(), text->size());
      platform::close_descriptor(fd);
      if (written) return path;
      // A file that was created but not fully written is removed before the next attempt, so no
      // partial request stays behind.
      std::remove(path.c_str());
    }
    // Also runs after the last attempt, so five failures cost at least 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  foundation::log_error("SHELL: Failed to create temp account {%s}", folder.c_str());
  return std::nullopt;
}

void shell_remove_request(const std::string& path) {
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    // A file that is already gone counts as removed, so calling this twice for one path is
    // harmless.
    if (std::remove(path.c_str()) == 0 || !foundation::file_exists(path)) {
      if (attempt > 1) foundation::log_debug("Took %d attempt to remove file '%s'", attempt, path.c_str());
      return;
    }
    std::this_thread::yield();
  }
  foundation::log_error("*** Failed to remove file '%s'", path.c_str());
}

// Keeps references to command and hooks, so both must outlive the reader.
ShellReplyReader::ShellReplyReader(int operation, const ShellCommand& command, const ShellHooks& hooks)
    : operation_(operation), command_(command), hooks_(hooks) {
  // shell_apply_new_data picks its rules by this operation, so it has to be set before the first
  // data line arrives.
  new_data_.operation = operation;
}

// Moves through the states in one direction: lines before RESULT are skipped, the result block
// runs to the first blank line, and what follows is either new data or ignored. For example
// "RESULT", "code: -1", "", "dn: cn=a", "." ends in kNewData with the dn set, and finish then
// reports kShellNewData.
bool ShellReplyReader::line(std::string_view text) {
  if (text.starts_with(".") || starts_with_ignore_case(text, "...FINISHED.")) return false;
  switch (state_) {
    case State::kBeforeResult:
      if (foundation::equals_ignore_case(text, "RESULT")) state_ = State::kResult;
      return true;
    case State::kIgnore:
      return true;
    case State::kResult:
      if (text.empty()) {
        // The decision falls at the blank line, so "code: -1" has to come before it. When the
        // caller takes no new data the rest is ignored, and finish turns the -1 into a failure.
        bool new_data = code_ == -1 && hooks_.takes_new_data;
        if (new_data) foundation::log_debug("%s", "SHELL: Reading in NEW data");
        state_ = new_data ? State::kNewData : State::kIgnore;
      } else if (starts_with_ignore_case(text, "code:")) {
        code_ = std::atoi(std::string(skip_blanks(text.substr(5))).c_str());
      } else if (starts_with_ignore_case(text, "info:")) {
        info_ = std::string(skip_blanks(text.substr(5)));
      } else if (starts_with_ignore_case(text, "TERMINATE:")) {
        // Only ever sets the flag; a later "TERMINATE: 0" does not take it back.
        if (std::atoi(std::string(skip_blanks(text.substr(10))).c_str()) != 0) close_ = true;
      } else if (starts_with_ignore_case(text, "LDAPAUTH:")) {
        foundation::TokenCursor cursor(text.substr(9));
        auto user = foundation::split_token(cursor, " \t");
        auto password = foundation::split_token(cursor, " \t");
        if (!hooks_.authenticate) {
          foundation::log_info("%s", "SHELL: LDAPAUTH not support here");
        } else if (!user || !password) {
          foundation::log_info("%s", "SHELL: Missing 'username/password' on LDAPAUTH");
        } else {
          std::string name(*user);
          // Any change of rights happens inside the hook. The reader just logs the answer, and
          // code_ stays as it was either way.
          if (hooks_.authenticate(*user, *password))
            foundation::log_debug("SHELL: Change Authenation to '%s'", name.c_str());
          else
            foundation::log_info("SHELL: Invalid LDAPAUTH - User '%s'", name.c_str());
        }
      }
      return true;
    case State::kNewData:
      if (starts_with_ignore_case(text, "LDAPEXISTS:")) {
        foundation::TokenCursor cursor(text.substr(11));
        auto user = foundation::split_token(cursor, " \t");
        std::string name = user ? std::string(*user) : std::string();
        if (!user) foundation::log_info("%s", "SHELL: Missing 'username' on LDAPEXISTS");
        // A missing user name or an unset hook takes the same path as an unknown user.
        if (user && hooks_.user_exists && hooks_.user_exists(*user)) {
          foundation::log_debug("SHELL: Valid LDAPEXISTS - User '%s'", name.c_str());
        } else {
          foundation::log_info("SHELL: Invalid LDAPEXISTS - User '%s'", name.c_str());
          // Overrides the program's -1 with 49, the LDAP code for invalid credentials. Dropping
          // the data and moving to kIgnore keeps later lines from bringing it back.
          code_ = 49;
          info_ = "Invalid Username/Password";
          have_new_data_ = false;
          state_ = State::kIgnore;
        }
      } else if (shell_apply_new_data(new_data_, text)) {
        // Set only by a line that was understood, so a reply of nothing but unknown lines still
        // counts as having no data.
        have_new_data_ = true;
      }
      return true;
  }
  return true;
}

// Call it once, after the last line: it moves new_data_ out of the reader. If the reply never
// reached a code line, code_ is still 1 and the run fails.
ShellRunResult ShellReplyReader::finish() {
  ShellRunResult result;
  result.close_connection = close_ || (command_.flags & kShellFlagTerminate) != 0;
  char message[700];
  // In LDAP 6 is compareTrue, a success like 0. The entry's process flag then decides whether the
  // server still carries out the request itself.
  if (code_ == 0 || code_ == 6) {
    result.outcome = (command_.flags & kShellFlagProcess) != 0 ? kShellGoOn : kShellDone;
  } else if (code_ == -1 && have_new_data_) {
    result.outcome = kShellNewData;
    result.new_data = std::move(new_data_);
  } else if (code_ == -1) {
    // snprintf cuts the text to the buffer, so a long info line from the program shortens the
    // message and cannot overrun it.
    std::snprintf(message, sizeof message, "SHELL: %d - %s | no data returned?", code_, info_.c_str());
    foundation::log_error("%s", "SHELL: NO new_data fields provided??");
    result.outcome = kShellFailed;
    result.message = message;
  } else {
    std::snprintf(message, sizeof message, "SHELL: %d - %s", code_, info_.c_str());
    result.outcome = kShellFailed;
    result.message = message;
  }
  return result;
}

ShellRunResult shell_run(const ShellCommand& command, int operation, const std::string& request_path,
                         const ShellHooks& hooks, const ShellLimits& limits, const ShellRequest* request) {
  // This branch starts no program and ignores request_path; it needs the request itself, which is
  // null by default.
  if ((command.flags & kShellFlagLdap) != 0) {
    if (request == nullptr) return failure("SHELL: 1 - no request to hand on");
    return shell_hand_on(command, *request, limits);
  }
  const char* shown = command.command.c_str();
  foundation::log_info("SHELL: Spawning process {%s}", shown);
  foundation::SpawnOptions options;
  options.output_cap = limits.output_cap;
  options.write_wait_ms = limits.deadline_ms;
  std::unique_ptr<foundation::SpawnedProcess> process = foundation::sp_open(command.command, options);
  if (!process) {
    foundation::log_error("SHELL: Failed to spawn Process off {%s}", shown);
    return failure("Failed to correctly call SHELL command");
  }
  // The clock starts before the request is written, so time spent writing counts against the
  // reply.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.deadline_ms);

  std::string request_text = read_file(request_path);
  foundation::TokenCursor cursor(request_text);
  bool input_open = true;
  while (auto request_line = foundation::split_token(cursor, "\r\n")) {
    std::string text(*request_line);
    foundation::log_debug("SHELL: <-- %s", text.c_str());
    // After the first failed write the rest is logged but not sent. The reply is still read, since
    // a program may answer without taking all its input.
    if (input_open && foundation::sp_write(process.get(), text + "\r\n") < 0) input_open = false;
  }
  // A line holding the single octet 0xFF closes the input. add_value_line turns a value with that
  // octet into base64, so a value cannot be taken for this line.
  if (input_open) foundation::sp_write(process.get(), std::string("\n\xFF\n"));
  // Programs that read their input to its end finish too.
  foundation::sp_end_input(process.get());

  foundation::log_debug("%s", "SHELL: Reading Data");
  ShellReplyReader reader(operation, command, hooks);
  foundation::SpawnLineBuffer pending;
  std::string raw;
  bool timed_out = false;
  for (;;) {
    long got = foundation::sp_gets(process.get(), raw, kReplyLineSize, pending);
    // No line can mean three things: the output has ended, the deadline has passed, or nothing has
    // come yet, in which case the loop asks again.
    if (got < 0) {
      if (foundation::sp_at_end(process.get())) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      continue;
    }
    std::string text(strip_line_end(raw));
    foundation::log_debug("SHELL: --> '%s'", text.c_str());
    if (!reader.line(text)) break;
  }
  // Copied now because sp_close takes the process further down, and the flag is needed after that.
  bool overflowed = process->overflowed;
  if (!timed_out && !overflowed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The program gets only what is left of the deadline to exit. The difference can already be
    // negative, hence the floor of 0.
    foundation::sp_wait(process.get(), static_cast<int>(std::max<long>(0, left.count())));
  }
  log_error_output(*process);
  foundation::sp_close(process);
  foundation::log_debug("%s", "SHELL: Finished Reading Data");
  if (timed_out) {
    foundation::log_error("SHELL: Possible runaway spawn process {%s}", shown);
    return failure("SHELL: 1 - the program gave no complete answer in time");
  }
  // Checked before finish, so an answer that hit the cap fails even if the lines read so far
  // carried "code: 0".
  if (overflowed) return failure("SHELL: 1 - the program's answer was larger than shell_max_output");
  return reader.finish();
}

namespace {

struct HandOnTarget {
  std::vector<std::pair<std::string, int>> servers;
  std::string bind_dn;
  std::string password;
};

// The first word lists the servers, the second is the bind DN, the third the password. "a:1389/b
// cn=x pw" gives servers a on 1389 and b on 389, bind DN "cn=x" and password "pw". An empty
// command gives no servers.
HandOnTarget hand_on_target(const std::string& command) {
  HandOnTarget target;
  std::vector<std::string> words = foundation::split_command_line(command);
  if (words.size() > 1) target.bind_dn = words[1];
  if (words.size() > 2) target.password = words[2];
  if (words.empty()) return target;
  foundation::TokenCursor cursor(words[0]);
  while (auto server = foundation::split_token(cursor, "/\\")) {
    std::string host(*server);
    int port = 389;
    std::size_t colon = host.rfind(':');
    // A host with "]" is not split, so an address such as [::1] is not cut at one of its own
    // colons.
    if (colon != std::string::npos && host.find(']') == std::string::npos) {
      port = std::atoi(host.c_str() + colon + 1);
      host.resize(colon);
    }
    // Catches a port that atoi reads as 0, such as "host:" or "host:abc".
    if (port <= 0) port = 389;
    target.servers.emplace_back(host, port);
  }
  return target;
}

// The request's changes as the client sends them: consecutive values of one
// operation and attribute travel together.
std::vector<LdapChange> client_changes(const ShellRequest& request) {
  std::vector<LdapChange> changes;
  for (const ShellChange& change : request.changes) {
    if (changes.empty() || changes.back().operation != change.operation ||
        !foundation::equals_ignore_case(changes.back().type, change.attribute))
      changes.push_back(LdapChange{change.operation, change.attribute, {}});
    // An empty value still leaves its change in the list, with no values; a delete in this form
    // names the whole attribute.
    if (!change.value.empty()) changes.back().values.push_back(change.value);
  }
  return changes;
}

// Unlike client_changes this also joins values that are not neighbours: mail, cn, mail becomes two
// attributes, with both mail values in the first. The operation of each change is dropped.
std::vector<LdapAttribute> client_attributes(const ShellRequest& request) {
  std::vector<LdapAttribute> attributes;
  for (const LdapChange& change : client_changes(request)) {
    LdapAttribute* same = nullptr;
    for (LdapAttribute& attribute : attributes)
      if (foundation::equals_ignore_case(attribute.type, change.type)) same = &attribute;
    if (same == nullptr) {
      attributes.push_back(LdapAttribute{change.type, {}});
      // The pointer is taken after push_back, which may move the elements, and is looked up afresh
      // for each change.
      same = &attributes.back();
    }
    same->values.insert(same->values.end(), change.values.begin(), change.values.end());
  }
  return attributes;
}

}  // namespace

ShellRunResult shell_hand_on(const ShellCommand& command, const ShellRequest& request, const ShellLimits& limits) {
  ShellRunResult result;
  result.close_connection = (command.flags & kShellFlagTerminate) != 0;
  const bool process = (command.flags & kShellFlagProcess) != 0;
  if (request.operation == kShellSearch) {
    if (process) {
      result.outcome = kShellGoOn;
      return result;
    }
    // Answering success with no entries would pass for "nothing there".
    result = failure("SHELL: a search cannot be handed to another LDAP server");
    // 53 is unwillingToPerform, which tells the client that the server declined, in place of the
    // general code 1.
    result.failure_code = 53;
    return result;
  }
  HandOnTarget target = hand_on_target(command.command);
  LdapClient client;
  // Whole seconds with a floor of 1, so a deadline of 500 ms does not become a timeout of 0.
  client.set_timeout(std::max(1, limits.deadline_ms / 1000));
  // Stays -1 when the command lists no server, so the check after the loop fails the request
  // without an operation being sent.
  int code = -1;
  for (const auto& [host, port] : target.servers) {
    client.set_remote(host, port);
    // Servers are tried in the order listed. If none accepts, code and last_error come from the
    // last one.
    code = client.connect(target.bind_dn, target.password);
    if (code == 0) break;
  }
  char message[700];
  if (code != 0) {
    std::snprintf(message, sizeof message, "SHELL: %d - %s", code, client.last_error().c_str());
    return failure(message);
  }
  switch (request.operation) {
    case kShellAdd:
      code = client.add(request.dn, client_attributes(request));
      break;
    case kShellModify:
      code = client.modify(request.dn, client_changes(request));
      break;
    case kShellDelete:
      code = client.remove(request.dn);
      break;
    case kShellModrn:
      code = client.modify_dn(request.dn, request.new_rdn, request.delete_old_rdn,
                              request.new_superior ? std::optional<std::string_view>(*request.new_superior)
                                                   : std::optional<std::string_view>());
      break;
    default:
      code = client.compare(request.dn, "", "");
      break;
  }
  // Copied before disconnect, so the message does not depend on what disconnect does to the
  // client's state.
  std::string error = client.last_error();
  client.disconnect();
  if (code == 0 || code == 6) {
    result.outcome = process ? kShellGoOn : kShellDone;
    return result;
  }
  if (code == -1) {
    std::snprintf(message, sizeof message, "SHELL: %d - %s | no data returned?", code, error.c_str());
    foundation::log_error("%s", "SHELL: NO new_data fields provided??");
  } else {
    std::snprintf(message, sizeof message, "SHELL: %d - %s", code, error.c_str());
  }
  return failure(message);
}

}  // namespace kestrune::ldap
