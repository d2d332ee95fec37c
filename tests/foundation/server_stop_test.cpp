// The server-stop hook: a request reaches the installed handler with its
// reason, and without a handler it is reported as not delivered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/server_stop.h"

namespace kestrune::foundation {
namespace {

TEST(ServerStop, RequestsReachTheInstalledHandlerOnly) {
  ServerStopHandler before = set_server_stop_handler(nullptr);
  EXPECT_FALSE(request_server_stop("nobody listens"));

  std::vector<std::string> heard;
  set_server_stop_handler([&heard](std::string_view reason) { heard.emplace_back(reason); });
  EXPECT_TRUE(request_server_stop("bin failed its check"));
  EXPECT_EQ(heard, std::vector<std::string>{"bin failed its check"});

  // Removing it returns the handler it replaced.
  ServerStopHandler removed = set_server_stop_handler(nullptr);
  ASSERT_TRUE(static_cast<bool>(removed));
  EXPECT_FALSE(request_server_stop("after removal"));
  EXPECT_EQ(heard.size(), 1u);
  set_server_stop_handler(before);
}

}  // namespace
}  // namespace kestrune::foundation
