// The raw editors: the whole settings file or the whole "user.dat" replaced
// by the text of a form, the previous file kept as its backup copy. Secrets
// travel masked (raw_editor_text.h); an empty text is refused, never
// written as an empty file.
#include "foundation/file_utils.h"
#include "web/admin/raw_editor_text.h"
#include "web/admin/setup_commands.h"
#include "web/admin/setup_save.h"

namespace kestrune::web {
namespace {

using Unmask = bool (*)(std::string_view, std::string_view, std::string&, std::string&);

// Tests the form text first, so a bad one is turned away before the file is locked or read. Every
// outcome returns the same page; only the variables set on the way differ.
std::string save_raw(AdminRequest& request, std::string_view field, const std::string& path, FileKind kind,
                     Unmask unmask) {
  VariableSet& variables = request.variables;
  const std::string page = setup_template(request, "setup.tpl");
  const std::string text(variables.get(field).value_or(""));
  if (path.empty()) {
    variables.set("error", kind == FileKind::kUsers ? "There is no user.dat to replace" : "There is no settings file to replace");
    return page;
  }
  // A text of nothing but blanks and line ends counts as empty too.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    variables.set("error", "The text is empty: nothing was saved");
    return page;
  }
  if (text.find('\0') != std::string::npos) {
    variables.set("error", "The text may not hold NUL");
    return page;
  }
  std::string error;
  const TextChange change = [&](std::string_view old_text, std::string& new_text, std::string& why) {
    // The submitted text first gets line ends like those of the file. It is then unmasked against
    // the old text read under the lock, not against the text the form was filled from.
    return unmask(line_ends_like(text, old_text), old_text, new_text, why);
  };
  if (!rewrite_setup_file(path, kind, change, error)) {
    variables.set("error", error);
    return page;
  }
  // Users can be loaded again at once, while new settings wait for a restart, so only those offer
  // the reload.
  if (kind == FileKind::kUsers) {
    reload_running_users(request);
  } else {
    variables.set("reload_offer", "true");
  }
  variables.set("msg", html_field(foundation::path_base_name(path)) + " saved (the previous file is " +
                           html_field(foundation::path_base_name(setup_backup_name(path))) + ")" +
                           (kind == FileKind::kUsers ? "." : ". The server uses it after its next start."));
  return page;
}

}  // namespace

// The path may be the system folder's file when the remembered one is gone, unlike the other
// settings saves, which use the remembered path alone.
std::string cmd_save_ini(AdminRequest& request, int) {
  return save_raw(request, "ini", raw_settings_path(), FileKind::kSettings, unmasked_settings_text);
}

std::string cmd_save_user(AdminRequest& request, int) {
  const std::string path = raw_users_path(request);
  // A missing file is passed on as "", so the page says there is no "user.dat" to replace instead
  // of reporting a failed open.
  return save_raw(request, "user", !path.empty() && foundation::file_exists(path) ? path : std::string(),
                  FileKind::kUsers, unmasked_users_text);
}

}  // namespace kestrune::web
