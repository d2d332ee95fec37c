// The administrator's import pages: the form that uploads an LDIF file or
// names another LDAP server to pull a subtree from, the status page that
// follows the running feed, and the feed log on it.
//
// The remote password is used for the bind on this request's thread and
// then dropped: it is removed from the page variables before any template
// runs, never logged and never handed to the feed thread.
#include <cstdlib>

#include "foundation/file_utils.h"
#include "foundation/strings.h"
#include "foundation/text_format.h"
#include "ldap/client/ldap_client.h"
#include "store/dn.h"
#include "web/admin/commands.h"
#include "web/admin/import_job.h"
#include "web/admin/import_pages.h"
#include "web/forms/upload_file.h"
#include "web/http/http_settings.h"
#include "web/template/escapes.h"
#include "web/template/template_engine.h"

namespace kestrune::web {
namespace {

constexpr std::string_view kBusy =
    "Sorry a sucking feed or Importing LDIF file is already operational please wait till this one has finished.";
constexpr int kDefaultPort = 389;
constexpr int kDefaultTlsPort = 636;
constexpr int kRemoteTimeoutSeconds = 15;
// The status page's own variables: always set (or removed) here, never taken
// from the form.
constexpr std::string_view kStatusVariables[] = {
    "suck_ldif",  "suck_filename", "suck_server", "suck_port",  "suck_dn",      "suck_added",   "suck_del",
    "suck_got",   "suck_failed",   "suck_tsize",  "suck_csize", "suck_percent", "suck_progress", "suck_running", "suck_finished"};

std::string form_page(const AdminRequest& request) { return prefix_replacement(request.site, "admin/suck.tpl"); }

exchange::FeedOptions form_options(const AdminRequest& request) {
  const VariableSet& v = request.variables;
  exchange::FeedOptions options;
  options.whole = v.is_true("suck_whole") == 1;
  options.remove = v.is_true("suck_remove") == 1;
  options.replace = v.is_true("suck_replace") == 1;
  options.ignore = v.is_true("suck_ignore") == 1;
  options.exists = v.is_true("suck_exists") == 1;
  return options;
}

std::string var(const AdminRequest& request, std::string_view name) {
  return std::string(request.variables.get(name).value_or(""));
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// Where the server and the password of the pull form end up: "ldap://" and
// "ldaps://" prefixes choose the transport; a port in the address wins over
// the port field.
struct RemoteAddress {
  std::string host;
  int port = kDefaultPort;
  bool tls = false;
};

std::optional<RemoteAddress> remote_address(std::string text, const std::string& port_field) {
  RemoteAddress out;
  if (foundation::equals_ignore_case(std::string_view(text).substr(0, 8), "ldaps://")) {
    out.tls = true;
    text.erase(0, 8);
  } else if (foundation::equals_ignore_case(std::string_view(text).substr(0, 7), "ldap://")) {
    text.erase(0, 7);
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  out.port = out.tls ? kDefaultTlsPort : kDefaultPort;
  if (!port_field.empty()) {
    char* end = nullptr;
    const long port = std::strtol(port_field.c_str(), &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return std::nullopt;
    out.port = static_cast<int>(port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon) {
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return std::nullopt;
    out.port = static_cast<int>(port);
    text.erase(colon);
  }
  if (text.empty() || text.find_first_of(" /?#@") != std::string::npos) return std::nullopt;
  out.host = text;
  return out;
}

}  // namespace

std::string cmd_suck(AdminRequest& request, int) {
  VariableSet& v = request.variables;
  // The form shows again what was typed; the status page only what runs.
  if (!foundation::file_exists(feed_log_path(request.site.log_path))) return form_page(request);
  for (std::string_view name : kStatusVariables) v.remove_exact(name);
  const std::optional<ImportJobStatus> status = import_job_status();
  if (status) {
    if (status->current) {
      v.set("suck_running", "true");
      if (status->pull) {
        v.set("suck_server", status->server);
        v.set("suck_port", std::to_string(status->port));
        v.set("suck_dn", status->base);
      } else {
        v.set("suck_ldif", status->ldif_path);
        v.set("suck_filename", status->title);
      }
    } else {
      v.set("suck_finished", "true");
      if (!status->pull) v.set("suck_filename", status->title);
    }
    v.set("suck_added", std::to_string(status->added));
    v.set("suck_del", std::to_string(status->deleted));
    v.set("suck_got", std::to_string(status->skipped));
    v.set("suck_failed", std::to_string(status->failed));
    v.set("suck_tsize", number(status->size));
    v.set("suck_csize", number(status->position));
    const std::uint64_t percent = status->size > 0 ? status->position * 100 / status->size : 0;
    const std::string shown = number(status->current || status->size == 0 ? percent : 100);
    v.set("suck_progress", shown);
    v.set("suck_percent", shown + "%");
  }
  return prefix_replacement(request.site, "admin/suck_display.tpl");
}

std::string cmd_do_ldif(AdminRequest& request, int level) {
  const std::string upload = request.variables.get_file("ldif_file");
  if (!request.variables.contains("ldif_file")) {
    request.variables.set("error", "Please enter LDIF file");
    return form_page(request);
  }
  if (import_job_running()) {
    request.variables.set("error", kBusy);
    return cmd_suck(request, level);
  }
  const std::optional<UploadHeader> header = upload.empty() ? std::nullopt : read_upload_header(upload);
  if (!header) {
    request.variables.set("error", "Failed to locate file {" + html_escape(upload, true) + "}.");
    return cmd_suck(request, level);
  }
  std::string title = header->file_name;
  while (!title.empty() && (title.back() == ' ' || title.back() == '\t' || title.back() == '\r')) title.pop_back();
  const std::uint64_t offset = header->content_offset;
  // The feed owns its own copy of the upload: the request deletes the files
  // attached to its variables when it ends, the feed deletes this one.
  LdifJob job;
  job.file = upload + ".feed";
  job.title = title;
  job.content_offset = offset;
  if (!foundation::rename_file(upload, job.file)) {
    request.variables.set("error", "Failed to locate file {" + html_escape(title, true) + "}.");
    return cmd_suck(request, level);
  }
  if (!start_ldif_job(std::move(job), form_options(request), request.site.log_path)) {
    request.variables.set("error", import_job_running() ? std::string(kBusy) : "Failed to thread LDIF Sucking process.");
    return cmd_suck(request, level);
  }
  wait_for_import_job(2000);
  return cmd_suck(request, level);
}

std::string cmd_do_suck(AdminRequest& request, int level) {
  VariableSet& v = request.variables;
  const std::string password = var(request, "suck_pass");
  // No page may show it again, not even the form after a refusal.
  v.remove_exact("suck_pass");
  const std::string server = var(request, "suck_server");
  const std::string base = var(request, "suck_dn");
  const std::string manager = var(request, "suck_id");
  const std::optional<RemoteAddress> remote = remote_address(server, var(request, "suck_port"));

  std::string error;
  auto refuse = [&error](std::string_view text) {
    if (!error.empty()) error += "<br>";
    error += text;
  };
  if (password.empty()) refuse("Please enter password");
  if (manager.empty() || !store::dn_normal_form(manager)) refuse("Please enter a valid Mangers DN");
  if (base.empty() || !store::dn_normal_form(base)) refuse("Please enter a valid Base DN");
  if (server.empty()) {
    refuse("Please enter LDAP Server");
  } else if (!remote) {
    refuse("Please enter a valid LDAP Server and port");
  }
  if (!error.empty()) {
    v.set("error", error);
    return form_page(request);
  }
  if (import_job_running()) {
    v.set("error", kBusy);
    return cmd_suck(request, level);
  }
  PullJob job;
  job.client = std::make_unique<ldap::LdapClient>();
  job.client->set_timeout(kRemoteTimeoutSeconds);
  job.client->set_remote(remote->host, remote->port, remote->tls);
  const int bound = job.client->connect(manager, password);
  if (bound != 0) {
    // The client's reason (never the password) helps tell a wrong address
    // from a TLS or bind failure.
    std::string text = bound < 0 ? "Failed to connect to LDAP server."
                                 : "Failed to connect to LDAP server or Manager ID/Password failure.";
    if (!job.client->last_error().empty()) text += "<br>(" + html_escape(job.client->last_error(), true) + ")";
    v.set("error", text);
    job.client->disconnect();
    return cmd_suck(request, level);
  }
  job.server = remote->host;
  job.port = remote->port;
  job.base = base;
  if (!start_pull_job(std::move(job), form_options(request), request.site.log_path)) {
    v.set("error", import_job_running() ? std::string(kBusy) : "Failed to thread Sucking process.");
  }
  return cmd_suck(request, level);
}

void display_suck_log(TemplateEngine& engine, VariableSet&, const BlockCall&) {
  const std::shared_ptr<const HttpSettings> settings = http_settings();
  if (!settings) return;
  std::string text;
  if (!foundation::read_file(feed_log_path(settings->log_path), text)) return;
  constexpr std::size_t kShown = 256 * 1024;
  if (text.size() > kShown) {
    // The report is at the end; the start of a long run's lines can go.
    const std::size_t cut = text.find('\n', text.size() - kShown);
    text = "...\n" + text.substr(cut == std::string::npos ? text.size() - kShown : cut + 1);
  }
  engine.write(raw_text_escape(text));
}

}  // namespace kestrune::web
