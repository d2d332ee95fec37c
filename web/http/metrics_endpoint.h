// GET /metrics on the web modules: the exposition text for a scraper.
//
// Who may read it: an address on the `metrics_allow` list (address
// patterns as in a module's allow list, e.g. "127.0.0.1,10.0.0.*"), or a
// request carrying an administrator's session token, as
// "Authorization: Bearer <utoken>" or "?utoken=...". Anyone else gets 403:
// the figures tell an outsider how busy and how large the directory is.
#pragma once

#include <string_view>

namespace kestrune::net {
struct Connection;
}

namespace kestrune::web {

struct HttpRequest;
struct RequestContext;

// True when the token proves an administrator; installed by the web
// administration, which owns the session secret and the users.
using MetricsTokenCheck = bool (*)(std::string_view token);
void install_metrics_token_check(MetricsTokenCheck check);

inline constexpr std::string_view kMetricsPath = "/metrics";

bool is_metrics_request(const HttpRequest& request);

// Answers the request (200 with the text, or 403); false when the write failed.
bool metrics_request(net::Connection& connection, RequestContext& context, bool with_body);

}  // namespace kestrune::web
