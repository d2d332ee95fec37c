// The web settings shared by every "http" and "https" module of the process:
// filled by the first set-up, read-only afterwards, released by the clear.
//
// The one idea: connections hold the settings by shared pointer, so a clear
// (or the set-up of the next run) never pulls a folder name from under a
// request still being answered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::web {

struct HttpSettings {
  std::string log_path;
  std::string workarea;
  std::string html_path;
  std::string html_error;
  std::string tpl_path;
  std::string temp_path;
  std::string user_cgi = "user.cgi";
  std::string admin_cgi = "admin.cgi";
  std::string objectclass = "objectClass";
  std::string alias_name = "aliasedObjectName";
  std::string alias_tree_name = "aliasedTreeName";
  std::string admin_path;  // "" when not set
  std::string user_path;
  std::vector<std::string> base_dns;  // in normal form, settings order
  std::string manual;                 // links shown by the pages
  std::string faq;
  long long max_upload = 0;           // bytes of a multipart body
  std::optional<std::string> do_base_dir;  // the folder of the templates' `do` programs
};

// The module set-up of "http": 1 when set up (also when already set up), 0
// when a required setting is missing (each one logged).
bool http_setup(const foundation::IniStore& settings);
// "https": the server certificate first (net/tls.h), then as "http". A
// certificate that cannot be loaded refuses the module with a log line.
bool https_setup(const foundation::IniStore& settings);
void http_clear();

// The settings in force, or null while no web module is set up.
std::shared_ptr<const HttpSettings> http_settings();
// Puts `settings` in force (tests); null forgets them.
void http_install_settings(std::shared_ptr<const HttpSettings> settings);

// The settings read from `settings`; false (with every missing required
// setting logged) when one is missing.
bool http_read_settings(const foundation::IniStore& settings, HttpSettings& out);

}  // namespace kestrune::web
