// Set-up and clear of the web module types.
#include "web/http/http_settings.h"

#include <mutex>

#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "net/tls.h"
#include "store/dn.h"
#include "web/forms/form_fields.h"

namespace kestrune::web {
namespace {

// Fills the settings shared by the web modules and hands them out as one read-only object. Set-up
// builds a private HttpSettings through http_read_settings and installs it only when that
// succeeds, so a reader gets either null or a full set. https_setup loads the TLS side first and
// then takes the same path, so both module types share one slot. The mutex guards just the
// pointer, not the fields behind it.
std::mutex settings_mutex;
std::shared_ptr<const HttpSettings>& settings_slot() {
  static std::shared_ptr<const HttpSettings> slot;
  return slot;
}

// Ties a settings name to the member it fills, so one loop can both check and store every required
// value.
struct RequiredSetting {
  const char* name;
  std::string HttpSettings::*field;
};

constexpr RequiredSetting kRequired[] = {
    {"log_path", &HttpSettings::log_path},     {"workarea", &HttpSettings::workarea},
    {"html_path", &HttpSettings::html_path},   {"html_error", &HttpSettings::html_error},
    {"tpl_path", &HttpSettings::tpl_path},     {"temp_path", &HttpSettings::temp_path},
};

}  // namespace

bool http_read_settings(const foundation::IniStore& settings, HttpSettings& out) {
  bool complete = true;
  for (const RequiredSetting& row : kRequired) {
    std::optional<std::string> value = settings.get(row.name);
    if (!value || value->empty()) {
      foundation::log_info("HTTP: Failed to setup due to missing setting '%s'", row.name);
      // The loop goes on after a gap, so one run logs every missing name. On failure `out` may be
      // partly filled and must be dropped.
      complete = false;
      continue;
    }
    out.*row.field = *value;
  }
  if (!complete) return false;
  out.user_cgi = settings.get_or("user_cgi", "user.cgi");
  out.admin_cgi = settings.get_or("admin_cgi", "admin.cgi");
  out.objectclass = settings.get_or("objectclass", "objectClass");
  out.alias_name = settings.get_or("alias_name", "aliasedObjectName");
  out.alias_tree_name = settings.get_or("alias_tree_name", "aliasedTreeName");
  out.admin_path = settings.get_or("admin_path", "");
  out.user_path = settings.get_or("user_path", "");
  out.manual = settings.get_or("manual_url", "manual/index.htm");
  out.faq = settings.get_or("faq_url", "manual/faq.htm");
  out.do_base_dir = settings.get("do_base_dir");
  out.max_upload = settings.get_int("http_max_upload", kDefaultMaxUpload);
  // Zero or a negative number means the default, not "no limit": http_max_upload=0 gives
  // kDefaultMaxUpload.
  if (out.max_upload <= 0) out.max_upload = kDefaultMaxUpload;
  out.base_dns.clear();
  for (const std::string& dn : settings.values("base_dn")) {
    std::optional<std::string> normal = store::dn_normal_form(dn);
    // A DN that has no normal form is kept as written, so the list keeps its order; the first
    // entry becomes the pages' default base_dn.
    out.base_dns.push_back(normal ? *normal : dn);
  }
  return true;
}

bool http_setup(const foundation::IniStore& settings) {
  foundation::log_info("HTTP: Setup");
  // While settings are in force, new ones are ignored; http_clear has to run first.
  if (http_settings()) return true;
  auto read = std::make_shared<HttpSettings>();
  if (!http_read_settings(settings, *read)) return false;
  // Uploads and page temporaries need the folder; a fresh work area lacks it.
  foundation::create_directory(foundation::path_join(read->temp_path, ""), true);
  http_install_settings(std::move(read));
  return true;
}

bool https_setup(const foundation::IniStore& settings) {
  std::string error;
  if (!net::tls_server_setup(settings, error)) {
    foundation::log_error("HTTPS: Failed to setup TLS: %s", error.c_str());
    return false;
  }
  return http_setup(settings);
}

void http_clear() {
  foundation::log_info("HTTP: Clear");
  http_install_settings(nullptr);
}

std::shared_ptr<const HttpSettings> http_settings() {
  std::lock_guard lock(settings_mutex);
  // The copy is made before the lock is released, so a clear right after it cannot free the
  // caller's object.
  return settings_slot();
}

void http_install_settings(std::shared_ptr<const HttpSettings> settings) {
  std::lock_guard lock(settings_mutex);
  settings_slot() = std::move(settings);
}

}  // namespace kestrune::web
