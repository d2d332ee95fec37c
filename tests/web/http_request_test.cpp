// The HTTP request reader, the body counter and the path pipeline, over
// socket pairs and tables of paths.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/channel.h"
#include "web/http/content_types.h"
#include "web/http/http_request.h"
#include "web/http/request_path.h"

namespace kestrune::web {
namespace {

// Writes raw bytes into one end of a socket pair, reads requests from a channel on the other, and
// checks how lines, headers, bodies and paths are taken apart. Pair owns both ends and closes the
// peer unless a test has closed it and set it to -1. When input stops, read_request() asks a
// callback whether to keep waiting, and kNoWait declines, so a cut-off request ends rather than
// hangs. The line and path tests need no socket.
struct Pair {
  std::unique_ptr<net::Channel> ours;
  int peer = -1;
  Pair() {
    int fds[2];
    // EXPECT is used because GoogleTest's fatal ASSERT macros do not work in a constructor.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = net::Channel::adopt(fds[0]);
    ours->set_timeout(1, 0);
    peer = fds[1];
  }
  ~Pair() {
    if (peer != -1) ::close(peer);
  }
  // Nothing reads while this writes, so the bytes must fit into the socket buffer in one call.
  void send(std::string_view bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

const auto kNoWait = [] { return false; };

TEST(HttpRequestLine, SplitsMethodTargetAndProtocol) {
  struct Case {
    std::string line;
    bool ok;
    std::string method, path, query, protocol;
  };
  // The target runs from the first space to the last, which is why a path with a space survives. A
  // line without a protocol is refused, and so is a target of 2000 characters.
  const std::vector<Case> cases = {
      {"GET /index.htm HTTP/1.1", true, "GET", "/index.htm", "", "HTTP/1.1"},
      {"POST /a.cgi?cmd=x&y=1 HTTP/1.0", true, "POST", "/a.cgi", "cmd=x&y=1", "HTTP/1.0"},
      {"GET /with space.htm HTTP/1.1", true, "GET", "/with space.htm", "", "HTTP/1.1"},
      {"GET /", false, "", "", "", ""},
      {"GET", false, "", "", "", ""},
      {" / HTTP/1.1", false, "", "", "", ""},
      {"GET " + std::string(2000, 'a') + " HTTP/1.1", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    ASSERT_EQ(parse_request_line(c.line, request), c.ok) << c.line;
    // After a refusal the request's fields are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query.value_or(""), c.query);
    EXPECT_EQ(request.protocol, c.protocol);
  }
}

TEST(HttpRequestLine, HeadersByNameWithoutCase) {
  HttpRequest request;
  for (const char* line : {"host:  example", "CONTENT-LENGTH:\t12", "Content-Type: multipart/form-data; boundary=b",
                           "connection: close", "Transfer-Encoding: chunked", "X-Other: 1"}) {
    apply_header_line(line, request);
  }
  EXPECT_EQ(request.host, "example");
  EXPECT_EQ(request.content_length, 12);
  EXPECT_EQ(request.content_type, "multipart/form-data; boundary=b");
  EXPECT_EQ(request.connection, "close");
  EXPECT_EQ(request.transfer_encoding, "chunked");
  // Each line is kept as well, both those copied into fields of their own and the unknown X-Other.
  EXPECT_EQ(request.header_lines.size(), 6u);
  EXPECT_FALSE(request.bad_content_length);
  // A sign, a second number, a hexadecimal form and an empty value all count as bad, rather than
  // being read up to the first odd character.
  for (const char* bad : {"Content-Length: -5", "Content-Length: 1 2", "Content-Length: 0x10", "Content-Length:"}) {
    HttpRequest other;
    apply_header_line(bad, other);
    EXPECT_TRUE(other.bad_content_length) << bad;
  }
  // Two different lengths leave the end of the body undecided, so the pair is marked bad instead
  // of one of them winning.
  HttpRequest twice;
  apply_header_line("Content-Length: 5", twice);
  apply_header_line("Content-Length: 6", twice);
  EXPECT_TRUE(twice.bad_content_length);
}

TEST(HttpReader, BodyIsCountedSoThePipelinedRequestFollows) {
  Pair pair;
  pair.send("POST /a.cgi HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789GET /next.htm HTTP/1.1\r\n\r\n");
  HttpRequest first;
  ASSERT_EQ(read_request(*pair.ours, first, kNoWait), ReadOutcome::kRequest);
  RequestBody body(first);
  char buffer[64];
  // The buffer holds 64 bytes and the next request is already waiting, so a read bounded by the
  // buffer alone would swallow it. The count kept in the request stops the read at 10 and falls to
  // 0.
  long got = body.read(buffer, sizeof buffer);  // asks for more than declared
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "0123456789");
  EXPECT_EQ(first.content_length, 0);
  HttpRequest second;
  ASSERT_EQ(read_request(*pair.ours, second, kNoWait), ReadOutcome::kRequest);
  EXPECT_EQ(second.path, "/next.htm");
}

TEST(HttpReader, DiscardLeavesExactlyTheNextRequest) {
  Pair pair;
  // The 7 bytes are "ab", a newline, "cd", a newline and "x". The body ends in the middle of a
  // line, so skipping by lines would eat the start of the next request.
  pair.send("POST /x.htm HTTP/1.1\r\nContent-Length: 7\r\n\r\nab\ncd\nxGET / HTTP/1.0\r\n\r\n");
  HttpRequest first;
  ASSERT_EQ(read_request(*pair.ours, first, kNoWait), ReadOutcome::kRequest);
  EXPECT_TRUE(RequestBody(first).discard());
  HttpRequest second;
  ASSERT_EQ(read_request(*pair.ours, second, kNoWait), ReadOutcome::kRequest);
  EXPECT_EQ(second.protocol, "HTTP/1.0");
}

TEST(HttpReader, OutcomesOfBrokenInput) {
  {
    Pair pair;
    std::string block = "GET / HTTP/1.1\r\n";
    // Each line is 42 bytes, so the header block comes to about 84000.
    for (int i = 0; i < 2000; ++i) block += "X-Filler: " + std::string(30, 'f') + "\r\n";
    pair.send(block + "\r\n");
    HttpRequest request;
    EXPECT_EQ(read_request(*pair.ours, request, kNoWait), ReadOutcome::kTooLarge);
  }
  {
    Pair pair;
    // No line end is sent, so the reader has to give up on size alone.
    pair.send("GET /" + std::string(70000, 'a'));
    HttpRequest request;
    EXPECT_EQ(read_request(*pair.ours, request, kNoWait), ReadOutcome::kTooLarge);
  }
  {
    Pair pair;
    pair.send("NONSENSE\r\n\r\n");
    HttpRequest request;
    EXPECT_EQ(read_request(*pair.ours, request, kNoWait), ReadOutcome::kInvalid);
  }
  {
    Pair pair;
    // A lone blank line is reported as empty, not invalid, and the connection stays usable; the
    // close that follows gives a different outcome.
    pair.send("\r\n");
    HttpRequest request;
    EXPECT_EQ(read_request(*pair.ours, request, kNoWait), ReadOutcome::kEmpty);
    ::close(pair.peer);
    // Keeps the destructor from closing the same descriptor twice.
    pair.peer = -1;
    EXPECT_EQ(read_request(*pair.ours, request, kNoWait), ReadOutcome::kClosed);
  }
  {
    // Headers that stop arriving: given up once the caller stops waiting.
    Pair pair;
    pair.ours->set_timeout(0, 50000);
    pair.send("GET / HTTP/1.1\r\nHost: x\r\n");
    HttpRequest request;
    int asked = 0;
    // The callback says yes on the first call and no on the second, so the reader must wait once
    // more and then stop.
    EXPECT_EQ(read_request(*pair.ours, request, [&] { return ++asked < 2; }), ReadOutcome::kClosed);
    EXPECT_EQ(asked, 2);
  }
}

TEST(PagePath, Pipeline) {
  struct Case {
    std::string in;
    std::string path;
    std::string type;
  };
  // A ".." is deleted, not resolved, so "/a/../b.htm" keeps its "a". "%2f" is not decoded at this
  // step. A last part without an extension gets "index.htm" appended, and a dot in a folder name,
  // as in "/v1.0/page", does not count as one. The length limit lies between the two long rows:
  // 200 characters pass and 201 fall back to the index page.
  const std::vector<Case> cases = {
      {"/", "\\index.htm", "text/html"},
      {"/admin", "\\admin\\index.htm", "text/html"},
      {"/a/../b.htm", "\\a\\b.htm", "text/html"},
      {"/../../etc/passwd", "\\etc\\passwd\\index.htm", "text/html"},
      {"/..%2f..%2fx.css", "\\%2f%2fx.css", "text/css"},
      {"/.. \\.. /secret.txt", "\\secret.txt", "text/plain"},
      {"/" + std::string(200, 'a'), "\\index.htm", "text/html"},  // 201 characters
      {"/" + std::string(195, 'a') + ".png", "\\" + std::string(195, 'a') + ".png", "image/png"},
      {"/img/Logo.JPEG", "\\img\\Logo.JPEG", "image/jpeg"},
      {"/style.CSSX", "\\style.CSSX", "text/css"},
      {"/v1.0/page", "\\v1.0\\page\\index.htm", "text/html"},
      {"/data.ldif", "\\data.ldif", "text/html"},
      {"/x.js", "\\x.js", "text/javascript"},
  };
  for (const Case& c : cases) {
    PagePath page = resolve_page_path(c.in);
    EXPECT_EQ(page.path, c.path) << c.in;
    EXPECT_EQ(page.content_type, c.type) << c.in;
    // Holds for all rows, whatever the path turned into.
    EXPECT_EQ(page.path.find(".."), std::string::npos);
  }
}

TEST(PagePath, CacheTagAndFileSystemEdge) {
  bool cached = false;
  EXPECT_EQ(strip_cache_tag("\\rbimg\\-cached-kestrune20e1\\tree.gif", cached), "\\rbimg\\tree.gif");
  EXPECT_TRUE(cached);
  // The tag is cut out in lower case only, yet `cached` is still true after this call. The plain
  // path below sets it back to false, so the flag does not stick.
  EXPECT_EQ(strip_cache_tag("\\rbimg\\-CACHED-x", cached), "\\rbimg\\-CACHED-x");
  EXPECT_TRUE(cached);
  EXPECT_EQ(strip_cache_tag("\\plain.gif", cached), "\\plain.gif");
  EXPECT_FALSE(cached);
  // One base ends with a slash and the other does not; either way a single slash joins the parts.
  EXPECT_EQ(file_path_of("./html/", "\\a\\b.htm"), "./html/a/b.htm");
  EXPECT_EQ(file_path_of("/srv", "index.htm"), "/srv/index.htm");
  EXPECT_TRUE(is_picture_type("IMAGE/PNG"));
  EXPECT_FALSE(is_picture_type("text/css"));
}

}  // namespace
}  // namespace kestrune::web
