// One HTTP request as the connection loop reads it: the request line, the
// few headers the server acts on, every header line as received, and the
// count of declared body bytes not yet read.
//
// The one idea: the body is never read through the line reader's own
// buffering rules. Every body byte is taken by a RequestBody, which counts
// what it consumed against the declared length, so the next request on a
// kept-alive connection always starts at its own first byte.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::net {
class Channel;
}

namespace kestrune::web {

// A header block larger than this is refused (413) and the connection closed.
inline constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
// The request-line fields are kept at most this long.
inline constexpr std::size_t kMaxRequestField = 1023;
// Read time-outs in a row after which a body that stopped arriving is given up.
inline constexpr int kBodyIdleRounds = 30;

struct HttpRequest {
  net::Channel* channel = nullptr;  // not owned
  std::string method;
  std::string path;                  // target up to the first "?"
  std::optional<std::string> query;  // what follows the first "?"
  std::string protocol;              // repeated in the reply's status line
  std::optional<std::string> host;
  std::optional<std::string> connection;
  std::optional<std::string> content_type;
  std::optional<std::string> transfer_encoding;
  std::optional<std::string> expect;
  // The declared body length; once the body has been read, the declared
  // bytes not yet read.
  long long content_length = 0;
  bool bad_content_length = false;  // not a decimal number, or negative
  std::vector<std::string> header_lines;
};

enum class ReadOutcome {
  kRequest,   // a request was read
  kEmpty,     // an empty line (or only time-outs): no request yet
  kClosed,    // the peer closed or the read failed
  kInvalid,   // a request line that cannot be understood: dropped
  kTooLarge,  // the header block passed kMaxHeaderBlock
};

// Parses the request line into `request`; false when it is not
// "METHOD TARGET PROTOCOL".
bool parse_request_line(std::string_view line, HttpRequest& request);
// Applies one header line (Host, Connection, Content-type, Content-length,
// Transfer-Encoding, Expect; names without case) and keeps it in the header list.
void apply_header_line(std::string_view line, HttpRequest& request);

// Reads the next request from `channel`. A time-out before the request line
// is kEmpty; inside the headers `keep_waiting` is asked after each time-out
// and false gives up with kClosed.
ReadOutcome read_request(net::Channel& channel, HttpRequest& request, const std::function<bool()>& keep_waiting);

// The request body: hands out at most the declared bytes, reading the
// channel's buffered bytes first, and keeps `request.content_length` at the
// count not yet read.
class RequestBody {
 public:
  explicit RequestBody(HttpRequest& request) : request_(request) {}
  // Up to `size` body bytes: the count, or 0 at the end of the body or when
  // the channel closed or failed. A peer silent for kBodyIdleRounds read
  // time-outs in a row counts as failed.
  long read(char* out, std::size_t size);
  long long remaining() const { return request_.content_length; }
  // Reads and drops what is left; false when the connection failed first.
  bool discard();

 private:
  HttpRequest& request_;
};

}  // namespace kestrune::web
