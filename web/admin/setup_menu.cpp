// The setup menu. The replication and backup entries lead to their pages
// only when those pages are served and their settings exist; otherwise the
// menu says the feature is not configured yet.
#include "foundation/ini_store.h"
#include "web/admin/command_table.h"
#include "web/admin/setup_commands.h"
#include "web/admin/setup_save.h"

namespace kestrune::web {
namespace {

struct Feature {
  std::string_view variable;  // set when the feature's page can be shown
  std::string_view command;   // the feature's settings page
  std::array<std::string_view, 4> settings;  // any of them set: configured
};

constexpr std::array kFeatures = std::to_array<Feature>({
    {"replication_ready", "rep_setup", {"replicate", "replicate_in", "", ""}},
    {"backup_ready", "backup", {"backup_ldif_file", "backup_directory", "backup_location", "backup_cron"}},
});

bool served(std::string_view command) {
  const CommandEntry* entry = find_command(command);
  return entry && (entry->handler || !entry->template_name.empty());
}

bool configured(const foundation::IniStore* settings, const Feature& feature) {
  if (!settings) return false;
  for (std::string_view name : feature.settings) {
    if (!name.empty() && !settings->values(name).empty()) return true;
  }
  return false;
}

}  // namespace

std::string cmd_setup(AdminRequest& request, int) {
  const auto settings = foundation::current_settings();
  for (const Feature& feature : kFeatures) {
    if (served(feature.command) && configured(settings.get(), feature)) {
      request.variables.set(feature.variable, "true");
    } else {
      request.variables.remove_exact(feature.variable);
    }
  }
  return setup_template(request, "setup.tpl");
}

}  // namespace kestrune::web
