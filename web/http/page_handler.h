// The handler of GET and POST: the path pipeline, command requests through
// the command dispatch, file requests from `html_path` with the substitutes
// for missing files, and the reply.
#pragma once

namespace kestrune::net {
struct Connection;
}

namespace kestrune::web {

struct RequestContext;

// Answers the request of `context`; false when the reply could not be written.
bool page_handler(net::Connection& connection, RequestContext& context, bool with_body);

}  // namespace kestrune::web
