// Recording and sending replies: set_file, set_error, the standard page
// variables, template expansion of text/html files and the reply's bytes.
#include <cstdio>

#include "foundation/computer_name.h"
#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/channel.h"
#include "platform/system_info.h"
#include "web/http/request_context.h"
#include "web/http/request_path.h"
#include "web/template/template_engine.h"

namespace kestrune::web {
namespace {

// Files up to this size go out with their headers in one write.
constexpr std::size_t kSendChunk = 64 * 1024;

bool regular_file(const std::string& path) {
  return !path.empty() && foundation::file_exists(path) && !foundation::is_directory(path);
}

// Expands the recorded page into `out`; false when the page cannot be opened.
bool expand_page(RequestContext& context, std::string& out) {
  TemplateSetup setup;
  if (context.settings) {
    setup.roots = {context.settings->tpl_path, context.settings->html_path, context.settings->html_error};
    setup.do_base_dir = context.settings->do_base_dir;
  }
  TemplateEngine engine(std::move(setup));
  engine.attach(context.variables, true, context.blocks, context.block_context);
  engine.set_output(nullptr, true);
  std::string relative = file_path_of("", context.path);
  if (!engine.expand_file(context.base_directory, relative)) return false;
  out = engine.captured_text();
  return true;
}

std::string inline_error(const std::string& path) {
  return foundation::string_format("<html><body>Error Failed to open file: {%s}</body></html>\r\n", path.c_str());
}

}  // namespace

void set_file(RequestContext& context, std::string_view base_directory, std::string_view path,
              std::string_view content_type, int status) {
  context.content_type.assign(content_type);
  context.base_directory.assign(base_directory);
  context.status_text.clear();
  bool cached = false;
  context.path = strip_cache_tag(path, cached);
  if (cached) context.cache_age = kCachedAge;
  context.file_path = file_path_of(base_directory, context.path);
  context.template_flag = foundation::equals_ignore_case(content_type, "text/html");
  context.status = status;
}

void set_error(RequestContext& context, int code, std::string_view text) {
  context.status = code;
  context.status_text.assign(text);
  context.content_type = "text/html";
  context.cache_age = 0;
  const std::string folder = context.settings ? context.settings->html_error : std::string();
  std::string name = foundation::string_format("error-%d.tpl", code);
  if (!regular_file(file_path_of(folder, name))) name = "error.tpl";
  context.base_directory = folder;
  context.path = name;
  context.file_path = file_path_of(folder, name);
  // Error pages are templates whatever was asked for, so the page for a
  // picture or an unknown method is expanded too.
  context.template_flag = true;
  context.error_page = true;
}

void set_standard_variables(RequestContext& context) {
  VariableSet& v = context.variables;
  v.set("product", "Kestrune");
  v.set("ldap_product", "Kestrune v2.0e");
  v.set("version", "v2.0e");
  v.set("ldap_build", "3");
  v.set("vendors", "Orvenbrook");
  v.set("os", platform::operating_system_name());
  v.set("computer", foundation::computer_name());
  v.set("rbimg", context.connection.rbimg);
  v.set("img", context.connection.image_prefix);
  v.set("url", context.request.path);
  v.set("action", context.request.path);
  if (context.settings) {
    v.set("manual", context.settings->manual);
    v.set("faq", context.settings->faq);
    v.set("user_cgi", context.settings->user_cgi);
    v.set("admin_cgi", context.settings->admin_cgi);
  }
  if (!v.find_program("file")) {
    std::size_t start = context.path.find_first_not_of('\\');
    v.set("file", start == std::string::npos ? std::string() : context.path.substr(start));
  }
  std::optional<std::string_view> base_dn = v.get_program("base_dn");
  if ((!base_dn || base_dn->empty()) && context.settings && !context.settings->base_dns.empty()) {
    v.set("base_dn", context.settings->base_dns.front());
  }
  if (context.status > 299) {
    v.set("error", foundation::string_format("%d - %s", context.status, context.status_text.c_str()));
  }
}

bool send_reply(net::Channel& channel, RequestContext& context, bool with_body) {
  std::string body;
  std::FILE* file = nullptr;
  long long file_size = 0;
  bool have_body = false;
  if (!context.file_path.empty()) {
    if (context.template_flag) {
      set_standard_variables(context);
      have_body = expand_page(context, body);
    } else if (regular_file(context.file_path)) {
      file = std::fopen(context.file_path.c_str(), "rb");
      if (file != nullptr) file_size = foundation::open_file_size(file);
    }
    if (!have_body && file == nullptr) {
      // A missing error page keeps its own status (a 501 stays a 501).
      if (!context.error_page) {
        set_error(context, 404, "Not Found");
        set_standard_variables(context);
        have_body = expand_page(context, body);
      }
      if (!have_body) {
        body = inline_error(context.file_path);
        have_body = true;
      }
    }
  }
  if (context.status_text.empty()) context.status_text = "OK";
  std::string head = foundation::string_format("%s %d %s\r\n", context.request.protocol.c_str(), context.status,
                                               context.status_text.c_str());
  if (!context.content_type.empty()) head += "Content-Type: " + context.content_type + "\r\n";
  if (context.cache_age != 0) head += foundation::string_format("Cache-Control: max-age=%d\r\n", context.cache_age);
  // Page links carry the session token: no browser may pass it on as a Referer.
  head += "Referrer-Policy: no-referrer\r\n";
  if (context.close_after) head += "Connection: close\r\n";
  const long long length = file != nullptr ? file_size : static_cast<long long>(body.size());
  head += foundation::string_format("Content-Length: %lld\r\n\r\n", length);
  bool sent = true;
  if (!with_body) {
    sent = channel.write_text(head) == 1;
  } else if (file == nullptr) {
    head += body;
    sent = channel.write_text(head) == 1;
  } else {
    // The headers travel with the first piece of the file: one write for
    // the small files that make up nearly every page.
    std::string piece = std::move(head);
    long long left = length;
    char chunk[kSendChunk];
    while (sent) {
      std::size_t want = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(kSendChunk)));
      std::size_t got = want == 0 ? 0 : std::fread(chunk, 1, want, file);
      piece.append(chunk, got);
      left -= static_cast<long long>(got);
      if (!piece.empty()) sent = channel.write_text(piece) == 1;
      piece.clear();
      if (got < want) {
        // The file shrank under us: the length already sent cannot be kept.
        sent = false;
      }
      if (left <= 0 || got == 0) break;
    }
  }
  if (file != nullptr) std::fclose(file);
  return sent;
}

}  // namespace kestrune::web
