// Responses as libldap reads them: a tiny responder built only from the
// message layer answers the real ldapsearch and ldapwhoami over loopback.
// This is the check that matters for large entries: libldap drops the
// connection on an indefinite length, so a 40000-octet value must arrive
// with a definite long-form length.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "ldap/protocol/ldap_message.h"
#include "net/channel.h"

namespace kestrune::ldap {
namespace {

bool have(const char* program) { return ::access(program, X_OK) == 0; }

// Serves one connection: bind succeeds, a search returns two entries, a
// reference and a done with a sort response control, an extended request
// fails with protocol error, unbind ends.
void respond(net::Channel& channel, std::vector<int>& seen) {
  LdapSession session;
  ldap_attach_channel(session, &channel);
  channel.set_timeout(10, 0);
  for (;;) {
    std::unique_ptr<BerList> controls;
    std::unique_ptr<LdapMessage> m = ldap_read_message(session, true, &controls);
    if (!m || m->failed()) return;
    seen.push_back(m->type);
    switch (m->type) {
      case kLdapBindRequest:
        ldap_send_result(session, kLdapBindResponse, 0, "", m->id, "");
        break;
      case kLdapSearchRequest: {
        BerBuffer first;
        const std::vector<std::string> cn = {"x"};
        const std::vector<std::string> big = {std::string(40000, 'v')};
        ldap_put_entry_attribute(first, "cn", cn);
        ldap_put_entry_attribute(first, "description", big);
        ldap_send_entry(session, ldap_encode_entry("cn=x,dc=example,dc=com", first), m->id);
        BerBuffer second;
        const std::vector<std::string> none;
        ldap_put_entry_attribute(second, "cn", none);  // types only: an empty SET
        ldap_send_entry(session, ldap_encode_entry("cn=y,dc=example,dc=com", second), m->id);
        const std::vector<std::string> urls = {"ldap://other.example.com/dc=other"};
        ldap_send_reference(session, urls, m->id);
        std::vector<ResponseControl> response;
        response.emplace_back(std::string(kLdapControlSortResponse), true);
        response.back().value = ldap_encode_sort_response(0);
        ldap_send_result_controls(session, kLdapSearchResultDone, 0, "", m->id, "", {}, response);
        break;
      }
      case kLdapExtendedRequest:
        ldap_send_extended_response(session, 2, "", m->id, "Server ExtendedRequest Error");
        break;
      case kLdapUnbindRequest:
      default:
        return;
    }
  }
}

struct Peer {
  net::Channel listener;
  int port = 0;
  std::thread thread;
  std::vector<int> seen;
  bool start() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
      int candidate = 20000 + static_cast<int>(random() % 30000);
      if (listener.listen("127.0.0.1", candidate, 4)) port = candidate;
    }
    if (port == 0) return false;
    thread = std::thread([this] {
      std::unique_ptr<net::Channel> connection = listener.accept();
      if (connection) respond(*connection, seen);
    });
    return true;
  }
  ~Peer() {
    if (thread.joinable()) thread.join();
  }
};

// Runs a command, collecting its standard output; returns its exit status.
int run(const std::string& command, std::string& output) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LibldapPeer, SearchWithLargeEntryReferenceAndSortControl) {
  if (!have("/usr/bin/ldapsearch")) GTEST_SKIP() << "ldapsearch is not installed";
  Peer peer;
  ASSERT_TRUE(peer.start());
  std::string output;
  // "!sss": a critical sort request, so ldapsearch also reads the response control.
  int status = run("/usr/bin/ldapsearch -x -o nettimeout=10 -H ldap://127.0.0.1:" + std::to_string(peer.port) +
                       " -b dc=example,dc=com -E '!sss=cn' '(objectClass=*)' cn description 2>&1",
                   output);
  peer.thread.join();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("dn: cn=x,dc=example,dc=com"), std::string::npos) << output;
  EXPECT_NE(output.find("dn: cn=y,dc=example,dc=com"), std::string::npos) << output;
  EXPECT_NE(output.find("description: vvvvvvvv"), std::string::npos) << output;
  EXPECT_NE(output.find("ldap://other.example.com/dc=other"), std::string::npos) << output;
  EXPECT_NE(output.find("numEntries: 2"), std::string::npos) << output;
  EXPECT_NE(output.find("numReferences: 1"), std::string::npos) << output;
  EXPECT_EQ(output.find("Can't contact"), std::string::npos) << output;
  EXPECT_EQ(peer.seen, (std::vector<int>{kLdapBindRequest, kLdapSearchRequest, kLdapUnbindRequest}));
}

TEST(LibldapPeer, ExtendedResponseIsRead) {
  if (!have("/usr/bin/ldapwhoami")) GTEST_SKIP() << "ldapwhoami is not installed";
  Peer peer;
  ASSERT_TRUE(peer.start());
  std::string output;
  int status = run("/usr/bin/ldapwhoami -x -o nettimeout=10 -H ldap://127.0.0.1:" + std::to_string(peer.port) +
                       " 2>&1",
                   output);
  peer.thread.join();
  EXPECT_NE(status, 0) << output;
  // Both fields come from the response: it was parsed, not dropped.
  EXPECT_NE(output.find("Result: Protocol error (2)"), std::string::npos) << output;
  EXPECT_NE(output.find("Additional info: Server ExtendedRequest Error"), std::string::npos) << output;
}

}  // namespace
}  // namespace kestrune::ldap
