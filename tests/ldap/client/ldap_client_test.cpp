// The client against a scripted server on loopback: entries kept as exact
// bytes, references and referrals reported as 10, paged results followed to
// the end, binds and updates answered with their codes, a silent server.
#include "ldap/client/ldap_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "ldap/protocol/result_codes.h"
#include "net/channel.h"

namespace kestrune::ldap {
namespace {

// Answers each request of one connection with `script` until an unbind.
class ScriptedServer {
 public:
  using Script = std::function<void(LdapSession& session, const LdapMessage& request, const BerList* controls)>;

  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns. Ports are drawn from 20000 to 31999; when one cannot be opened another is drawn, up
  // to 100 times, and port() stays 0 if none could be had.
  explicit ScriptedServer(Script script, int connections = 1) : script_(std::move(script)), connections_(connections) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
      int port = 20000 + static_cast<int>(random() % 12000);
      if (listener_.listen("127.0.0.1", port, 5)) port_ = port;
    }
    thread_ = std::thread([this] { serve(); });
  }
  // Waits until serve() has handled all its connections. The waits for a client and for its input
  // are limited to 5 seconds, so a client that never comes delays the join but cannot block it for
  // good.
  ~ScriptedServer() { thread_.join(); }
  int port() const { return port_; }
  std::vector<int> operations;  // what arrived, in order

 private:
  void serve() {
    for (int i = 0; i < connections_; ++i) serve_one();
  }
  void serve_one() {
    if (listener_.wait_readable(5, 0) != 1) return;
    std::unique_ptr<net::Channel> channel = listener_.accept();
    if (!channel) return;
    channel->set_timeout(5, 0);
    LdapSession session;
    ldap_session_setup(session, nullptr, nullptr);
    // The session gets a plain pointer while this function keeps ownership, so the channel has to
    // live as long as the loop below reads from it.
    ldap_attach_channel(session, channel.get());
    for (;;) {
      std::unique_ptr<BerList> controls;
      std::unique_ptr<LdapMessage> request = ldap_read_message(session, true, &controls);
      // Null means the read timed out, type -1 that it failed or the peer closed. An unbind has no
      // response in LDAP, so it ends the connection without reaching the script or the list of
      // operations.
      if (!request || request->type == -1 || request->type == kLdapUnbindRequest) return;
      operations.push_back(request->type);
      script_(session, *request, controls.get());
    }
  }

  Script script_;
  int connections_;
  net::Channel listener_;
  int port_ = 0;
  std::thread thread_;
};

void answer_bind(LdapSession& session, const LdapMessage& request) {
  // Element 0 of a bind is the version and element 1 the name. Only the name decides here; the
  // password is not looked at.
  int code = request.string(1) == "cn=good" ? kLdapSuccess : kLdapInvalidCredentials;
  ldap_send_result(session, kLdapBindResponse, code, "", request.id, code ? "bad password" : "");
}

void send_entry(LdapSession& session, int id, const std::string& dn, const std::string& photo) {
  BerBuffer attributes;
  ldap_put_entry_attribute(attributes, "jpegPhoto", std::vector<std::string>{photo});
  ldap_send_entry(session, ldap_encode_entry(dn, attributes), id);
}

