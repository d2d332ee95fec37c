// The Linux service layer with a stand-in server (a shell that writes its
// pid file and sleeps): detached start waiting for the pid file, the second
// start refused, stop by SIGTERM, a start that dies early, and notify-socket
// reports to a datagram socket playing systemd.
#include "platform/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_folder.h"

#include "platform/system_info.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_folder("kestrune_service_");
    pid_file_ = (dir_ / "kestrune.pid").string();
  }
  void TearDown() override {
    service_stop(pid_file_, std::chrono::seconds(10));
    fs::remove_all(dir_);
  }
  // A stand-in that writes its pid (no line end, as the server does) and
  // waits, so it stays the process the pid file names.
  ServiceCommand stand_in(const std::string& script) const {
    return ServiceCommand{"/bin/sh", {"-c", script, "stand-in", pid_file_}, pid_file_};
  }

  fs::path dir_;
  std::string pid_file_;
};

TEST_F(ServiceTest, StartDetachesOnceAndStopEndsIt) {
  const ServiceCommand command = stand_in("printf %s $$ > \"$1\"; exec sleep 60");
  std::string error;
  ASSERT_TRUE(service_start("Kestrune", command, error)) << error;
  const int pid = service_running_pid(pid_file_);
  ASSERT_GT(pid, 0);
  // Its own session: a terminal hang-up of the starter does not reach it.
  EXPECT_EQ(getsid(pid), pid);

  EXPECT_FALSE(service_start("Kestrune", command, error));
  EXPECT_EQ(error, "The Kestrune service is running already");
  EXPECT_EQ(service_running_pid(pid_file_), pid);

  EXPECT_TRUE(service_stop(pid_file_));
  EXPECT_FALSE(process_is_running(pid));
  EXPECT_EQ(service_running_pid(pid_file_), 0);
  // Nothing running: a stop answers at once.
  EXPECT_TRUE(service_stop(pid_file_));
}

TEST_F(ServiceTest, StartReportsAServerThatEndsBeforeItsPidFile) {
  struct Case {
    ServiceCommand command;
    const char* text;
  };
  const std::vector<Case> cases = {
      {stand_in("exit 3"), "StartService Kestrune the server ended at start-up with status 3 (see its log)"},
      {ServiceCommand{(dir_ / "missing").string(), {}, pid_file_},
       "StartService Kestrune the server ended at start-up with status 127 (could not run "},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(service_start("Kestrune", c.command, error));
    EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
  }
}

// A pid file left by a server that is gone does not stop a new start.
TEST_F(ServiceTest, StalePidFileIsNoRunningServer) {
  std::ofstream(pid_file_) << "999999999";
  EXPECT_EQ(service_running_pid(pid_file_), 0);
  EXPECT_TRUE(service_stop(pid_file_));
  std::string error;
  EXPECT_TRUE(service_start("Kestrune", stand_in("printf %s $$ > \"$1\"; exec sleep 60"), error)) << error;
}

TEST_F(ServiceTest, NotifySendsOneDatagramToTheSocketSystemdNames) {
  const std::string path = (dir_ / "notify").string();
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(service_notify("READY=1"));
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  for (const char* state : {"READY=1", "STOPPING=1"}) {
    EXPECT_TRUE(service_notify(state));
    char buffer[64] = {};
    ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), state);
  }
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_FALSE(service_notify("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  close(fd);
}

}  // namespace
}  // namespace kestrune::platform
