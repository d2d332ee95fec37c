// The commands that only name a template (show, tpl_show, list, item, ...)
// and the rules that turn a page name into a template path.
#include <optional>
#include <string>

#include "foundation/strings.h"
#include "store/dn.h"
#include "web/admin/commands.h"
#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

bool advanced(const AdminRequest& request) { return request.variables.is_true("tpl_type") == 1; }

// Turns the client's page variable into a template path. Only kLevelAdmin reads from the admin
// folder; the login level gets the user one.
std::string page_command(AdminRequest& request, int level, bool honour_advanced) {
  const std::string page(request.variables.get("page").value_or(""));
  // The refused name comes from the client and ends up in a page, so it is escaped before it joins
  // the error text.
  if (!page_name_allowed(page)) return error_page(request, "Invalid Page: " + html_escape(page, true));
  const char* directory = level == kLevelAdmin ? "admin" : "user";
  if (honour_advanced) return template_path(request, directory, page);
  // The plain form of the page, whatever mode the token asks for.
  std::optional<std::string> kept;
  // template_path reads the mode from the variables, so tpl_type is taken out for the call and put
  // back for the rendering that follows. The optional tells a missing variable from an empty one.
  if (request.variables.contains("tpl_type")) kept = std::string(request.variables.get("tpl_type").value_or(""));
  request.variables.remove_exact("tpl_type");
  std::string path = template_path(request, directory, page);
  if (kept) request.variables.set("tpl_type", *kept);
  return path;
}

std::string set_mode(AdminRequest& request, char mode) {
  std::string token(request.variables.get("utoken").value_or(""));
  const auto colon = token.rfind(':');
  const auto at = token.rfind('@');
  // Only a colon after the last "@" introduces the mode. "ann@AB12:0" with mode 1 becomes
  // "ann@AB12:1", while in "a:b@AB12" the colon belongs to the name and ":1" is appended. The
  // check is left alone, so the token stays valid.
  if (colon != std::string::npos && (at == std::string::npos || colon > at)) {
    token = token.substr(0, colon + 1) + mode;
  } else {
    token += ':';
    token += mode;
  }
  request.variables.set("utoken", token);
  // The page variable follows the token, so that this reply already sees the new mode.
  if (mode == '1') {
    request.variables.set("tpl_type", "1");
  } else {
    request.variables.remove_exact("tpl_type");
  }
  return "user/main.tpl";
}

}  // namespace

// The configured path replaces the prefix including its slash and is joined without a separator,
// so it must end in one: "/srv/a/" turns "admin/main.tpl" into "/srv/a/main.tpl". With no path
// configured the name stays as it is.
std::string prefix_replacement(const AdminSite& site, std::string_view name) {
  if (!site.admin_path.empty() && name.starts_with("admin/")) return site.admin_path + std::string(name.substr(6));
  if (!site.user_path.empty() && name.starts_with("user/")) return site.user_path + std::string(name.substr(5));
  return std::string(name);
}

// In advanced mode "user" and "list.tpl" give "user/advance/list.tpl". The name is not checked
// here, so one that comes from a client must pass page_name_allowed first.
std::string template_path(const AdminRequest& request, std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (advanced(request)) path += "/advance";
  path += '/';
  path += name;
  // Done before prefix_replacement, so that the configured path keeps its own characters.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return prefix_replacement(request.site, path);
}

bool page_name_allowed(std::string_view page) {
  if (page.empty() || page.front() == '/' || page.front() == '\\') return false;
  // A zero byte would cut the path short in C file calls, and a colon could name a drive on
  // Windows.
  if (page.find('\0') != std::string_view::npos || page.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Checks each part between separators, so "a/../b" is refused but "a..b" passes. Backslashes
  // count because template_path turns them into slashes. With "<=" the empty part after a closing
  // slash is visited too, and then start passes the size and the loop ends.
  while (start <= page.size()) {
    std::size_t end = page.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = page.size();
    if (page.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The text is stored as given, so callers escape whatever part of it came from the client.
std::string error_page(AdminRequest& request, std::string_view text) {
  request.variables.set("error", text);
  return "error/error.tpl";
}

std::string cmd_show(AdminRequest& request, int level) { return page_command(request, level, false); }
std::string cmd_tpl_show(AdminRequest& request, int level) { return page_command(request, level, true); }
std::string cmd_tpl_adv(AdminRequest& request, int) { return set_mode(request, '1'); }
std::string cmd_tpl_beg(AdminRequest& request, int) { return set_mode(request, '0'); }
std::string cmd_list(AdminRequest& request, int) { return template_path(request, "user", "list.tpl"); }
std::string cmd_item(AdminRequest& request, int) { return template_path(request, "user", "item.tpl"); }
std::string cmd_create(AdminRequest& request, int) { return template_path(request, "user", "create.tpl"); }
std::string cmd_modify(AdminRequest& request, int) { return template_path(request, "user", "modify.tpl"); }

std::string cmd_modrn(AdminRequest& request, int) {
  const std::string dn(request.variables.get("dn").value_or(""));
  // The rename form starts from the first RDN and the parent of the entry's present dn.
  request.variables.set("newrdn", store::dn_first_rdn(dn));
  request.variables.set("newsuperior", store::dn_parent(dn));
  return template_path(request, "user", "modrn.tpl");
}

}  // namespace kestrune::web