TEST(LdapClientTest, SearchKeepsBytesAndFollowsPages) {
  // The length is given because the bytes contain zeros: a plain C string would end after two
  // bytes, not nine.
  const std::string photo("\xff\xd8\x00\x01\x00zero", 9);
  // Two connections are served: the refused bind uses up the first, and the good bind opens the
  // second.
  ScriptedServer server([&](LdapSession& session, const LdapMessage& request, const BerList* controls) {
    if (request.type == kLdapBindRequest) return answer_bind(session, request);
    LdapPagedResults paged;
    for (const LdapControl& control : controls ? ldap_parse_controls(*controls) : std::vector<LdapControl>{})
      if (control.oid == kLdapControlPagedResults) ldap_parse_paged_results(control.value, paged);
    // The cookie is the page number as one digit. No cookie means page 0, which answers "1"; page
    // 1 answers "2"; page 2 answers an empty cookie, which ends the paging after three entries.
    int page = paged.cookie.empty() ? 0 : paged.cookie[0] - '0';
    send_entry(session, request.id, "cn=e" + std::to_string(page) + ",dc=x", photo);
    ResponseControl done(std::string(kLdapControlPagedResults), false);
    BerBuffer inner;
    inner.put_integer(0);
    inner.put_octet_string(page < 2 ? std::string(1, static_cast<char>('1' + page)) : std::string());
    BerBuffer value;
    // The control value is itself BER, a SEQUENCE of the size estimate and the cookie, so it is
    // built in two buffers.
    value.wrap(inner, 0x30);
    done.value = value.release();
    std::vector<ResponseControl> controls_out{done};
    ldap_send_result_controls(session, kLdapSearchResultDone, kLdapSuccess, "", request.id, "", {}, controls_out);
  }, 2);
  LdapClient client;
  client.set_remote("127.0.0.1", server.port());
  EXPECT_EQ(client.connect("cn=bad", "x"), kLdapInvalidCredentials);
  EXPECT_FALSE(client.connected());
  ASSERT_EQ(client.connect("cn=good", "x"), kLdapSuccess);
  LdapSearchRequest request;
  request.base = "dc=x";
  request.filter = "(&(objectClass=*)(cn=e*))";
  request.attributes = "jpegPhoto, cn";
  request.page_size = 1;
  std::vector<LdapClientEntry> entries;
  EXPECT_EQ(client.search(request, entries), kLdapSuccess);
  // One entry from each of the three pages, collected by a single search call.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].dn, "cn=e2,dc=x");
  // The server sent "jpegPhoto", so both spellings show that attribute names are matched without
  // regard to case.
  ASSERT_NE(entries[0].values("JPEGPHOTO"), nullptr);
  EXPECT_EQ(entries[0].values("jpegphoto")->front(), photo);
  request.filter = "(cn=";
  // The script answers every search with success, so the -1 and its text can only come from the
  // client's own check of the filter.
  EXPECT_EQ(client.search(request, entries), -1);
  EXPECT_NE(client.last_error().find("Bad filter"), std::string::npos);
  EXPECT_EQ(client.disconnect(), 1);
}

TEST(LdapClientTest, ReferencesAndReferralsAnswerTen) {
  ScriptedServer server([](LdapSession& session, const LdapMessage& request, const BerList*) {
    if (request.type == kLdapBindRequest) return answer_bind(session, request);
    if (request.type == kLdapSearchRequest) {
      std::vector<std::string> urls{"ldap://other/dc=x"};
      ldap_send_reference(session, urls, request.id);
      // The search itself ends with success; the reference sent before it is what makes the client
      // answer 10.
      ldap_send_result(session, kLdapSearchResultDone, kLdapSuccess, "", request.id, "");
      return;
    }
    std::vector<std::string> urls{"ldap://elsewhere/cn=a"};
    ldap_send_result(session, kLdapModifyResponse, kLdapReferral, "", request.id, "moved", urls);
  });
  LdapClient client;
  client.set_remote("127.0.0.1", server.port());
  ASSERT_EQ(client.connect("cn=good", "x"), kLdapSuccess);
  std::vector<LdapClientEntry> entries;
  LdapSearchRequest request;
  request.base = "dc=x";
  EXPECT_EQ(client.search(request, entries), kLdapReferral);
  EXPECT_EQ(client.referrals(), std::vector<std::string>{"ldap://other/dc=x"});
  EXPECT_EQ(client.modify("cn=a", {LdapChange{2, "sn", {"y"}}}), kLdapReferral);
  // The list holds only the new address, so each operation replaces the referrals of the one
  // before.
  EXPECT_EQ(client.referrals(), std::vector<std::string>{"ldap://elsewhere/cn=a"});
  client.disconnect();
}

TEST(LdapClientTest, ASilentOrAbsentServerFailsWithATextNotAHang) {
  ScriptedServer server([](LdapSession& session, const LdapMessage& request, const BerList*) {
    if (request.type == kLdapBindRequest) answer_bind(session, request);
    // Anything else gets no answer.
  });
  LdapClient client;
  // One second is shorter than the server's 5 second read limit, so it is the client that gives up
  // first.
  client.set_timeout(1);
  client.set_remote("127.0.0.1", server.port());
  ASSERT_EQ(client.connect("cn=good", "x"), kLdapSuccess);
  EXPECT_EQ(client.remove("cn=a"), -1);
  EXPECT_EQ(client.last_error(), "LDAP server failed to return back 'LDAP_DEL_RESPONSE' {NULL}");
  client.disconnect();

  LdapClient nobody;
  nobody.set_timeout(1);
  // A server is not expected on port 1 of loopback, so this covers a failure to connect, not a
  // missing answer.
  nobody.set_remote("127.0.0.1", 1);
  EXPECT_EQ(nobody.connect("cn=good", "x"), -1);
  EXPECT_FALSE(nobody.last_error().empty());
}

}  // namespace
}  // namespace kestrune::ldap
