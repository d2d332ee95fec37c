// Request reader and body counter of the HTTP server. Header names are
// matched without case; the values keep what the client sent.
#include "web/http/http_request.h"

#include <algorithm>

#include "foundation/strings.h"
#include "net/channel.h"

namespace kestrune::web {
namespace {

// Reads the head of one request from the channel line by line, then meters its body. Header lines
// are all kept as received, and those the server acts on are also stored in fields of their own.
// content_length links the two halves: the headers set it to the declared size and RequestBody
// counts it down with each read, so the body must be used up before the channel is read for
// another request.
std::string_view value_after_colon(std::string_view line, std::size_t name_length) {
  std::size_t at = name_length;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  std::string_view value = line.substr(at);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool starts_with_ignore_case(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && foundation::equals_ignore_case(line.substr(0, name.size()), name);
}

// Digits only: a sign, a blank or a second number would let two readers of
// the same request disagree on where its body ends.
bool parse_length(std::string_view text, long long& out) {
  // Eighteen digits make at most 999999999999999999, which fits a long long, so the sum below
  // cannot overflow. Leading zeros count towards the eighteen.
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

bool parse_request_line(std::string_view line, HttpRequest& request) {
  // Splitting at the first and the last space leaves inner spaces in the target: "GET /a b
  // HTTP/1.1" gives the target "/a b".
  std::size_t first = line.find(' ');
  std::size_t last = line.rfind(' ');
  // A line without a target and a protocol (HTTP/0.9 style) is not served.
  if (first == std::string_view::npos || first == 0 || last == first) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view protocol = line.substr(last + 1);
  if (protocol.empty() || target.empty() || method.size() > kMaxRequestField || target.size() > kMaxRequestField ||
      protocol.size() > kMaxRequestField) {
    return false;
  }
  request.method.assign(method);
  request.protocol.assign(protocol);
  std::size_t question = target.find('?');
  // "/a?" gives a query that is present but empty, which stays distinct from "/a" with no query.
  if (question == std::string_view::npos) {
    request.path.assign(target);
    request.query.reset();
  } else {
    request.path.assign(target.substr(0, question));
    request.query.emplace(target.substr(question + 1));
  }
  return true;
}

void apply_header_line(std::string_view line, HttpRequest& request) {
  request.header_lines.emplace_back(line);
  if (line.empty()) return;
  const char first = foundation::ascii_lower(line[0]);
  if (first == 'h' && starts_with_ignore_case(line, "Host:")) {
    request.host.emplace(value_after_colon(line, 5));
  } else if (first == 'c' && starts_with_ignore_case(line, "Connection:")) {
    request.connection.emplace(value_after_colon(line, 11));
  } else if (first == 'c' && starts_with_ignore_case(line, "Content-type:")) {
    request.content_type.emplace(value_after_colon(line, 13));
  } else if (first == 'c' && starts_with_ignore_case(line, "Content-length:")) {
    long long length = 0;
    // Two differing lengths are as bad as an unreadable one (RFC 9112 6.3).
    if (!parse_length(value_after_colon(line, 15), length) ||
        (request.content_length != 0 && request.content_length != length)) {
      request.bad_content_length = true;
    } else {
      request.content_length = length;
    }
  } else if (first == 't' && starts_with_ignore_case(line, "Transfer-Encoding:")) {
    request.transfer_encoding.emplace(value_after_colon(line, 18));
  } else if (first == 'e' && starts_with_ignore_case(line, "Expect:")) {
    request.expect.emplace(value_after_colon(line, 7));
  }
}

ReadOutcome read_request(net::Channel& channel, HttpRequest& request, const std::function<bool()>& keep_waiting) {
  request.channel = &channel;
  std::optional<std::string> line = channel.read_line(true);
  if (!line) {
    // A timeout before the request line is no failure: the caller gets control back to count the
    // idle round and look for a stop request. Once the request line is in, timeouts are handled
    // here through keep_waiting.
    if (channel.read_status() == net::kReadTimeout) return ReadOutcome::kEmpty;
    return channel.last_error().rfind("Line too long", 0) == 0 ? ReadOutcome::kTooLarge : ReadOutcome::kClosed;
  }
  if (line->empty()) return ReadOutcome::kEmpty;
  std::size_t block = line->size();
  // A bad request line does not end the reading. The headers are still taken up to the blank line,
  // and only then is kInvalid returned.
  const bool understood = parse_request_line(*line, request);
  for (;;) {
    std::optional<std::string> header = channel.read_line(true);
    if (!header) {
      if (channel.read_status() == net::kReadTimeout) {
        if (keep_waiting()) continue;
        return ReadOutcome::kClosed;
      }
      // A line longer than the channel assembles: a header block too large.
      if (channel.last_error().rfind("Line too long", 0) == 0) return ReadOutcome::kTooLarge;
      return ReadOutcome::kClosed;
    }
    // The 2 stands for the line ending that read_line leaves off, so a flood of very short headers
    // also reaches the limit.
    block += header->size() + 2;
    if (block > kMaxHeaderBlock) return ReadOutcome::kTooLarge;
    if (header->empty()) break;
    apply_header_line(*header, request);
  }
  return understood ? ReadOutcome::kRequest : ReadOutcome::kInvalid;
}

long RequestBody::read(char* out, std::size_t size) {
  if (request_.content_length <= 0 || request_.channel == nullptr || size == 0) return 0;
  // Never asks for more than the body has left, so bytes of a following request stay in the
  // channel: with 10 left and a 16384-byte buffer, it asks for 10.
  const long want = static_cast<long>(std::min<long long>(request_.content_length, static_cast<long long>(size)));
  // Only timeouts in a row use up the rounds; any data returns at once, and the next call starts
  // counting from zero.
  for (int idle = 0; idle < kBodyIdleRounds; ++idle) {
    int got = request_.channel->read_some(out, want, true);
    if (got > 0) {
      request_.content_length -= got;
      return got;
    }
    // End of stream and errors give 0, as a finished body does. A content_length still above zero
    // tells the caller that the body was cut short.
    if (got != net::kReadTimeout) return 0;
  }
  return 0;
}

bool RequestBody::discard() {
  char chunk[16 * 1024];
  while (request_.content_length > 0) {
    if (read(chunk, sizeof chunk) <= 0) return false;
  }
  return true;
}

}  // namespace kestrune::web
