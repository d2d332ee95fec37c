// The connection loop of the web module types and the method table.
#include <chrono>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "net/channel.h"
#include "net/connection.h"
#include "web/forms/form_input.h"
#include "web/http/http_server.h"
#include "web/http/page_handler.h"

namespace kestrune::web {
namespace {

// Carries one client connection from its thread entry to its shutdown mark: the TLS handshake if
// the flavour asks for it, the per-connection settings, then a loop that reads a request, answers
// it and waits for the next. http_answer returns whether the connection may go on, and false ends
// the loop. Its order matters: framing is checked before the body is touched, and what the handler
// left of the body is drained before another request line is read.
struct Flavour {
  const char* title;
  const char* prefix;  // "HTTP" / "HTTPS" in the connection lines
  bool tls;
};
constexpr Flavour kPlain{"ORVN HTTP Thread", "HTTP", false};
constexpr Flavour kTls{"ORVN HTTPS Thread", "HTTPS", true};

using Handler = bool (*)(net::Connection&, RequestContext&, bool with_body);

struct MethodRow {
  std::string_view method;  // compared with case
  Handler handler;
};

constexpr MethodRow kMethods[] = {
    {"GET", page_handler},
    {"POST", page_handler},
};

Handler find_method(std::string_view method) {
  for (const MethodRow& row : kMethods) {
    if (row.method == method) return row.handler;
  }
  return nullptr;
}

// True only when the reply was sent and the connection may stay open, so with `close` set the
// result is false even after a good send. close_after is set before send_reply, which gets it
// through the context.
bool answer_error(net::Connection& connection, RequestContext& context, int code, const char* text, bool close,
                  bool with_body = true) {
  context.close_after = close;
  set_error(context, code, text);
  return send_reply(*connection.channel, context, with_body) && !close;
}

// Framing problems: the body's end cannot be known or is not wanted, so the
// reply closes the connection rather than read the body as a request.
bool refused_framing(net::Connection& connection, RequestContext& context) {
  const HttpRequest& request = context.request;
  const char* id = context.connection.identity.c_str();
  // A transfer coding such as "chunked" marks the body's end inside the body itself, while the
  // body counter knows only a declared length. "identity" changes nothing and passes.
  if (request.transfer_encoding && !foundation::equals_ignore_case(*request.transfer_encoding, "identity")) {
    foundation::log_info("HTTP:%s: Refused body with Transfer-Encoding {%.200s}", id,
                         request.transfer_encoding->c_str());
    answer_error(connection, context, 411, "Length Required", true);
    return true;
  }
  // Tested before the limit, because content_length does not hold a usable size once this flag is
  // set.
  if (request.bad_content_length) {
    foundation::log_info("HTTP:%s: Refused unreadable Content-Length", id);
    answer_error(connection, context, 400, "Bad Request", true);
    return true;
  }
  long long limit = body_limit(request, context.settings->max_upload);
  // The declared size is enough to refuse; no body byte has been read yet, and no "100 Continue"
  // has invited the client to send one.
  if (request.content_length > limit) {
    foundation::log_info("HTTP:%s: Refused body of %lld bytes (limit %lld)", id, request.content_length, limit);
    answer_error(connection, context, 413, "Request Entity Too Large", true);
    return true;
  }
  return false;
}

void read_connection_info(net::Connection& connection, HttpConnectionInfo& info, const HttpSettings& settings) {
  info.identity = connection.identity;
  // The workarea stands in only when temp_path is not set at all. A temp_path that is set but
  // empty skips it and ends at the server-wide folder below.
  info.temp_directory = connection.setting("temp_path").value_or(connection.setting("workarea").value_or(""));
  if (info.temp_directory.empty()) info.temp_directory = settings.temp_path;
  info.rbimg = connection.setting("rbimg").value_or("");
  info.image_prefix = foundation::string_format("%s/-cached-%s", connection.setting("img").value_or("").c_str(),
                                                std::string(kCacheTag).c_str());
  if (connection.channel) info.remote_address = connection.channel->remote_address();
}

void connection_body(net::Connection& connection, const Flavour& flavour) {
  foundation::thread_set_title(flavour.title);
  foundation::log_debug("%s: %s", flavour.prefix, flavour.title);
  std::shared_ptr<const HttpSettings> settings = http_settings();
  net::Channel* channel = connection.channel.get();
  // A missing channel counts as a failed handshake. This branch still marks the connection started
  // and then shut down, as the normal path does, so both marks are made either way.
  if (flavour.tls && (channel == nullptr || !channel->tls_accept())) {
    connection.mark_started();
    foundation::log_info("HTTPS:%s: SSL Connected failed: %s (remote=%s) (local=%s)", connection.identity.c_str(),
                         channel ? channel->last_error().c_str() : "no channel", connection.remote_address().c_str(),
                         connection.local_address().c_str());
    connection.mark_shut_down();
    return;
  }
  connection.mark_started();
  foundation::log_info("%s:%s: Connected (remote=%s) (local=%s)", flavour.prefix, connection.identity.c_str(),
                       connection.remote_address().c_str(), connection.local_address().c_str());
  connection.set_status("Waiting");
  // A plain connection without a channel gets this far; it is logged and closed without being
  // served.
  if (settings && channel != nullptr) {
    HttpConnectionInfo info;
    read_connection_info(connection, info, *settings);
    int idle = connection.module ? connection.module->timeout_seconds : 3600;
    http_serve(connection, info, idle);
  }
  foundation::log_debug("%s:%s: Closing connection", flavour.prefix, connection.identity.c_str());
  foundation::log_info("%s:%s: Exiting connection", flavour.prefix, connection.identity.c_str());
  connection.mark_shut_down();
}

}  // namespace

bool http_answer(net::Connection& connection, HttpRequest& request, const HttpConnectionInfo& info) {
  // Settings are fetched again for each request and held by the context until its answer is done,
  // while `info` was gathered once for the whole connection.
  RequestContext context(request, http_settings(), info);
  if (!context.settings) return false;
  if (connection.stop_request.load() != 0) return false;
  if (refused_framing(connection, context)) return false;
  // A substring search, because the header may list several options, as in "keep-alive, close".
  if (request.connection && foundation::find_ignore_case(*request.connection, "close") != std::string::npos) {
    context.close_after = true;
  }
  // The client may be holding its body back until this line arrives. It has to follow the framing
  // checks, or a body about to be refused would be invited first.
  if (request.expect && foundation::equals_ignore_case(*request.expect, "100-continue") && request.content_length > 0) {
    connection.channel->write_text(request.protocol + " 100 Continue\r\n\r\n");
  }
  foundation::thread_set_status("HTTP : %s", request.method.c_str());
  bool written;
  if (Handler handler = find_method(request.method)) {
    written = handler(connection, context, true);
  } else {
    // HEAD is answered as every method the server does not offer, but
    // without a body, so the client reads exactly the reply.
    written = answer_error(connection, context, 501, "Not Implemented", false, request.method != "HEAD");
  }
  if (!written) return false;
  // A handler may leave body bytes unread, and the loop would take them for the next request line.
  // If they cannot all be read, the start of the next request is unknown and the connection has to
  // end.
  if (!RequestBody(request).discard()) return false;
  return !context.close_after;
}

void http_serve(net::Connection& connection, const HttpConnectionInfo& info, int idle_seconds) {
  net::Channel& channel = *connection.channel;
  // One-second reads, so a stop request is seen within a second.
  channel.set_timeout(1, 0);
  int idle = 0;
  // Each call spends one idle round of about a second: with idle_seconds at 30, the 29th call
  // still returns true and the 30th false. read_request uses the same counter, so pauses inside a
  // header block draw on the same allowance, which is refilled only once a request has been read
  // to an outcome.
  auto keep_waiting = [&]() { return connection.stop_request.load() == 0 && ++idle < idle_seconds; };
  while (connection.stop_request.load() == 0) {
    HttpRequest request;
    ReadOutcome outcome = read_request(channel, request, keep_waiting);
    if (outcome == ReadOutcome::kEmpty) {
      // kEmpty also stands for a blank line ahead of a request; only a timeout costs an idle
      // round.
      if (channel.read_status() == net::kReadTimeout && !keep_waiting()) break;
      continue;
    }
    if (outcome == ReadOutcome::kClosed) break;
    idle = 0;
    if (outcome != ReadOutcome::kRequest) {
      // A request line that cannot be understood, or a header block over
      // the limit: answered once, then the connection ends.
      if (request.protocol.empty()) request.protocol = "HTTP/1.0";
      RequestContext context(request, http_settings(), info);
      if (context.settings) {
        if (outcome == ReadOutcome::kTooLarge) {
          answer_error(connection, context, 413, "Request Entity Too Large", true);
        } else {
          answer_error(connection, context, 400, "Bad Request", true);
        }
      }
      break;
    }
    if (!http_answer(connection, request, info)) break;
    connection.set_status("Waiting");
  }
}

void http_connection_thread(net::Connection& connection) { connection_body(connection, kPlain); }
void https_connection_thread(net::Connection& connection) { connection_body(connection, kTls); }

}  // namespace kestrune::web
