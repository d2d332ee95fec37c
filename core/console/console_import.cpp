// IMPORT: which files the console may read. A console login must not turn
// into a reader of any file the server can open, so the file, with every
// link and ".." resolved, must lie inside the work area or inside the folder
// the setting "import_path" names. The reply names the file.
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/console/console_commands.h"
#include "exchange/ldif_import.h"
#include "foundation/log.h"

namespace kestrune::core {
namespace {

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool inside(const std::string& file, const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return false;
  if (*folder == "/") return true;
  return file.size() > folder->size() && file.compare(0, folder->size(), *folder) == 0 &&
         file[folder->size()] == '/';
}

}  // namespace

void console_import(ConsoleSession& session, const foundation::CommandWords& words) {
  net::Connection& connection = session.connection;
  const std::string* name = words.word(0);
  if (name == nullptr || name->empty()) {
    connection.write_text("-ERR Missing file name\r\n");
    return;
  }
  const std::optional<std::string> file = resolved(*name);
  if (!file) {
    connection.print("-ERR Unable to locate file {%s}\r\n", name->c_str());
    return;
  }
  const std::optional<std::string> workarea = resolved(connection.setting("workarea").value_or("."));
  const std::optional<std::string> import_path = connection.setting("import_path");
  const std::optional<std::string> import_folder =
      import_path && !import_path->empty() ? resolved(*import_path) : std::nullopt;
  if (!inside(*file, workarea) && !inside(*file, import_folder)) {
    foundation::log_info("Manager:%s: IMPORT refused, outside the work area and import_path {%s}",
                         connection.identity.c_str(), file->c_str());
    connection.print("-ERR File is outside the work area and import_path {%s}\r\n", name->c_str());
    return;
  }
  // The feed runs here, on this thread, with the rights of the user
  // "manager"; the console sees its report lines as they come.
  connection.print("* Importing {%s}\r\n", file->c_str());
  exchange::FeedOutput output;
  output.console = [&connection](const std::string& line) { connection.write_text(line + "\r\n"); };
  // The bar about once a second: the administrator (and -import, which
  // prints what the console sends) sees the rate and the time left, and a
  // long import never falls silent for longer than the client waits.
  output.progress_lines = [&connection](const std::string& bar) { connection.write_text("     " + bar + "\r\n"); };
  exchange::FeedReport report;
  std::string error;
  if (!exchange::import_ldif_file(*file, exchange::kConsoleImportOptions, output, report, error) && !error.empty()) {
    connection.print("-ERR %s {%s}\r\n", error.c_str(), name->c_str());
    return;
  }
  connection.write_text("+OK Import Finish\r\n");
}

}  // namespace kestrune::core
