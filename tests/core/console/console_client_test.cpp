// The command line's console client against a scripted server on loopback:
// what it sends (LOGIN with the password, then the command unchanged), what
// it prints (every line up to the final "+"/"-" line and nothing after), and
// each way the exchange can fail, including settings without a console.
#include "core/console/console_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_folder.h"

#include "foundation/ini_store.h"
#include "net/channel.h"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

// Runs console_client on the test's own thread while a second thread plays the manager on a
// loopback port, then compares the returned result and the captured text. SetUp opens the
// listener, load writes and reads a settings file, and run plays one script over one connection;
// load has to come before run, which hands settings_ to the client. Lines the client sends collect
// in received_ across runs, so a test clears it before checking them. The last test closes the
// listener and calls the client directly.
struct Exchange {
  ConsoleClientResult result;
  std::string printed;
};

class ConsoleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_folder("kestrune_console_client_");
    // A port the kernel picks for a throw-away socket, then listened on.
    for (int attempt = 0; attempt < 20 && !listener_.is_open(); ++attempt) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      // With sin_port left at 0, bind takes a free port and getsockname reports its number.
      // Another process may take that port between close and listen, so a failed listen starts
      // over with a new port, up to 20 times.
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      close(fd);
      listener_.listen("127.0.0.1", ntohs(address.sin_port), 5);
    }
    ASSERT_TRUE(listener_.is_open());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void load(const std::string& text) {
    std::ofstream(dir_ / "kestrune.ini") << text;
    // A new store for each call, so that settings of an earlier case cannot satisfy a later one.
    settings_ = std::make_unique<foundation::IniStore>();
    settings_->load_table(true);
    ASSERT_TRUE(settings_->load_file(dir_.string(), "kestrune.ini"));
  }
  std::string manager_line(int port) const {
    return "module manager 127.0.0.1 " + std::to_string(port) + " 3600 2 Manager\n";
  }

  // Serves one connection: writes each of `script` (a line, or "<" to read
  // one line into `received_`); closes when done. Runs the client meanwhile.
  Exchange run(const std::vector<std::string>& script, std::string_view command) {
    std::thread server([this, script] {
      auto channel = listener_.accept();
      if (!channel) return;
      channel->set_timeout(10, 0);
      for (const std::string& step : script) {
        if (step == "<") {
          received_.push_back(channel->read_line().value_or("(none)"));
        } else {
          channel->write_text(step + "\r\n");
        }
      }
    });
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ConsoleClientResult result = console_client(*settings_, command, out);
    // The text and size of a memory stream are valid only after a flush or close, and the buffer
    // is the caller's to free.
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    // Joined before returning, so that the caller reads received_ without racing the server
    // thread.
    server.join();
    return {result, printed};
  }

  fs::path dir_;
  std::unique_ptr<foundation::IniStore> settings_;
  net::Channel listener_;
  std::vector<std::string> received_;
};

TEST_F(ConsoleClientTest, PrintsUpToTheFinalLineOfEachExchange) {
  load(manager_line(listener_.local_port()) + "managers_password pw\n");
  struct Case {
    std::vector<std::string> script;
    ConsoleClientResult result;
    std::string printed;
  };
  const std::string greeting = "+OK Manager Module";
  // A refused login has a single "<", because the command must not follow it. When the server
  // closes after "* a", the client adds a "-" line of its own; when it closes without a greeting,
  // the result is kUnreachable although the connection was made.
  const std::vector<Case> cases = {
      {{greeting, "<", "+OK Logged In", "<", "* a", "* b", "+OK Process", "* after"},
       ConsoleClientResult::kDone,
       "* a\n* b\n+OK Process\n"},
      {{greeting, "<", "+OK Logged In", "<", "-ERR Unable to locate file {x}", "* after"},
       ConsoleClientResult::kRefused,
       "-ERR Unable to locate file {x}\n"},
      {{greeting, "<", "+OK Logged In", "<", "* a"},
       ConsoleClientResult::kRefused,
       "* a\n- Unexpected end of data from manager\n"},
      {{greeting, "<", "-ERR Invalid username/password"},
       ConsoleClientResult::kRefused,
       "- Managers Password Failed. {-ERR Invalid username/password}\n"},
      {{"HELLO"}, ConsoleClientResult::kRefused, "- Unexpected managers response? {HELLO}\n"},
      {{}, ConsoleClientResult::kUnreachable, "- Did not get managers response?\n"},
  };
  for (const Case& c : cases) {
    received_.clear();
    Exchange got = run(c.script, "PROCESS\r\n");
    EXPECT_EQ(got.result, c.result) << got.printed;
    EXPECT_EQ(got.printed, c.printed);
  }
  // The server reads the login and the command as they were sent.
  received_.clear();
  run({greeting, "<", "+OK Logged In", "<", "+OK Server Reloading"}, "RELOAD\r\n");
  // The command was passed with its line end, which read_line strips.
  EXPECT_EQ(received_, (std::vector<std::string>{"LOGIN pw", "RELOAD"}));
}

TEST_F(ConsoleClientTest, WithoutAConsoleItSaysWhatIsMissing) {
  // Read while the listener is open; after the close this port refuses connections, which the last
  // case needs.
  const int port = listener_.local_port();
  listener_.close();
  struct Case {
    std::string settings;
    ConsoleClientResult result;
    std::string begins;
  };
  // Either setting alone gives kNoSettings. The "managerx" line must still be taken as a
  // manager's, since the expected message names its port 1.
  const std::vector<Case> cases = {
      {"managers_password pw\n", ConsoleClientResult::kNoSettings, "- Missing ini setting:\n"},
      {manager_line(port), ConsoleClientResult::kNoSettings, "- Missing ini setting:\n"},
      {"module managerx 127.0.0.1 1\nmanagers_password pw\n", ConsoleClientResult::kUnreachable,
       "- Failed to connect to Manager module at: 127.0.0.1:1\n"},
      {manager_line(port) + "managers_password pw\n", ConsoleClientResult::kUnreachable,
       "- Failed to connect to Manager module at: 127.0.0.1:" + std::to_string(port) + "\n"},
  };
  for (const Case& c : cases) {
    load(c.settings);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(console_client(*settings_, "IMPORT x\r\n", out), c.result) << c.settings;
    std::fclose(out);
    // Searching back from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(text, size).rfind(c.begins, 0), 0u) << std::string(text, size);
    std::free(text);
  }
}

}  // namespace
}  // namespace kestrune::core
