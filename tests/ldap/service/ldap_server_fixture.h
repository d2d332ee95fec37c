// A real LDAP connection thread on one end of a socket pair and a client
// session on the other, with the users of a temporary "user.dat", so tests
// speak the protocol to the handler octet for octet.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ldap/protocol/ldap_message.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/ldap_setup.h"
#include "net/channel.h"

namespace kestrune::ldap::testing {

// Entries with passwords, standing in for the store.
class FakeEntries : public EntryPasswordSource {
 public:
  std::map<std::string, std::string> passwords;  // DN -> stored password
  bool entry_attribute_values(std::string_view dn, std::string_view, std::vector<std::string>& values) override {
    auto found = passwords.find(std::string(dn));
    if (found == passwords.end()) return false;
    values.push_back(found->second);
    return true;
  }
  bool entry_exists(std::string_view dn) override { return passwords.count(std::string(dn)) != 0; }
};

class LdapServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune_ldap_service_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    stop();
    ldap_install_shared(previous_);
    std::filesystem::remove_all(dir_);
  }

  // Writes "user.dat", loads it and starts the connection thread.
  void start(const std::vector<std::string>& user_lines, const std::string& trace_directory = "") {
    std::ofstream(dir_ + "/user.dat") << join(user_lines);
    shared_ = std::make_shared<LdapShared>();
    shared_->work_area = dir_;
    shared_->trace_directory = trace_directory;
    shared_->users->load_users(dir_);
    shared_->users->set_entry_password_attribute(&entries_, "userPassword");
    previous_ = ldap_install_shared(shared_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    connection_ = std::make_shared<net::Connection>();
    connection_->channel = net::Channel::adopt(fds[0]);
    client_.accept_message_id_zero = true;
    client_.input.clear();
    client_.broken = false;
    ldap_attach_owned_channel(client_, net::Channel::adopt(fds[1]));
    client_.channel->set_timeout(10, 0);
    auto connection = connection_;
    thread_ = std::thread([connection] { ldap_connection_thread(*connection); });
  }

  void stop() {
    if (client_.channel) client_.channel->close();
    if (thread_.joinable()) thread_.join();
  }

  static std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  void send(int operation, const BerBuffer& body, int id, std::vector<ResponseControl> controls = {},
            bool constructed = true) {
    ASSERT_TRUE(ldap_send_message(client_, operation, body, constructed, id, controls));
  }

  void send_raw(std::string_view octets) {
    ASSERT_EQ(client_.channel->write(octets.data(), static_cast<long>(octets.size()), true), 1);
  }

  // The next message from the server; a type -1 message when it closed.
  std::unique_ptr<LdapMessage> receive() {
    auto message = ldap_read_message(client_, false);
    EXPECT_NE(message, nullptr) << "no answer within the time-out";
    if (!message) {
      message = std::make_unique<LdapMessage>();
      message->type = -2;
    }
    return message;
  }

  // True when the server closed the connection without sending anything more.
  bool closed() {
    auto message = ldap_read_message(client_, false);
    return message && message->type == -1;
  }

  static BerBuffer bind_body(int version, std::string_view name, std::string_view password) {
    BerBuffer body;
    body.put_integer(static_cast<std::uint32_t>(version));
    body.put_octet_string(name);
    body.put_primitive(0x80, password);
    return body;
  }

  // Sends a simple bind and returns its result code (-1 when the answer was
  // not a bind response of that id).
  int bind(std::string_view name, std::string_view password, int id, int version = 3) {
    send(kLdapBindRequest, bind_body(version, name, password), id);
    auto answer = receive();
    if (answer->type != kLdapBindResponse || answer->id != id) return -1;
    return static_cast<int>(answer->number(0));
  }

  static BerBuffer extended_body(std::string_view name, const std::string* value = nullptr) {
    BerBuffer body;
    body.put_primitive(0x80, name);
    if (value) body.put_primitive(0x81, *value);
    return body;
  }

  // The Who am I? answer, or "<failed>".
  std::string whoami(int id) {
    send(kLdapExtendedRequest, extended_body("1.3.6.1.4.1.4203.1.11.3"), id);
    auto answer = receive();
    if (answer->type != kLdapExtendedResponse || answer->id != id || answer->number(0) != 0) return "<failed>";
    for (std::size_t i = 3; i < answer->count(); ++i) {
      if (answer->at(i)->identifier == 0x8B) return std::string(answer->string(i));
    }
    return "";
  }

  std::string dir_;
  FakeEntries entries_;
  std::shared_ptr<LdapShared> shared_;
  std::shared_ptr<LdapShared> previous_;
  std::shared_ptr<net::Connection> connection_;
  LdapSession client_;
  std::thread thread_;
};

}  // namespace kestrune::ldap::testing
