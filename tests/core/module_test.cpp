// Listener modules over loopback: module lines set up, rejected or left to
// retry, bind retry once the port is free, the per-module connection limit
// (0 refuses all), allow lists, per-address statistics and an orderly close
// that joins every connection thread.
#include "core/modules.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/module_types.h"
#include "foundation/ini_store.h"
#include "foundation/named_locks.h"
#include "foundation/thread_registry.h"
#include "net/channel.h"

namespace kestrune::core {
namespace {

// The module lists are guarded by named locks, which do nothing until they
// are defined (the run loop defines them before any module exists). Each test
// of this program starts with them defined, as a serving server has them.
class DefineNamedLocks : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { foundation::mutex_define_all(); }
};
const bool kLocksDefinedForEveryTest = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DefineNamedLocks);
  return true;
}();

// A port whose next three neighbours are free too (tests use port + 1..3).
// Taken below the kernel's ephemeral range: there, client sockets of other
// tests (thousands in TIME_WAIT after a load test) hold neighbours, and a
// start computed from the process id collided with a neighbour's under ctest.
int free_port() {
  std::random_device random;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = 20000 + static_cast<int>(random() % 12000);
    bool all_free = true;
    for (int next = 0; next < 4 && all_free; ++next) {
      net::Channel probe;
      all_free = probe.listen("127.0.0.1", port + next, 5);
    }
    if (all_free) return port;
  }
  return 0;
}

