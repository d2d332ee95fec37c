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
#include "platform/files.h"

namespace kestrune::ldap {
namespace {

constexpr std::size_t kReplyLineSize = 1024;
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

std::string read_file(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream all;
  all << input.rdbuf();
  return all.str();
}

ShellRunResult failure(std::string message) {
  ShellRunResult result;
  result.outcome = kShellFailed;
  result.message = std::move(message);
  return result;
}

void log_error_output(const foundation::SpawnedProcess& process) {
  if (process.error_output.empty()) return;
  foundation::TokenCursor cursor(process.error_output);
  while (auto line = foundation::split_token(cursor, "\r\n")) {
    std::string text(*line);
    foundation::log_debug("SHELL: stderr: %s", text.c_str());
  }
}

}  // namespace

ShellLimits shell_limits(const foundation::IniStore& settings) {
  ShellLimits limits;
  long seconds = settings.get_int("shell_timeout", 10);
  if (seconds > 0) limits.deadline_ms = static_cast<int>(std::min(seconds, 3600L) * 1000);
  long cap = settings.get_int("shell_max_output", 16L << 20);
  if (cap > 0) limits.output_cap = static_cast<std::size_t>(cap);
  return limits;
}

std::optional<std::string> shell_write_request(const ShellRequest& request, const std::string& temp_path) {
  std::optional<std::string> text = shell_request_text(request);
  if (!text) return std::nullopt;
  std::string folder = temp_path.empty() ? std::string(".") : temp_path;
  if (folder.back() != '/') folder += '/';
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path;
    int fd = foundation::create_unique_file(folder + "shell_XXXXXX", path);
    if (fd >= 0) {
      bool written = platform::write_all(fd, text->data(), text->size());
      platform::close_descriptor(fd);
      if (written) return path;
      std::remove(path.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  foundation::log_error("SHELL: Failed to create temp account {%s}", folder.c_str());
  return std::nullopt;
}

void shell_remove_request(const std::string& path) {
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    if (std::remove(path.c_str()) == 0 || !foundation::file_exists(path)) {
      if (attempt > 1) foundation::log_debug("Took %d attempt to remove file '%s'", attempt, path.c_str());
      return;
    }
    std::this_thread::yield();
  }
  foundation::log_error("*** Failed to remove file '%s'", path.c_str());
}

ShellReplyReader::ShellReplyReader(int operation, const ShellCommand& command, const ShellHooks& hooks)
    : operation_(operation), command_(command), hooks_(hooks) {
  new_data_.operation = operation;
}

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
        bool new_data = code_ == -1 && hooks_.takes_new_data;
        if (new_data) foundation::log_debug("%s", "SHELL: Reading in NEW data");
        state_ = new_data ? State::kNewData : State::kIgnore;
      } else if (starts_with_ignore_case(text, "code:")) {
        code_ = std::atoi(std::string(skip_blanks(text.substr(5))).c_str());
      } else if (starts_with_ignore_case(text, "info:")) {
        info_ = std::string(skip_blanks(text.substr(5)));
      } else if (starts_with_ignore_case(text, "TERMINATE:")) {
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
        if (user && hooks_.user_exists && hooks_.user_exists(*user)) {
          foundation::log_debug("SHELL: Valid LDAPEXISTS - User '%s'", name.c_str());
        } else {
          foundation::log_info("SHELL: Invalid LDAPEXISTS - User '%s'", name.c_str());
          code_ = 49;
          info_ = "Invalid Username/Password";
          have_new_data_ = false;
          state_ = State::kIgnore;
        }
      } else if (shell_apply_new_data(new_data_, text)) {
        have_new_data_ = true;
      }
      return true;
  }
  return true;
}

ShellRunResult ShellReplyReader::finish() {
  ShellRunResult result;
  result.close_connection = close_ || (command_.flags & kShellFlagTerminate) != 0;
  char message[700];
  if (code_ == 0 || code_ == 6) {
    result.outcome = (command_.flags & kShellFlagProcess) != 0 ? kShellGoOn : kShellDone;
  } else if (code_ == -1 && have_new_data_) {
    result.outcome = kShellNewData;
    result.new_data = std::move(new_data_);
  } else if (code_ == -1) {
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
                         const ShellHooks& hooks, const ShellLimits& limits) {
  if ((command.flags & kShellFlagLdap) != 0) {
    // Handing on needs an LDAP client connection to the listed servers.
    if (operation == kShellSearch) {
      ShellRunResult result;
      if ((command.flags & kShellFlagProcess) != 0) {
        result.outcome = kShellGoOn;
      } else {
        // Answering success with no entries would pass for "nothing there".
        result = failure("SHELL: a search cannot be handed to another LDAP server");
        result.failure_code = 53;
      }
      return result;
    }
    return failure("SHELL: 1 - handing requests to another LDAP server is not available in this build");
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.deadline_ms);

  std::string request = read_file(request_path);
  foundation::TokenCursor cursor(request);
  bool input_open = true;
  while (auto request_line = foundation::split_token(cursor, "\r\n")) {
    std::string text(*request_line);
    foundation::log_debug("SHELL: <-- %s", text.c_str());
    if (input_open && foundation::sp_write(process.get(), text + "\r\n") < 0) input_open = false;
  }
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
  bool overflowed = process->overflowed;
  if (!timed_out && !overflowed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    foundation::sp_wait(process.get(), static_cast<int>(std::max<long>(0, left.count())));
  }
  log_error_output(*process);
  foundation::sp_close(process);
  foundation::log_debug("%s", "SHELL: Finished Reading Data");
  if (timed_out) {
    foundation::log_error("SHELL: Possible runaway spawn process {%s}", shown);
    return failure("SHELL: 1 - the program gave no complete answer in time");
  }
  if (overflowed) return failure("SHELL: 1 - the program's answer was larger than shell_max_output");
  return reader.finish();
}

}  // namespace kestrune::ldap
