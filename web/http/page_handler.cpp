// GET and POST: from the request path to the reply.
#include "web/http/page_handler.h"

#include <algorithm>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "ldap/service/ldap_setup.h"
#include "net/connection.h"
#include "platform/files.h"
#include "web/forms/form_input.h"
#include "web/http/command_dispatch.h"
#include "web/http/content_types.h"
#include "web/http/metrics_endpoint.h"
#include "web/http/request_context.h"
#include "web/http/request_path.h"

namespace kestrune::web {
namespace {

// Routes a request to a command, the metrics or a file. page_handler resolves the path and looks
// for the configured command names in it; a path with neither goes to metrics_request or
// file_request. A command's fields are decoded into the context's variables before the dispatch
// runs, and the template name it returns picks the file to send. set_file must run before
// send_reply, since it records in the context which file and type to answer with.
bool store_is_open() {
  std::shared_ptr<ldap::LdapShared> shared = ldap::ldap_shared();
  return shared && shared->bank;
}

// Relies on the content type that set_file has just stored to choose between the start page and
// the substitute picture. Either one goes out with status 200, so the client sees no error status.
void substitute_missing_file(RequestContext& context) {
  const std::string& html = context.settings->html_path;
  const char* id = context.connection.identity.c_str();
  std::string reason = platform::error_text(ENOENT);
  if (!is_picture_type(context.content_type)) {
    foundation::log_info("HTTP:%s: Request File Missing: '%.200s' defaulting to 'index.dat' {%.200s}", id,
                         context.path.c_str(), reason.c_str());
    set_file(context, html, "index.htm", "text/html", 200);
  } else {
    foundation::log_info("HTTP:%s: Request File Missing: '%.200s' defaulting to 'missing.gif' {%.200s}", id,
                         context.path.c_str(), reason.c_str());
    set_file(context, html, "missing.gif", "image/gif", 200);
  }
}

bool file_request(RequestContext& context, const std::string& path, std::string_view content_type, bool with_body,
                  net::Connection& connection) {
  if (foundation::find_ignore_case(path, ".htm") != std::string::npos) {
    context.variables.set("current_page", path);
    // Removed first so that a value set earlier does not remain when the store is open.
    context.variables.remove_exact("no_ldap_module");
    if (!store_is_open()) context.variables.set("no_ldap_module", "true");
  }
  set_file(context, context.settings->html_path, path, content_type, 200);
  foundation::log_debug("HTTP:%s: Send file: {%.200s}", context.connection.identity.c_str(),
                        context.file_path.c_str());
  // Tests the full path that set_file built, not the request path. A directory counts as missing,
  // so a request for a folder gets the substitute too.
  if (!foundation::file_exists(context.file_path) || foundation::is_directory(context.file_path)) {
    substitute_missing_file(context);
  }
  return send_reply(*connection.channel, context, with_body);
}

}  // namespace

bool page_handler(net::Connection& connection, RequestContext& context, bool with_body) {
  const HttpSettings& settings = *context.settings;
  const char* id = context.connection.identity.c_str();
  foundation::log_debug("HTTP:%s: Got GET Command {%.200s}", id, context.request.path.c_str());
  PagePath page = resolve_page_path(context.request.path);
  foundation::log_info("HTTP:%s: Command {%.200s} {content-type=%s}", id, page.path.c_str(),
                       std::string(page.content_type).c_str());
  int access = -1;
  // The admin name is tested first and wins when a path contains both names. An empty setting
  // selects no command.
  if (!settings.admin_cgi.empty() && foundation::find_ignore_case(page.path, settings.admin_cgi) != std::string::npos) {
    access = kAccessAdmin;
  } else if (!settings.user_cgi.empty() &&
             foundation::find_ignore_case(page.path, settings.user_cgi) != std::string::npos) {
    access = kAccessUser;
  }
  // Reached only when no command name matched; the comparison uses the path as requested, not the
  // resolved page.path.
  if (access < 0 && is_metrics_request(context.request)) return metrics_request(connection, context, with_body);
  if (access < 0) return file_request(context, page.path, page.content_type, with_body, connection);

  foundation::thread_set_status("Decoding Input");
  std::vector<FormField> fields;
  decode_input(context.request, context.connection.temp_directory, fields);
  for (FormField& field : fields) {
    context.variables.set_form(field.name, field.value, std::move(field.file));
  }
  std::optional<std::string> name = command_dispatch()(connection, context, access);
  // No name means the command has already written its whole reply, so sending anything more would
  // corrupt the connection's output.
  if (!name) return true;
  foundation::thread_set_status("Building TPL File");
  // Done before the test of the first character, so both slash forms work: "/main.htm" becomes
  // "\main.htm" and is served below html_path, while "sub/list.tpl" becomes "sub\list.tpl" below
  // tpl_path.
  std::replace(name->begin(), name->end(), '/', '\\');
  context.variables.set("current_page", *name);
  if (!name->empty() && name->front() == '\\') {
    return file_request(context, *name, content_type_for(*name), with_body, connection);
  }
  // The type comes from the requested path, not from the template's extension.
  set_file(context, settings.tpl_path, *name, page.content_type, 200);
  return send_reply(*connection.channel, context, with_body);
}

}  // namespace kestrune::web