struct TempSettings {
  std::string dir;
  foundation::IniStore store;
  explicit TempSettings(const std::string& text) {
    char pattern[] = "/tmp/kestrune-modules-XXXXXX";
    dir = mkdtemp(pattern);
    // An "ldap" line opens a store in the work area: keep it in the
    // temporary folder, never in the folder the tests run from.
    std::ofstream(dir + "/test.ini") << "workarea " << dir << "/\nlog_path " << dir << "/\n" << text;
    // The store refuses to open without a schema.
    std::filesystem::create_directory(dir + "/schema");
    std::ofstream(dir + "/schema/schema.dat") << "objectClass = oid_string\ncn = string\ntop = STRUCTURE ALLOWS cn\n";
    EXPECT_TRUE(store.load_table());
    EXPECT_TRUE(store.load_file(dir, "test.ini"));
  }
  ~TempSettings() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// A client socket from `source` (any 127.x address works on Linux loopback).
int connect_from(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed the client without sending anything.
bool closed_by_server(int fd) {
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

// The first line the server sends, without its line end.
std::string first_line(int fd) {
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string line;
  char byte;
  while (recv(fd, &byte, 1, 0) == 1 && byte != '\n') line += byte;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Serves until asked to stop or until the peer closes; answers "hello".
void holding_thread(net::Connection& connection) {
  connection.mark_started();
  connection.set_read_timeout(0, 20000);
  connection.write_text("hello\n");
  while (connection.stop_request.load() == 0) {
    auto line = connection.channel->read_line(true);
    if (!line && connection.channel->read_status() != net::kReadTimeout) break;
  }
  connection.mark_shut_down();
}

bool stop_flag_close(net::Connection& connection) {
  int expected = 0;
  return connection.stop_request.compare_exchange_strong(expected, 1);
}

std::shared_ptr<Module> holding_module(int port, int max_connections, std::optional<std::string> allow = {}) {
  auto module = std::make_shared<Module>();
  module->type = "test";
  module->address = "127.0.0.1";
  module->port = port;
  module->max_connections = max_connections;
  module->allow_list = std::move(allow);
  module->ops.connection_thread = holding_thread;
  module->ops.close = stop_flag_close;
  EXPECT_TRUE(module->listener.listen("127.0.0.1", port, 5));
  return module;
}

std::string read_greeting(int fd) {
  char text[16] = {0};
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  recv(fd, text, 6, MSG_WAITALL);
  return text;
}

void wait_for_count(const Module& module, std::size_t count) {
  for (int i = 0; i < 2000 && module.connection_count() != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(ModuleTypes, TableNamesEveryProtocol) {
  for (const char* name : {"ldap", "LDAPS", "http", "https", "Manager", "replicate"}) {
    const ModuleType* type = find_module_type(name);
    ASSERT_NE(type, nullptr) << name;
    EXPECT_NE(type->ops.connection_thread, nullptr) << name;
  }
  EXPECT_EQ(find_module_type("gopher"), nullptr);
}

TEST(ModuleSetup, LinesAreBoundRejectedOrLeftToRetry) {
  int port = free_port();
  ASSERT_GT(port, 0);
  net::Channel busy;
  int busy_port = port + 1;
  ASSERT_TRUE(busy.listen("127.0.0.1", busy_port, 5));
  std::string p = std::to_string(port);
  std::string b = std::to_string(busy_port);
  // The web settings the "http" set-up needs (folders that exist).
  TempSettings settings("html_path /tmp/\nhtml_error /tmp/\ntpl_path /tmp/\ntemp_path /tmp/\n"
                        "module replicate 127.0.0.1 " + std::to_string(port + 2) +
                        "\n"  // no ldap module yet: refused
                        "module ldap 127.0.0.1 " +
                        p +
                        " 3600 50 main\n"
                        "module manager 127.0.0.1 0\n"
                        "module manager\n"
                        "module gopher 127.0.0.1 " +
                        std::to_string(port + 3) +
                        "\n"
                        "module http 127.0.0.1 " +
                        b + "\n");
  ModuleSet set;
  modules_setup(settings.store, set);
  ASSERT_EQ(set.active.size(), 1u);
  EXPECT_EQ(set.active[0]->type, "ldap");
  EXPECT_EQ(set.active[0]->max_connections.load(), 50);
  EXPECT_EQ(set.active[0]->timeout_seconds, 3600);
  EXPECT_EQ(set.active[0]->name, "main");
  EXPECT_EQ(set.active[0]->pass_conn_count, 100);
  EXPECT_TRUE(module_set_has_ldap(set));
  ASSERT_EQ(set.failed.size(), 1u);
  EXPECT_NE(set.failed[0].find("http"), std::string::npos);

  // Still busy: stays failed. Freed: bound on the next retry.
  modules_retry_failed(settings.store, set);
  EXPECT_EQ(set.failed.size(), 1u);
  busy.close();
  modules_retry_failed(settings.store, set);
  EXPECT_TRUE(set.failed.empty());
  ASSERT_EQ(set.active.size(), 2u);
  EXPECT_EQ(set.active[1]->type, "http");

  modules_close(set);
  EXPECT_TRUE(set.active.empty());
}

TEST(ModuleSetup, ReplicateAfterLdapIsReady) {
  int port = free_port();
  ASSERT_GT(port, 0);
  TempSettings settings("module ldap 127.0.0.1 " + std::to_string(port) + "\nmodule replicate 127.0.0.1 " +
                        std::to_string(port + 1) + "\n");
  ModuleSet set;
  modules_setup(settings.store, set);
  EXPECT_EQ(set.active.size(), 2u);
  modules_close(set);
}

TEST(ModuleAccept, UnwrittenProtocolClosesAdmittedConnections) {
  int port = free_port();
  ASSERT_GT(port, 0);
  // The body of the types without a protocol in this build ("replicate").
  auto module = holding_module(port, 5);
  module->ops.connection_thread = close_unserved_connection;
  int client = connect_from("127.0.0.1", port);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(modules_accept(*module));
  EXPECT_TRUE(closed_by_server(client));
  close(client);
  wait_for_count(*module, 0);
  EXPECT_EQ(module->accepted.load(), 1u);
  ModuleSet set;
  set.active.push_back(module);
  modules_close(set);
}

TEST(ModuleAccept, ConnectionLimitPerModule) {
  int port = free_port();
  ASSERT_GT(port, 0);
  auto module = holding_module(port, 2);
  int first = connect_from("127.0.0.1", port);
  int second = connect_from("127.0.0.1", port);
  int third = connect_from("127.0.0.1", port);
  EXPECT_TRUE(modules_accept(*module));
  EXPECT_TRUE(modules_accept(*module));
  EXPECT_EQ(read_greeting(first), "hello\n");
  EXPECT_EQ(read_greeting(second), "hello\n");
  EXPECT_FALSE(modules_accept(*module));
  EXPECT_TRUE(closed_by_server(third));
  close(third);
  close(first);
  wait_for_count(*module, 1);
  int fourth = connect_from("127.0.0.1", port);
  EXPECT_TRUE(modules_accept(*module));
  EXPECT_EQ(read_greeting(fourth), "hello\n");

  ModuleSet set;
  set.active.push_back(module);
  modules_close(set);
  EXPECT_EQ(module->connection_count(), 0u);
  EXPECT_TRUE(module->threads.empty());
  EXPECT_TRUE(closed_by_server(second));
  close(second);
  close(fourth);
}

// Connection threads come from the thread helper: registered under the
// module's name for as long as they serve, gone once the module is closed.
TEST(ModuleAccept, ConnectionThreadIsRegisteredUnderTheModuleName) {
  int port = free_port();
  ASSERT_GT(port, 0);
  auto module = holding_module(port, 2);
  module->name = "held";
  auto titled = [] {
    int found = 0;
    for (const auto& record : foundation::thread_registry().snapshot()) found += record.title == "Module - held";
    return found;
  };
  int client = connect_from("127.0.0.1", port);
  EXPECT_TRUE(modules_accept(*module));
  EXPECT_EQ(read_greeting(client), "hello\n");
  EXPECT_EQ(titled(), 1);

  ModuleSet set;
  set.active.push_back(module);
  modules_close(set);
  EXPECT_EQ(titled(), 0);
  close(client);
}

TEST(ModuleAccept, MaxConnectionsZeroRefusesEveryConnection) {
  int port = free_port();
  ASSERT_GT(port, 0);
  auto module = holding_module(port, 0);
  int client = connect_from("127.0.0.1", port);
  EXPECT_FALSE(modules_accept(*module));
  EXPECT_TRUE(closed_by_server(client));
  close(client);
  EXPECT_EQ(module->accepted.load(), 0u);
}

TEST(ModuleAccept, AllowListLastMatchingItemDecides) {
  struct Case {
    std::string allow;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"127.*", true},        {"127.*,!127.0.0.1", false}, {"10.*", false},
      {"!127.*,127.0.0.*", true}, {" *", true},               {"", false},
  };
  for (const Case& c : cases) {
    int port = free_port();
    ASSERT_GT(port, 0);
    auto module = holding_module(port, 5, c.allow);
    int client = connect_from("127.0.0.1", port);
    EXPECT_EQ(modules_accept(*module), c.admitted) << c.allow;
    if (c.admitted) {
      EXPECT_EQ(read_greeting(client), "hello\n");
    } else {
      EXPECT_TRUE(closed_by_server(client)) << c.allow;
    }
    close(client);
    ModuleSet set;
    set.active.push_back(module);
    modules_close(set);
  }
}

TEST(ModuleAccept, AddressStatisticsKeepTheMostRecent) {
  int port = free_port();
  ASSERT_GT(port, 0);
  auto module = holding_module(port, 5);
  module->pass_conn_count = 2;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    int client = connect_from(source, port);
    ASSERT_GE(client, 0) << source;
    ASSERT_TRUE(modules_accept(*module));
    EXPECT_EQ(read_greeting(client), "hello\n");
    close(client);
    wait_for_count(*module, 0);
  }
  auto stats = module->address_snapshot();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].address, "127.0.0.3");
  EXPECT_EQ(stats[0].connections, 2u);
  EXPECT_EQ(stats[0].bytes_out, 12u);
  EXPECT_EQ(stats[1].address, "127.0.0.2");
  ModuleSet set;
  set.active.push_back(module);
  modules_close(set);
}

TEST(ModuleAccept, AdmissionLimitsApplyWithoutAllowList) {
  int port = free_port();
  ASSERT_GT(port, 0);
  TempSettings settings("module manager 127.0.0.1 " + std::to_string(port) +
                        " 3600 10 console\n"
                        "max_ip_rate console 2 600 600\n");
  ModuleSet set;
  modules_setup(settings.store, set);
  ASSERT_EQ(set.active.size(), 1u);
  Module& module = *set.active[0];
  std::vector<bool> results;
  // Admitted connections get the console's greeting; the refused one is
  // closed without a word.
  for (int i = 0; i < 3; ++i) {
    int client = connect_from("127.0.0.1", port);
    const bool accepted = modules_accept(module);
    results.push_back(accepted);
    if (accepted) {
      EXPECT_EQ(first_line(client), "+OK Manager Module");
    } else {
      EXPECT_TRUE(closed_by_server(client));
    }
    close(client);
    wait_for_count(module, 0);
  }
  EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
  modules_close(set);
}

TEST(AcknowledgedStop, ThreadAnswersAndSelfStopDoesNotWait) {
  net::Connection connection;
  std::thread serving([&] {
    connection.mark_started();
    while (!net::stop_acknowledge(connection)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (connection.running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(net::acknowledged_stop(connection));
  EXPECT_EQ(connection.stop_word.load(), -1);
  EXPECT_FALSE(net::acknowledged_stop(connection));
  serving.join();

  net::Connection own;
  own.mark_started();
  EXPECT_TRUE(net::acknowledged_stop(own));  // returns at once on its own thread
  EXPECT_EQ(own.stop_word.load(), -1);
}

}  // namespace
}  // namespace kestrune::core
