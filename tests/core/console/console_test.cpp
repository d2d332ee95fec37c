// Manager console commands over a socket pair: the replies before and after
// LOGIN, the exact password and the guess limit, PROCESS listing, KILL and
// ADMIN by thread identity, IMPORT confined to its folders, STATS framed as
// informational lines, and the thread ending on a closer, EXIT or the peer.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_folder.h"

#include "core/admission.h"
#include "core/console/console_commands.h"
#include "core/console/console_thread.h"
#include "core/run_state.h"
#include "foundation/ini_store.h"
#include "foundation/named_locks.h"
#include "ldap/service/ldap_setup.h"
#include "net/channel.h"
#include "store/data_bank.h"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

// Calls console_dispatch on one end of a socket pair and reads the replies at the other, so
// commands run on the test's own thread without a listener. A test calls start first: it loads the
// settings and builds the manager module, its admission table and the session from them. The
// session points to set_, so modules added afterwards are seen by the next command. Commands such
// as PROCESS and KILL need a LOGIN through the same session. The last test differs in running
// manager_connection_thread on a thread of its own.
int g_closes = 0;
// Counts the call and reports success without stopping anything, so a case can tell whether a
// command reached the module's close operation.
bool counting_close(net::Connection&) {
  ++g_closes;
  return true;
}
// Answers on the console, not on the connection being administered. Echoing the command shows what
// ADMIN hands over: "ADMIN 1:2 stats basic bin" arrives as "stats basic bin". The "*" keeps ask
// reading up to the final line.
int answering_process(net::Connection&, net::Connection& console, std::string_view command) {
  console.write_text("* processed " + std::string(command) + "\r\n");
  return 1;
}

// The module never listens; it is a record for the commands to list and search. An operation left
// null counts as unsupported, as ADMIN on the http module shows.
std::shared_ptr<Module> make_module(const char* type, int port, net::ModuleOps ops) {
  auto module = std::make_shared<Module>();
  module->type = type;
  module->address = "127.0.0.1";
  module->port = port;
  module->max_connections = 2;
  module->ops = ops;
  return module;
}

// A connection record as its thread leaves it after mark_started.
std::shared_ptr<net::Connection> started_connection(const std::shared_ptr<Module>& module, const char* identity,
                                                    const char* remote) {
  auto connection = std::make_shared<net::Connection>();
  connection->identity = identity;
  connection->remote = remote;
  connection->module = module;
  connection->set_status("Waiting");
  // KILL and ADMIN match running connections; with 0 here the identity would not be found.
  connection->running = 1;
  module->connections.push_back(connection);
  return connection;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named locks do nothing until they are defined, so this comes before any module list is
    // touched.
    foundation::mutex_define_all();
    g_closes = 0;
    dir_ = testing_support::fresh_test_folder("kestrune_console_");
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "imports");
    fs::create_directories(dir_ / "elsewhere");
  }
  void TearDown() override {
    // Pairs with mark_started in start. The pointer is null if start never ran or the test already
    // retired the connection.
    if (console_) console_->mark_shut_down();
    fs::remove_all(dir_);
  }

  // The settings file holds `lines`; the console connects to a manager
  // module named "Manager" whose admission table is made from them.
  void start(const std::string& lines) {
    std::ofstream(dir_ / "kestrune.ini") << "workarea " << (dir_ / "work").string() << "\n" << lines;
    settings_.load_table(true);
    ASSERT_TRUE(settings_.load_file(dir_.string(), "kestrune.ini"));
    manager_ = make_module("manager", 6626, {nullptr, nullptr, nullptr, counting_close, nullptr, nullptr});
    manager_->name = "Manager";
    // Built after the settings are loaded, as it takes its limits from them; the max_pass_guess
    // lines in the tests name this module, "Manager".
    manager_->admission = std::make_shared<AdmissionTable>(settings_);
    set_.active.push_back(manager_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    console_ = std::make_shared<net::Connection>();
    console_->channel = net::Channel::adopt(fds[0]);
    console_->settings = &settings_;
    console_->module_name = "Manager";
    console_->module = manager_;
    console_->remote = "127.0.0.1";
    console_->mark_started();
    manager_->connections.push_back(console_);
    peer_ = net::Channel::adopt(fds[1]);
    // Ends the loop in ask when a final line never comes, instead of hanging the test.
    peer_->set_timeout(10, 0);
    session_ = std::make_unique<ConsoleSession>(ConsoleSession{*console_, &set_});
  }

  // The reply lines up to and including the final "+" or "-" line.
  std::vector<std::string> ask(const std::string& line) {
    // The command writes its whole reply before anything is read, all on one thread, so the reply
    // has to fit into the socket buffer.
    console_dispatch(*session_, line);
    std::vector<std::string> lines;
    while (auto reply = peer_->read_line()) {
      lines.push_back(*reply);
      // The empty check comes first because front() on an empty string is undefined.
      if (!reply->empty() && (reply->front() == '+' || reply->front() == '-')) break;
    }
    return lines;
  }
  std::string last(const std::string& line) {
    auto lines = ask(line);
    return lines.empty() ? "" : lines.back();
  }

  fs::path dir_;
  foundation::IniStore settings_;
  std::shared_ptr<Module> manager_;
  ModuleSet set_;
  std::shared_ptr<net::Connection> console_;
  std::unique_ptr<net::Channel> peer_;
  // Declared last and so destroyed first, as it refers to console_ and set_.
  std::unique_ptr<ConsoleSession> session_;
};

