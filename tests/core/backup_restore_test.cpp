// Backup and restore through the real server, in process: the run loop
// serves an LDAP module on a free port, clients are the OpenLDAP tools. A
// backup, then changes, then a restore through restart code 2 must give
// back exactly the directory of the backup; a damaged backup is refused and
// the server keeps serving its data.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/run_loop.h"
#include "core/run_state.h"
#include "exchange/backup/backup_format.h"
#include "exchange/backup/backup_manager.h"
#include "foundation/file_utils.h"
#include "ldap/service/ldap_setup.h"

namespace kestrune::core {
namespace {
namespace fs = std::filesystem;
using exchange::backup::backup_manager;

constexpr const char* kBase = "dc=example,dc=com";

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

bool wait_until(const std::function<bool()>& condition, int seconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < limit) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class BackupRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = (fs::temp_directory_path() / ("kestrune_restore_" + std::to_string(::getpid()))).string();
    fs::remove_all(work_);
    fs::create_directories(work_ + "/log");
    fs::copy(std::string(KESTRUNE_SOURCE_DIR) + "/dist/schema", work_ + "/schema", fs::copy_options::recursive);
    port_ = free_port();
    std::ofstream(work_ + "/user.dat") << "::*:SEARCH\ncn=admin," << kBase << ":adminpw:*:ALL,HIDDEN255\n";
    std::ofstream(work_ + "/kestrune.ini") << "workarea " << work_ << "/\nlog_path " << work_ << "/log/\n"
                                           << "base_dn " << kBase << "\nbackup_ldif_file " << work_ << "/backup\n"
                                           << "backup_grace_seconds 0\n"
                                           << "module ldap 127.0.0.1 " << port_ << " 3600 20 LDAP\n";
    server_ = std::thread([this] { service_main({"-path", work_}, KESTRUNE_BINARY); });
    ASSERT_TRUE(wait_until([] { return ldap::ldap_setup_count() > 0 && backup_manager().active(); }, 20));
  }
  void TearDown() override {
    request_stop(kRestartNone);
    if (server_.joinable()) server_.join();
    fs::remove_all(work_);
  }

  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string modify(const std::string& ldif) {
    const std::string file = work_ + "/change.ldif";
    std::ofstream(file) << ldif;
    return run("/usr/bin/ldapmodify -x -H " + url() + " -D cn=admin," + kBase + " -w adminpw -f '" + file + "'");
  }
  std::string dump() {
    return run("/usr/bin/ldapsearch -x -LLL -o ldif-wrap=no -H " + url() + " -D cn=admin," + kBase +
               " -w adminpw -b " + kBase + " '(objectClass=*)' '*' | sort");
  }
  // Waits for the run that is serving now to end and the next to serve.
  // `before`: restore_attempts() read before the restore was asked for.
  void wait_for_restart(int before) {
    ASSERT_TRUE(wait_until([&] { return backup_manager().restore_attempts() > before; }, 30));
    ASSERT_TRUE(wait_until([] { return ldap::ldap_setup_count() > 0 && backup_manager().active(); }, 30));
  }

  std::string work_;
  int port_ = 0;
  std::thread server_;
};

TEST_F(BackupRestoreTest, RestoreGivesBackTheDirectoryOfTheBackup) {
  // The base entry exists from the start.
  std::string out = modify(std::string("dn: ou=people,") + kBase + "\nchangetype: add\nobjectClass: organizationalUnit\nou: people\n\n"
                           "dn: cn=ann,ou=people," + kBase + "\nchangetype: add\nobjectClass: person\ncn: ann\nsn: A\n"
                           "description: before the backup\n");
  const std::string at_backup = dump();
  ASSERT_NE(at_backup.find("cn=ann"), std::string::npos) << out << at_backup;

  std::string error;
  auto folder = backup_manager().backup_now(error);
  ASSERT_TRUE(folder) << error;

  out = modify(std::string("dn: cn=ann,ou=people,") + kBase + "\nchangetype: modify\nreplace: description\n"
               "description: after the backup\n-\n\ndn: cn=bob,ou=people," + kBase +
               "\nchangetype: add\nobjectClass: person\ncn: bob\nsn: B\n");
  const std::string changed = dump();
  ASSERT_NE(changed, at_backup) << out;

  // A truncated archive is refused and nothing stops.
  const std::string damaged = *folder + ".damaged";
  fs::copy(*folder, damaged);
  const std::string bins = damaged + "/" + exchange::backup::kBinsArchive;
  fs::resize_file(bins, fs::file_size(bins) / 2);
  EXPECT_FALSE(backup_manager().request_restore(damaged, error));
  EXPECT_EQ(run_state().stop.load(), 0);
  EXPECT_EQ(dump(), changed);

  int attempts = backup_manager().restore_attempts();
  ASSERT_TRUE(backup_manager().request_restore(*folder, error)) << error;
  wait_for_restart(attempts);
  EXPECT_EQ(dump(), at_backup);

  // Damaged between selection and restart: the restore refuses at the
  // restart and the data of the moment keeps serving.
  modify(std::string("dn: cn=carl,ou=people,") + kBase + "\nchangetype: add\nobjectClass: person\ncn: carl\nsn: C\n");
  const std::string with_carl = dump();
  ASSERT_NE(with_carl.find("cn=carl"), std::string::npos);
  attempts = backup_manager().restore_attempts();
  ASSERT_TRUE(backup_manager().request_restore(*folder, error)) << error;
  const std::string archive = *folder + "/" + exchange::backup::kSchemaArchive;
  fs::resize_file(archive, fs::file_size(archive) - 1);
  wait_for_restart(attempts);
  EXPECT_EQ(dump(), with_carl);
}

}  // namespace
}  // namespace kestrune::core
