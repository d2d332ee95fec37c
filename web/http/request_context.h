// The state of one HTTP request from its dispatch to its reply: what to
// send (file, content type, status, cache age), whether the file is a page
// template, and the request's variable set with its attached upload files.
//
// The one idea: a reply is recorded first (set_file, set_error) and sent
// once by send_reply, which expands every "text/html" file, error pages
// included, as a template; a raw template never reaches a client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ldap/service/users.h"
#include "web/http/http_request.h"
#include "web/http/http_settings.h"
#include "web/template/block_table.h"
#include "web/template/variable_set.h"

namespace kestrune::net {
class Channel;
}

namespace kestrune::web {

// What a connection adds to its requests: module settings read at its start.
struct HttpConnectionInfo {
  std::string identity;        // the thread identity "%d:%d", for log lines
  std::string temp_directory;  // module `temp_path`, else `workarea`
  std::string rbimg;           // module `rbimg`
  std::string image_prefix;    // module `img` + "/-cached-" + the cache tag
  std::string remote_address;
};

// The cache tag of the picture URLs; changes with each release.
inline constexpr std::string_view kCacheTag = "kestrune20e1";

struct RequestContext {
  RequestContext(HttpRequest& request, std::shared_ptr<const HttpSettings> settings, const HttpConnectionInfo& info)
      : request(request), settings(std::move(settings)), connection(info) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  HttpRequest& request;
  std::shared_ptr<const HttpSettings> settings;
  const HttpConnectionInfo& connection;

  int status = 0;
  std::string status_text;
  std::string content_type;
  std::string base_directory;
  std::string path;       // below base_directory, backslash form
  std::string file_path;  // the file to send, "/" form; "" for none
  bool template_flag = false;
  int cache_age = 0;      // seconds; 0 sends no Cache-Control
  bool close_after = false;  // end the connection after this reply
  bool error_page = false;   // the file is an error page of set_error

  // Set by the command dispatch: the interface's blocks and the data its
  // handlers receive.
  BlockTable blocks;
  void* block_context = nullptr;
  VariableSet variables;
  ldap::UserRef current_user;
};

// Records the file to send: `path` (backslash form) below `base_directory`,
// with the "-cached-" rewrite and its cache age; text/html is a template.
void set_file(RequestContext& context, std::string_view base_directory, std::string_view path,
              std::string_view content_type, int status);

// Records an error reply: the page "error-<code>.tpl" of the error folder
// when it exists, else "error.tpl" there, always expanded as a template.
void set_error(RequestContext& context, int code, std::string_view text);

// Writes the reply; without `with_body` (HEAD) every header is sent as for
// the full reply and the body is left out. False when the write failed.
bool send_reply(net::Channel& channel, RequestContext& context, bool with_body = true);

// The variables every page may use (product, version, os, links, ...), set
// before each expansion.
void set_standard_variables(RequestContext& context);

}  // namespace kestrune::web