TEST_F(ConsoleTest, RepliesBeforeAndAfterLogin) {
  start("managers_password s3cret\n");
  struct Case {
    const char* line;
    const char* reply;
  };
  // One session runs these in order, so the lines after "login s3cret" are answered as logged in.
  // An unknown command is named as such even before login. Command words match in either case, the
  // password does not. The four wrong logins do not block the right one, since no max_pass_guess
  // is set.
  const std::vector<Case> cases = {
      {"process", "-ERR Please login"},
      {"KILL 1:2", "-ERR Please login"},
      {"STATS", "-ERR Please login"},
      {"frobnicate now", "-ERR Unknown Command {frobnicate}"},
      {"", "-ERR Unknown Command {}"},
      {"LOGIN", "-ERR Invalid username/password"},
      {"LOGIN S3CRET", "-ERR Invalid username/password"},  // exact, not without case
      {"LOGIN s3cre", "-ERR Invalid username/password"},
      {"LOGIN s3crets", "-ERR Invalid username/password"},
      {"login s3cret", "+OK Logged In"},
      // No installed server to start here; SPAWN still ends the run.
      {"SPAWN", "-ERR Failed to spawn the self-test"},
      {"IMPORT", "-ERR Missing file name"},
      {"quit", "+OK QUIT"},
  };
  for (const Case& c : cases) EXPECT_EQ(last(c.line), c.reply) << c.line;
  EXPECT_EQ(run_state().stop.load(), 1);
  // The run state is shared by the whole program; left at 1, it would tell later tests that a stop
  // was requested.
  run_state().stop.store(0);
  EXPECT_TRUE(session_->logged_in);
  EXPECT_EQ(console_->stop_word.load(), kConsoleExitWord);
}

// A missing setting must not act as a password that a bare LOGIN could match.
TEST_F(ConsoleTest, WithoutAPasswordSettingNoLoginSucceeds) {
  start("");
  for (const char* line : {"LOGIN", "LOGIN x", "LOGIN \"\""}) {
    EXPECT_EQ(last(line), "-ERR Invalid username/password") << line;
  }
  EXPECT_FALSE(session_->logged_in);
}

// Failures count against max_pass_guess; once blocked, the right password
// is refused too.
TEST_F(ConsoleTest, GuessLimitBlocksEvenTheRightPassword) {
  start("managers_password s3cret\nmax_pass_guess Manager 2 600\n");
  EXPECT_EQ(last("LOGIN guess1"), "-ERR Invalid username/password");
  EXPECT_EQ(last("LOGIN guess2"), "-ERR Invalid username/password");
  // Two failures have reached the limit of 2. The reply is the same as for a wrong password, so it
  // does not show that the limit was hit.
  EXPECT_EQ(last("LOGIN s3cret"), "-ERR Invalid username/password");
  EXPECT_FALSE(session_->logged_in);
}

TEST_F(ConsoleTest, SuccessfulLoginsDoNotCountAsGuesses) {
  start("managers_password s3cret\nmax_pass_guess Manager 1 600\n");
  // With a limit of 1, the second login would be refused if the first had counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(last("LOGIN s3cret"), "+OK Logged In");
}

