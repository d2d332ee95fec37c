// The /metrics endpoint; see metrics_endpoint.h.
#include "web/http/metrics_endpoint.h"

#include <atomic>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/metrics.h"
#include "foundation/strings.h"
#include "net/connection.h"
#include "web/forms/form_fields.h"
#include "web/http/metrics_exposition.h"
#include "web/http/request_context.h"

namespace kestrune::web {
namespace {

// Decides who may read the metrics and writes the reply. metrics_request first asks allowed, which
// tries the client's address, then a token from the Authorization header, then one from the query;
// only then are the gauges read and the text built. The installed token check is the one piece of
// shared state, atomic so that it can be replaced while requests are being answered. While none is
// installed, the address list alone can admit a request.
std::atomic<MetricsTokenCheck> token_check{nullptr};

std::string bearer_token(const HttpRequest& request) {
  constexpr std::string_view kHeader = "authorization:";
  constexpr std::string_view kScheme = "bearer ";
  for (const std::string& line : request.header_lines) {
    if (line.size() < kHeader.size() || !foundation::equals_ignore_case(line.substr(0, kHeader.size()), kHeader)) {
      continue;
    }
    std::string_view value = std::string_view(line).substr(kHeader.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A value no longer than the scheme has no token after it, so the search moves on to the next
    // header line.
    if (value.size() <= kScheme.size() || !foundation::equals_ignore_case(value.substr(0, kScheme.size()), kScheme)) {
      continue;
    }
    value.remove_prefix(kScheme.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\n')) {
      value.remove_suffix(1);
    }
    return std::string(value);
  }
  return {};
}

std::string query_token(const HttpRequest& request) {
  if (!request.query) return {};
  std::vector<FormField> fields;
  // The pairs arrive percent-decoded with "+" turned into a space, so a token holding a literal
  // "+" must be sent as "%2B".
  decode_pairs(*request.query, fields);
  for (const FormField& field : fields) {
    if (field.name == "utoken" && field.value) return *field.value;
  }
  return {};
}

bool allowed(net::Connection& connection, const RequestContext& context) {
  const std::string list = connection.setting("metrics_allow").value_or("");
  if (!list.empty() && foundation::pattern_list_match(list, context.connection.remote_address)) return true;
  // Loaded once, so the null test and the call below use the same pointer even if another check is
  // installed in between.
  const MetricsTokenCheck check = token_check.load();
  if (check == nullptr) return false;
  std::string token = bearer_token(context.request);
  // The query is consulted only when the header gave no token; a header token that fails the check
  // is not retried with the query's.
  if (token.empty()) token = query_token(context.request);
  return !token.empty() && check(token);
}

bool reply(net::Connection& connection, const RequestContext& context, int status, std::string_view status_text,
           std::string_view body, bool with_body) {
  std::string out = foundation::string_format("%s %d %.*s\r\n", context.request.protocol.c_str(), status,
                                              static_cast<int>(status_text.size()), status_text.data());
  out += "Content-Type: ";
  out += kMetricsContentType;
  out += "\r\nCache-Control: no-store\r\n";
  if (context.close_after) out += "Connection: close\r\n";
  // The length is that of the full body even when with_body is false, so a reply without a body
  // still announces the size.
  out += foundation::string_format("Content-Length: %zu\r\n\r\n", body.size());
  if (with_body) out += body;
  return connection.channel && connection.channel->write_text(out) == 1;
}

}  // namespace

void install_metrics_token_check(MetricsTokenCheck check) { token_check.store(check); }

bool is_metrics_request(const HttpRequest& request) { return request.path == kMetricsPath; }

bool metrics_request(net::Connection& connection, RequestContext& context, bool with_body) {
  if (!allowed(connection, context)) {
    foundation::log_info("HTTP:%s: Metrics refused for '%s'", context.connection.identity.c_str(),
                         context.connection.remote_address.c_str());
    return reply(connection, context, 403, "Forbidden", "Forbidden\n", with_body);
  }
  const std::string text = metrics_exposition(foundation::metrics(), read_metrics_gauges());
  return reply(connection, context, 200, "OK", text, with_body);
}

}  // namespace kestrune::web
