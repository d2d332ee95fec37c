// The shared save step of the settings pages (see setup_save.h).
#include "web/admin/setup_save.h"

#include "foundation/file_utils.h"
#include "web/admin/commands.h"
#include "web/template/escapes.h"

namespace kestrune::web {

// Runs a settings change through the locked rewrite and turns the outcome into a page with a
// message. Keyed groups are wrapped as a change that never refuses and take the same path as a
// handler's own callback. A page function runs after the rewrite, so it can read the file as it
// now stands.
std::string setup_template(const AdminRequest& request, std::string_view page) {
  return prefix_replacement(request.site, "admin/" + std::string(page));
}

std::string save_settings_text(AdminRequest& request, const TextChange& change, SaveEffect effect,
                               const ShowPage& show, int level) {
  VariableSet& variables = request.variables;
  const std::string path = setup_settings_path();
  if (path.empty()) return error_page(request, "Failed to load ini file: (no settings file)");
  std::string error;
  // rewrite_setup_file returns false for a refused value and for a file failure alike; this flag,
  // set only by the wrapped callback, tells them apart.
  bool refused = false;
  const TextChange checked = [&](std::string_view old_text, std::string& new_text, std::string& why) {
    if (change(old_text, new_text, why)) return true;
    refused = true;
    return false;
  };
  if (!rewrite_setup_file(path, FileKind::kSettings, checked, error)) {
    if (refused) {
      // The page is built before the error is set, so nothing `show` does to that variable can
      // replace the refusal.
      std::string page = show(request, level);
      variables.set("error", error);
      return page;
    }
    return error_page(request, error);
  }
  std::string page = show(request, level);
  variables.set("msg", "Saved to " + html_escape(foundation::path_base_name(path), true) + " (the previous file is " +
                           html_escape(foundation::path_base_name(setup_backup_name(path)), true) +
                           "). The server uses the new settings after its next start.");
  if (effect == SaveEffect::kOffersReload) variables.set("reload_offer", "true");
  return page;
}

std::string save_settings_groups(AdminRequest& request, std::vector<KeyedGroup> groups, SaveEffect effect,
                                 const ShowPage& show, int level) {
  return save_settings_text(
      request,
      [&groups](std::string_view old_text, std::string& new_text, std::string&) {
        new_text = keyed_rewrite(old_text, groups);
        return true;
      },
      effect, show, level);
}

}  // namespace kestrune::web