TEST_F(ConsoleTest, ProcessListsModulesConnectionsAndFailedLines) {
  start("managers_password s3cret\n");
  auto ldap = make_module("ldap", 389, {});
  // Appears in the Connected column, which shows connections accepted so far, not the single one
  // listed below.
  ldap->accepted = 7;
  // Linux process ids reach 7 digits: the identity is shown whole.
  started_connection(ldap, "4194304:4194305", "10.0.0.9");
  set_.active.push_back(ldap);
  set_.failed.push_back("module http 127.0.0.1 80");
  last("LOGIN s3cret");
  std::vector<std::string> lines = ask("PROCESS");
  const std::string dashes = "*      --------------------------------------------------------------";
  // Two heading lines, five for each of the two modules (module, dashes, column heads, one
  // connection, dashes), then a rule, the failed heading, one failed line and the final reply: 2 +
  // 5 + 5 + 4 = 16.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "*  Type           Listern on     Max  Started           Connected");
  EXPECT_EQ(lines[1], "*  --------------------------------------------------------------");
  // Cut before the Started column, which is left unchecked.
  EXPECT_EQ(lines[2].substr(0, 37), "* manager       127.0.0.1:6626    2  ");
  EXPECT_EQ(lines[3], dashes);
  EXPECT_EQ(lines[4], "*      TID       RemoteIP        State                 IN         OUT");
  // The requesting connection is marked, its status is the command's.
  EXPECT_EQ(lines[5].substr(0, 5), "*   >");
  EXPECT_NE(lines[5].find(console_->identity), std::string::npos);
  EXPECT_NE(lines[5].find("127.0.0.1  CMD - PROCESS"), std::string::npos);
  EXPECT_EQ(lines[6], dashes);
  EXPECT_EQ(lines[7].substr(0, 37), "*    ldap       127.0.0.1: 389    2  ");
  EXPECT_EQ(lines[7].substr(lines[7].size() - 3), "  7");
  EXPECT_EQ(lines[8], dashes);
  EXPECT_EQ(lines[10], "*    4194304:4194305         10.0.0.9  WAITING                    0           0");
  EXPECT_EQ(lines[11], dashes);
  EXPECT_EQ(lines[12], "*" + std::string(68, '-'));
  EXPECT_EQ(lines[13], "* Failed Modules {1}");
  EXPECT_EQ(lines[14], "*      module http 127.0.0.1 80");
  EXPECT_EQ(lines[15], "+OK Process");
}

TEST_F(ConsoleTest, KillAndAdminFindConnectionsByIdentity) {
  start("managers_password s3cret\n");
  auto ldap = make_module("ldap", 389, {nullptr, nullptr, nullptr, counting_close, answering_process, nullptr});
  started_connection(ldap, "1:2", "10.0.0.9");
  auto http = make_module("http", 80, {nullptr, nullptr, nullptr, counting_close, nullptr, nullptr});
  started_connection(http, "3:4", "10.0.0.8");
  // Accepted, its thread not yet started: no identity to match.
  auto starting = started_connection(ldap, "5:6", "10.0.0.7");
  starting->running = 0;
  set_.active.push_back(ldap);
  set_.active.push_back(http);
  last("LOGIN s3cret");
  struct Case {
    const char* line;
    std::vector<std::string> replies;
    int closes;
  };
  // The identity has to match whole: "1:" does not find "1:2". Both modules are searched, and a
  // killed connection stays listed because counting_close removes nothing, so the later ADMIN
  // lines still find 1:2 and 3:4.
  const std::vector<Case> cases = {
      {"KILL 1:2", {"+OK Thread ID Killed"}, 1},
      {"KILL 3:4", {"+OK Thread ID Killed"}, 1},
      {"KILL 9:9", {"-ERR Invalid Thread ID {9:9}"}, 0},
      {"KILL 5:6", {"-ERR Invalid Thread ID {5:6}"}, 0},
      {"KILL 1:", {"-ERR Invalid Thread ID {1:}"}, 0},
      {"KILL abc", {"-ERR Invalid Thread ID {abc}"}, 0},
      {"KILL", {"-ERR Invalid Thread ID {}"}, 0},
      {"ADMIN 1:2 stats basic bin", {"* processed stats basic bin", "+OK Thread ADMIN cmd processed"}, 0},
      {"ADMIN 3:4 stats", {"-ERR Thread does not support ADMIN"}, 0},
      {"ADMIN 9:9 stats", {"-ERR Invalid Thread ID {9:9}"}, 0},
      {"ADMIN", {"-ERR Invalid Thread ID {}"}, 0},
  };
  for (const Case& c : cases) {
    g_closes = 0;
    EXPECT_EQ(ask(c.line), c.replies) << c.line;
    EXPECT_EQ(g_closes, c.closes) << c.line;
  }
}

