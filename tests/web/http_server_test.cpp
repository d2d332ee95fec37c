// The HTTP connection loop end to end over a socket pair: keep-alive and
// pipelining, bodies counted exactly, the missing-file substitutes, cache
// headers, error pages expanded, command requests through a test dispatch
// with their form fields and uploads, and the framing refusals that close.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/channel.h"
#include "net/connection.h"
#include "web/http/command_dispatch.h"
#include "web/http/http_server.h"

namespace kestrune::web {
namespace {

namespace fs = std::filesystem;

// Runs http_serve() on a thread of its own and talks to it as a client over a socket pair. SetUp
// installs the settings and the test dispatch before that thread starts. Requests go out through
// send(), and receive() cuts the replies off pending_ in the order they arrive. The dispatch runs
// on the server thread and records what it saw in the global `seen`, so a test must receive the
// command's reply before reading it. TearDown closes the client end, joins the thread and then
// removes what SetUp installed.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Reply {
  std::string status;  // the status line
  std::string headers;
  std::string body;
  std::string header(const std::string& name) const {
    std::size_t at = headers.find(name + ": ");
    if (at == std::string::npos) return "<none>";
    std::size_t end = headers.find("\r\n", at);
    return headers.substr(at + name.size() + 2, end - at - name.size() - 2);
  }
};

// What the test dispatch saw of the last command.
struct Seen {
  int access = -2;
  std::string cmd;
  std::string text;
  std::string upload_file;
  std::string upload_content;
};
// Global because the dispatch is a free function that cannot reach the fixture.
Seen seen;

std::optional<std::string> test_dispatch(net::Connection&, RequestContext& context, int access) {
  // Clears what an earlier command left, so a field missing from this request shows up as empty.
  seen = Seen{};
  seen.access = access;
  seen.cmd = std::string(context.variables.get("cmd").value_or(""));
  seen.text = std::string(context.variables.get("text").value_or(""));
  seen.upload_file = context.variables.get_file("upload");
  // The content has to be copied while the command runs, because the upload is deleted once the
  // request is over.
  if (!seen.upload_file.empty()) {
    std::ifstream in(seen.upload_file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    seen.upload_content = content.str();
  }
  context.variables.set("shown", seen.cmd);
  // A name with a leading slash is a page of the html folder; a bare name is a template of the tpl
  // folder. "missing.tpl" is not written by SetUp, so it leads to the 404 reply.
  if (seen.cmd == "page") return std::string("/page.htm");
  if (seen.cmd == "gone") return std::string("missing.tpl");
  return std::string("test.tpl");
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrune_http_XXXXXX";
    root_ = mkdtemp(name);
    write_file(root_ / "html/index.htm", "index of ||product||\n");
    write_file(root_ / "html/page.htm", "page ||current_page||\n");
    // Differs from html/page.htm in its text, so a test can tell which of the two "/a/../page.htm"
    // reaches.
    write_file(root_ / "html/a/page.htm", "a page ||current_page||\n");
    write_file(root_ / "html/style.css", "body { color: red }\n");
    write_file(root_ / "html/missing.gif", "GIF89a-missing");
    write_file(root_ / "html/rbimg/tree.gif", "GIF89a-tree");
    write_file(root_ / "html/raw.xyz", "||product|| raw\n");
    write_file(root_ / "errors/error.tpl", "error ||error|| at ||url||\n");
    write_file(root_ / "tpl/test.tpl", "test ||shown||\n");
    fs::create_directories(root_ / "tmp");
    auto settings = std::make_shared<HttpSettings>();
    settings->html_path = (root_ / "html").string() + "/";
    settings->html_error = (root_ / "errors").string();
    settings->tpl_path = (root_ / "tpl").string();
    settings->temp_path = (root_ / "tmp").string();
    // Low enough that the 5000-byte multipart request in FramingRefusalsAnswerAndClose exceeds it.
    settings->max_upload = 4096;
    http_install_settings(settings);
    install_command_dispatch(test_dispatch);
    info_.temp_directory = settings->temp_path;
    info_.identity = "1:1";
    info_.image_prefix = "/img/-cached-kestrune20e1";

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The channel takes over this end; the other stays a bare descriptor that TearDown closes.
    connection_.channel = net::Channel::adopt(fds[0]);
    client_ = fds[1];
    // As the connection thread does after the loop: the channel is closed.
    server_ = std::thread([this] {
      http_serve(connection_, info_, 5);
      connection_.channel->close();
    });
  }
  void TearDown() override {
    // Must come before the join: http_serve() may be waiting for another request, and closing this
    // end is what lets it return.
    if (client_ != -1) ::close(client_);
    // The thread does not exist if SetUp stopped early, and joining it then would throw.
    if (server_.joinable()) server_.join();
    // Done after the join, when the server thread can no longer call the dispatch or read the
    // settings.
    install_command_dispatch(nullptr);
    http_install_settings(nullptr);
    fs::remove_all(root_);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads one reply; with `head_only` the body is not expected.
  Reply receive(bool head_only = false) {
    Reply reply;
    while (pending_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    std::size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::size_t line_end = pending_.find("\r\n");
    reply.status = pending_.substr(0, line_end);
    // Starts after the status line's break and keeps the break of the last header, which header()
    // needs to find the end of a value.
    reply.headers = pending_.substr(line_end + 2, end - line_end);
    pending_.erase(0, end + 4);
    // A reply without a Content-Length makes std::stoul throw, so the length is required wherever
    // a body is expected. For HEAD the announced length is ignored.
    std::size_t length = head_only ? 0 : std::stoul(reply.header("Content-Length"));
    while (pending_.size() < length && fill()) {
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }
  // True when the server closed the connection with nothing more to read.
  bool closed_by_server() {
    while (fill()) {
    }
    return pending_.empty();
  }
  bool fill() {
    char chunk[4096];
    ssize_t got = ::read(client_, chunk, sizeof chunk);
    // End of stream and a read error are treated alike: nothing more will come.
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  fs::path root_;
  HttpConnectionInfo info_;
  net::Connection connection_;
  int client_ = -1;
  std::thread server_;
  std::string pending_;
};

TEST_F(HttpServerTest, PipelinedFileRequestsAnsweredInOrderOnOneConnection) {
  // All seven requests leave in one write, so the server has to find where each ends. The HTTP/1.0
  // one in the middle must not end the connection, and its reply repeats that version.
  send("GET / HTTP/1.1\r\n\r\n"
       "GET /style.css HTTP/1.0\r\n\r\n"
       "GET /nothere.css HTTP/1.1\r\n\r\n"
       "GET /nothere.png HTTP/1.1\r\n\r\n"
       "GET /rbimg/-cached-kestrune20e1/tree.gif HTTP/1.1\r\n\r\n"
       "GET /raw.xyz HTTP/1.1\r\n\r\n"
       "GET /a/../page.htm HTTP/1.1\r\n\r\n");
  struct Expected {
    std::string status, type, body, cache;
  };
  const std::vector<Expected> expected = {
      {"HTTP/1.1 200 OK", "text/html", "index of Kestrune\n", "<none>"},
      {"HTTP/1.0 200 OK", "text/css", "body { color: red }\n", "<none>"},
      {"HTTP/1.1 200 OK", "text/html", "index of Kestrune\n", "<none>"},   // missing: the index page
      {"HTTP/1.1 200 OK", "image/gif", "GIF89a-missing", "<none>"},        // missing picture
      {"HTTP/1.1 200 OK", "image/gif", "GIF89a-tree", "max-age=315360000"},
      {"HTTP/1.1 200 OK", "text/html", "Kestrune raw\n", "<none>"},        // unknown extension: a template
      {"HTTP/1.1 200 OK", "text/html", "a page \\a\\page.htm\n", "<none>"},  // ".." removed
  };
  for (const Expected& e : expected) {
    Reply reply = receive();
    EXPECT_EQ(reply.status, e.status);
    EXPECT_EQ(reply.header("Content-Type"), e.type);
    EXPECT_EQ(reply.header("Cache-Control"), e.cache);
    EXPECT_EQ(reply.body, e.body);
  }
}

TEST_F(HttpServerTest, PostBodyIsConsumedExactlyBeforeThePipelinedGet) {
  // "cmd=second" is exactly 10 bytes and the GET follows without a gap, so one byte too many or
  // too few would spoil it. The mixed-case "Admin.CGI" in a subfolder must still count as the
  // admin program.
  send("POST /x/Admin.CGI?cmd=first HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 10\r\n\r\ncmd=second"
       "GET /style.css HTTP/1.1\r\n\r\n");
  Reply reply = receive();
  EXPECT_EQ(reply.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "test second\n");  // body fields replace query fields
  EXPECT_EQ(seen.access, kAccessAdmin);
  EXPECT_EQ(receive().header("Content-Type"), "text/css");
  // A body the handler never reads (a file request) is skipped as well.
  send("POST /style.css HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdeGET / HTTP/1.1\r\n\r\n");
  // If the 5 unread bytes were left in the stream, the next request would begin with "abcdeGET".
  EXPECT_EQ(receive().header("Content-Type"), "text/css");
  EXPECT_EQ(receive().body, "index of Kestrune\n");
}

TEST_F(HttpServerTest, MultipartUploadReachesTheCommandAndIsRemovedAfterwards) {
  const std::string body =
      "--b1\r\nContent-Disposition: form-data; name=\"cmd\"\r\n\r\nup\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"c:\\dir\\data.ldif\"\r\n"
      "Content-Type: text/plain\r\n\r\ndn: cn=x\r\n\r\n--b1--\r\n";
  send("POST /user.cgi HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b1\r\nContent-Length: " +
       std::to_string(body.size()) + "\r\n\r\n" + body + "GET /style.css HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive().body, "test up\n");
  EXPECT_EQ(seen.access, kAccessUser);
  // The stored form has the file name without its folder, then the type, then the content with
  // plain newlines. The content's own line break stays, and storing adds one more.
  EXPECT_EQ(seen.upload_content, "data.ldif\ntext/plain\ndn: cn=x\n\n");
  // This second reply also shows that the server has finished the first request, so the check for
  // the deleted file does not race with it.
  EXPECT_EQ(receive().header("Content-Type"), "text/css");
  // Without this, an empty path would let the next check pass for the wrong reason.
  EXPECT_FALSE(seen.upload_file.empty());
  EXPECT_FALSE(fs::exists(seen.upload_file));
}

TEST_F(HttpServerTest, CommandTemplatesAndPages) {
  send("GET /admin.cgi?cmd=page HTTP/1.1\r\n\r\nGET /admin.cgi?cmd=gone HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive().body, "page \\page.htm\n");
  Reply gone = receive();
  EXPECT_EQ(gone.status, "HTTP/1.1 404 Not Found");
  // The url shown is the request path without its query.
  EXPECT_EQ(gone.body, "error 404 - Not Found at /admin.cgi\n");
}

TEST_F(HttpServerTest, UnknownMethodsAndHeadKeepTheConnection) {
  // The PUT body "abc" has to be skipped although the method is refused, or the HEAD request would
  // not be recognised.
  send("PUT /index.htm HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"
       "HEAD / HTTP/1.1\r\n\r\n"
       "GET /style.css HTTP/1.1\r\n\r\n");
  Reply put = receive();
  EXPECT_EQ(put.status, "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(put.body, "error 501 - Not Implemented at /index.htm\n");  // expanded, not raw
  // Expects a length but no body. A body sent anyway would stand in front of the next reply and
  // fail the check on it.
  Reply head = receive(true);
  EXPECT_EQ(head.status, "HTTP/1.1 501 Not Implemented");
  EXPECT_EQ(head.header("Content-Length"), "33");  // "error 501 - Not Implemented at /\n"
  EXPECT_EQ(receive().body, "body { color: red }\n");
}

TEST_F(HttpServerTest, MissingErrorPageGivesTheInlineText) {
  // Removed while the server is already running, so the page must be looked up when the error
  // occurs.
  fs::remove(root_ / "errors/error.tpl");
  send("DELETE / HTTP/1.1\r\n\r\n");
  Reply reply = receive();
  EXPECT_EQ(reply.status, "HTTP/1.1 501 Not Implemented");
  EXPECT_NE(reply.body.find("<html><body>Error Failed to open file: {"), std::string::npos) << reply.body;
}

TEST_F(HttpServerTest, FramingRefusalsAnswerAndClose) {
  struct Case {
    std::string request;
    std::string status;
  };
  // The two 413 rows send no body, so the refusal has to rest on the header alone. The first is
  // over the limit for plain forms; the second is far smaller, but over the max_upload of 4096
  // that SetUp gives.
  const std::vector<Case> cases = {
      {"POST /user.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "411 Length Required"},
      {"POST /user.cgi HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "413 Request Entity Too Large"},
      {"POST /user.cgi HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 5000\r\n\r\n",
       "413 Request Entity Too Large"},
      {"POST /user.cgi HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "400 Bad Request"},
      {"BROKEN\r\n\r\n", "400 Bad Request"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each refusal ends its connection, so later rows need a new one; the first row uses the one
    // the framework set up. pending_ is not cleared here, and is empty because closed_by_server()
    // checked it for the row before.
    if (i > 0) {
      TearDown();
      SetUp();
    }
    // The extra GET must stay unanswered. After a framing error the server cannot know where the
    // next request starts, so closed_by_server() below expects no second reply.
    send(cases[i].request + "GET / HTTP/1.1\r\n\r\n");
    Reply reply = receive();
    EXPECT_NE(reply.status.find(cases[i].status), std::string::npos) << reply.status;
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(closed_by_server()) << cases[i].request;
  }
}

}  // namespace
}  // namespace kestrune::web
