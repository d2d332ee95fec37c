// The "http" and "https" module types: the connection loop that reads
// requests on a kept-alive connection, the method table, and the page
// handler that maps a path to a static file, a page template or a command.
//
// The one idea: a request is answered completely, its unread body bytes
// consumed, before the next is read; a request whose framing cannot be
// trusted (chunked, oversize, an unreadable length) is answered and the
// connection closed, so a kept-alive connection never reads a body as the
// next request.
#pragma once

#include <atomic>

#include "web/http/http_request.h"
#include "web/http/request_context.h"

namespace kestrune::net {
struct Connection;
}

namespace kestrune::web {

// Module type entries (the close is the listener's stop request, which the
// loop checks every second).
void http_connection_thread(net::Connection& connection);
void https_connection_thread(net::Connection& connection);

// Serves requests on the connection's channel until the peer closes, a
// request ends the connection, `connection.stop_request` is set, or
// `idle_seconds` pass without a request.
void http_serve(net::Connection& connection, const HttpConnectionInfo& info, int idle_seconds);

// Answers one request that has been read; false when the connection must end.
bool http_answer(net::Connection& connection, HttpRequest& request, const HttpConnectionInfo& info);

}  // namespace kestrune::web