TEST_F(ConsoleTest, ImportReadsOnlyInsideTheWorkAreaOrImportPath) {
  start("managers_password s3cret\nimport_path " + (dir_ / "imports").string() + "\n");
  for (const char* file : {"work/in.ldif", "imports/in.ldif", "elsewhere/out.ldif"}) std::ofstream(dir_ / file) << "";
  // The link's path lies in the work area but its target does not, so the check has to follow
  // links.
  fs::create_symlink(dir_ / "elsewhere" / "out.ldif", dir_ / "work" / "link.ldif");
  last("LOGIN s3cret");
  const std::string work = (dir_ / "work").string();
  struct Case {
    std::string file;
    const char* reply;
  };
  // "The directory is not loaded" means the path check was passed. The "work/../elsewhere" path
  // begins with the work area's text yet leads outside, so comparing prefixes of the typed path
  // would let it through.
  const std::vector<Case> cases = {
      // Allowed; no directory is loaded in this test.
      {work + "/in.ldif", "-ERR The directory is not loaded {"},
      {(dir_ / "imports" / "in.ldif").string(), "-ERR The directory is not loaded {"},
      {(dir_ / "elsewhere" / "out.ldif").string(), "-ERR File is outside the work area and import_path {"},
      {work + "/../elsewhere/out.ldif", "-ERR File is outside the work area and import_path {"},
      {work + "/link.ldif", "-ERR File is outside the work area and import_path {"},
      {work + "/missing.ldif", "-ERR Unable to locate file {"},
  };
  // The reply repeats the path as typed: for link.ldif it names the link, not its target.
  for (const Case& c : cases) EXPECT_EQ(last("IMPORT " + c.file), c.reply + c.file + "}") << c.file;
}

// The store dump goes out as "* " lines: its dashed lines must not read as
// an "-ERR" reply to a client that stops at the first "-".
TEST_F(ConsoleTest, StatsFramesTheStoreDumpAsInformationalLines) {
  start("managers_password s3cret\n");
  last("LOGIN s3cret");
  EXPECT_EQ(ask("STATS"), (std::vector<std::string>{"* NONE", "+OK Stats"}));

  // The store refuses to open without a schema in its folder.
  fs::copy(fs::path(KESTRUNE_SOURCE_DIR) / "dist" / "schema", dir_ / "work" / "schema", fs::copy_options::recursive);
  auto shared = std::make_shared<ldap::LdapShared>();
  shared->bank = std::make_unique<store::DataBank>();
  store::DataBankOptions options;
  options.access_settings = store::DataAccessSettings();
  ASSERT_TRUE(shared->bank->open((dir_ / "work").string(), {"dc=x"}, settings_, options));
  ldap::ldap_install_shared(shared);
  std::vector<std::string> lines = ask("stats basic bin");
  // Taken out before the assertions below, so that a failing one cannot leave this bank installed
  // for later tests.
  ldap::ldap_install_shared(nullptr);
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines[0], "* " + std::string(78, '-'));
  EXPECT_EQ(lines[1], "* DataBank - " + (dir_ / "work").string() + "/bins");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 1), "*") << lines[i];
  EXPECT_EQ(lines.back(), "+OK Stats");
}

// The thread ends on each way a console connection can end, and a closer
// waiting for its answer gets it.
TEST_F(ConsoleTest, ThreadEndsOnCloserExitOrPeerClose) {
  start("managers_password s3cret\n");
  console_->mark_shut_down();
  // Keeps TearDown from marking the same connection shut down twice; this test needs only the
  // settings from start.
  console_.reset();
  for (const char* ending : {"closer", "exit", "peer closes"}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto connection = std::make_shared<net::Connection>();
    connection->channel = net::Channel::adopt(fds[0]);
    connection->settings = &settings_;
    auto peer = net::Channel::adopt(fds[1]);
    peer->set_timeout(10, 0);
    // The lambda holds its own shared pointer, which keeps the connection alive while the thread
    // uses it.
    std::thread thread([connection] { manager_connection_thread(*connection); });
    // Waiting for the greeting makes sure the thread is serving before an ending is tried.
    EXPECT_EQ(peer->read_line(), "+OK Manager Module") << ending;
    if (std::string_view(ending) == "closer") {
      // Waits until the thread has answered the stop.
      EXPECT_TRUE(net::acknowledged_stop(*connection));
      EXPECT_FALSE(net::acknowledged_stop(*connection));  // asked already
    } else if (std::string_view(ending) == "exit") {
      peer->write_text("EXIT\r\n");
      // No LOGIN was sent: EXIT works without one and gets the same reply as QUIT.
      EXPECT_EQ(peer->read_line(), "+OK QUIT");
    } else {
      peer->close();
    }
    // Returns only if the ending really made the thread leave its loop.
    thread.join();
    EXPECT_EQ(connection->running.load(), 0) << ending;
  }
}

}  // namespace
}  // namespace kestrune::core
