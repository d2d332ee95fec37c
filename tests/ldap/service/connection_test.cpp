// The connection handler over a socket pair: dispatch, request controls,
// the Notice of Disconnection for what it cannot read, the operations not
// served yet, the RootDSE, close and pause, and masked traces.
#include <dirent.h>

#include "ldap/service/operation_table.h"
#include "tests/ldap/service/ldap_server_fixture.h"

namespace kestrune::ldap::testing {
namespace {

class ConnectionTest : public LdapServerFixture {
 protected:
  void expect_notice_then_close(const char* what) {
    auto notice = receive();
    EXPECT_EQ(notice->type, kLdapExtendedResponse) << what;
    EXPECT_EQ(notice->id, 0) << what;
    EXPECT_EQ(notice->number(0), static_cast<std::uint32_t>(kLdapProtocolError)) << what;
    bool named = false;
    for (std::size_t i = 3; i < notice->count(); ++i) {
      named = named || (notice->at(i)->identifier == 0x8A && notice->string(i) == kLdapNoticeOfDisconnection);
    }
    EXPECT_TRUE(named) << what;
    EXPECT_TRUE(closed()) << what;
  }

  static BerBuffer search_body(std::string_view base, int scope, std::vector<std::string> attributes = {}) {
    BerBuffer body;
    body.put_octet_string(base);
    body.put_enumerated(static_cast<std::uint32_t>(scope));
    body.put_enumerated(0);
    body.put_integer(0);
    body.put_integer(0);
    body.put_boolean(false);
    body.put_primitive(0x87, "objectClass");  // present filter
    BerBuffer names;
    for (const std::string& name : attributes) names.put_octet_string(name);
    body.wrap(names, kBerSequence);
    return body;
  }
};

TEST_F(ConnectionTest, UnknownOperationGetsNoticeOfDisconnection) {
  start({});
  BerBuffer body;
  body.put_octet_string("x");
  send(17, body, 5);
  expect_notice_then_close("operation 17");
}

TEST_F(ConnectionTest, ResponseTagFromClientGetsNoticeOfDisconnection) {
  start({});
  send(kLdapBindResponse, ldap_encode_result(0, "", ""), 6);
  expect_notice_then_close("bind response sent as a request");
}

TEST_F(ConnectionTest, UndecodableInputGetsNoticeOfDisconnection) {
  struct Case {
    const char* what;
    std::string octets;
  };
  std::string nested;
  for (int i = 0; i < 100; ++i) nested = "\x30\x80" + nested;  // indefinite lengths are refused at once
  const std::vector<Case> cases = {
      {"huge length", std::string("\x30\x84\x7f\xff\xff\xff", 6)},
      {"indefinite nesting", nested},
      {"message id 0", std::string("\x30\x05\x02\x01\x00\x42\x00", 7)},
      {"no operation", std::string("\x30\x03\x02\x01\x01", 5)},
      {"five length octets", std::string("\x30\x85\x00\x00\x00\x00\x05", 7)},
  };
  for (const Case& c : cases) {
    start({});
    send_raw(c.octets);
    expect_notice_then_close(c.what);
    stop();
    ldap_install_shared(previous_);
  }
}

TEST_F(ConnectionTest, DeepNestingIsRefused) {
  start({});
  // 100 nested SEQUENCEs around an INTEGER, lengths computed inside out.
  std::string element("\x02\x01\x01", 3);
  for (int i = 0; i < 100; ++i) element = std::string("\x30", 1) + ber_length_octets(element.size()) + element;
  std::string message = std::string("\x02\x01\x07", 3) + std::string("\x63", 1) +
                        ber_length_octets(element.size()) + element;
  send_raw(std::string("\x30", 1) + ber_length_octets(message.size()) + message);
  expect_notice_then_close("deep nesting");
}

TEST_F(ConnectionTest, TruncatedMessageThenCloseEndsTheThread) {
  start({});
  send_raw(std::string("\x30\x0c\x02\x01\x01\x60", 6));
  client_.channel->close();
  thread_.join();  // must end on its own
  EXPECT_EQ(connection_->running.load(), 0);
}

TEST_F(ConnectionTest, CriticalControlsAreReadBeforeAnyBind) {
  start({":::SEARCH"});
  struct Case {
    const char* what;
    const char* oid;
    bool critical;
    int code;  // of the bind
  };
  const std::vector<Case> cases = {
      {"unknown critical", "1.2.3.4.5", true, kLdapUnavailableCriticalExtension},
      {"unknown non-critical", "1.2.3.4.5", false, kLdapSuccess},
      {"paged results critical", "1.2.840.113556.1.4.319", true, kLdapUnavailableCriticalExtension},
      {"paged results non-critical", "1.2.840.113556.1.4.319", false, kLdapSuccess},
      {"sort without value, critical", "1.2.840.113556.1.4.473", true, kLdapUnavailableCriticalExtension},
  };
  int id = 1;
  entries_.passwords["cn=e,dc=x"] = "pw";
  for (const Case& c : cases) {
    ResponseControl control(c.oid, c.critical);
    send(kLdapBindRequest, bind_body(3, "cn=e,dc=x", "pw"), id, {control});
    auto answer = receive();
    EXPECT_EQ(answer->type, kLdapBindResponse) << c.what;
    EXPECT_EQ(answer->id, id) << c.what;
    EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(c.code)) << c.what;
    if (c.code == kLdapUnavailableCriticalExtension) {
      EXPECT_EQ(answer->string(2), std::string("Unsupported Critical Extension - ") + c.oid) << c.what;
      // Not performed: the connection is still anonymous.
      EXPECT_EQ(whoami(id + 1), "") << c.what;
    } else {
      EXPECT_EQ(whoami(id + 1), "dn:cn=e,dc=x") << c.what;
      ASSERT_EQ(bind("", "", id + 2), kLdapSuccess);
    }
    id += 3;
  }
}

TEST_F(ConnectionTest, RefusedSearchAnswersWithSearchDone) {
  start({});
  ResponseControl control("1.2.840.113556.1.4.319", true);
  send(kLdapSearchRequest, search_body("", 0), 3, {control});
  auto answer = receive();
  EXPECT_EQ(answer->type, kLdapSearchResultDone);
  EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(kLdapUnavailableCriticalExtension));
}

TEST_F(ConnectionTest, UnservedOperationsAnswerUnwillingWithTheirResponseTag) {
  start({});
  struct Case {
    int request;
    int response;
  };
  const std::vector<Case> cases = {
      {kLdapModifyRequest, kLdapModifyResponse},   {kLdapAddRequest, kLdapAddResponse},
      {kLdapModDnRequest, kLdapModDnResponse},     {kLdapCompareRequest, kLdapCompareResponse},
      {kLdapSearchRequest, kLdapSearchResultDone},
  };
  int id = 10;
  for (const Case& c : cases) {
    BerBuffer body = c.request == kLdapSearchRequest ? search_body("dc=x", 2) : BerBuffer{};
    if (c.request != kLdapSearchRequest) {
      body.put_octet_string("cn=a,dc=x");
      BerBuffer empty;
      body.wrap(empty, kBerSequence);
    }
    send(c.request, body, id);
    auto answer = receive();
    EXPECT_EQ(answer->type, c.response) << c.request;
    EXPECT_EQ(answer->id, id) << c.request;
    EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(kLdapUnwillingToPerform)) << c.request;
    ++id;
  }
  BerBuffer dn;
  dn.put_bytes("cn=a,dc=x");
  send(kLdapDelRequest, dn, id, {}, false);
  auto answer = receive();
  EXPECT_EQ(answer->type, kLdapDelResponse);
  EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(kLdapUnwillingToPerform));
}

TEST_F(ConnectionTest, RootDseBaseSearch) {
  start({});
  send(kLdapSearchRequest, search_body("", 0), 2);
  auto entry = receive();
  ASSERT_EQ(entry->type, kLdapSearchResultEntry);
  EXPECT_EQ(entry->string(0), "");
  std::map<std::string, std::vector<std::string>> attributes;
  const BerList* list = entry->list(1);
  ASSERT_NE(list, nullptr);
  for (std::size_t i = 0; i < list->count(); ++i) {
    const BerList* attribute = list->list(i);
    attributes[std::string(attribute->string(0))] = attribute->list(1) ? attribute->list(1)->values()
                                                                        : std::vector<std::string>{};
  }
  EXPECT_EQ(attributes["supportedExtension"],
            (std::vector<std::string>{"1.3.6.1.4.1.4203.1.11.3", "1.3.6.1.4.1.4203.1.11.1"}));
  EXPECT_EQ(attributes["supportedLDAPVersion"], (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(attributes.count("supportedSASLMechanisms"), 0u);
  auto done = receive();
  EXPECT_EQ(done->type, kLdapSearchResultDone);
  EXPECT_EQ(done->number(0), 0u);

  // Named attributes come back as the client wrote them, and only those.
  send(kLdapSearchRequest, search_body("", 0, {"SUPPORTEDextension"}), 3);
  entry = receive();
  ASSERT_EQ(entry->type, kLdapSearchResultEntry);
  ASSERT_EQ(entry->list(1)->count(), 1u);
  EXPECT_EQ(entry->list(1)->list(0)->string(0), "SUPPORTEDextension");
  EXPECT_EQ(receive()->type, kLdapSearchResultDone);
}

TEST_F(ConnectionTest, UnbindClosesWithoutResponseAndAbandonSendsNothing) {
  start({});
  BerBuffer id_octets;
  id_octets.put_bytes("\x05", 1);
  send(kLdapAbandonRequest, id_octets, 2, {}, false);
  // The abandon sent nothing: the next answer is the whoami's.
  EXPECT_EQ(whoami(3), "");
  send(kLdapUnbindRequest, BerBuffer{}, 4, {}, false);
  EXPECT_TRUE(closed());
}

TEST_F(ConnectionTest, CloseFromAnotherThreadEndsTheConnection) {
  start({});
  EXPECT_EQ(whoami(1), "");  // the thread is serving
  EXPECT_TRUE(ldap_close(*connection_));
  EXPECT_FALSE(ldap_close(*connection_));
  thread_.join();
  EXPECT_FALSE(ldap_close(*connection_));  // no session any more
}

TEST_F(ConnectionTest, ConsoleStatsPausesAndResumes) {
  start({});
  EXPECT_EQ(whoami(1), "");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::Connection console;
  console.channel = net::Channel::adopt(fds[0]);
  auto reader = net::Channel::adopt(fds[1]);
  reader->set_timeout(10, 0);
  EXPECT_EQ(ldap_process(*connection_, console, "stats basic"), 1);
  EXPECT_EQ(reader->read_line(), "* Pausing Module (Can take a while)");
  EXPECT_EQ(reader->read_line(), "* Module Paused - Processing CMD");
  EXPECT_EQ(reader->read_line(), "NONE");
  ldap_process(*connection_, console, "reboot");
  reader->read_line();
  reader->read_line();
  EXPECT_EQ(reader->read_line(), "* Unknown ADMIN Module command");
  EXPECT_EQ(whoami(2), "");  // resumed
}

TEST_F(ConnectionTest, TracesMaskPasswords) {
  const std::string traces = dir_ + "/traces";
  std::filesystem::create_directories(traces);
  entries_.passwords["cn=e,dc=x"] = "Very-Secret-1";
  start({}, traces);
  EXPECT_EQ(bind("cn=e,dc=x", "Very-Secret-1", 1), kLdapSuccess);
  BerBuffer value;
  BerBuffer fields;
  fields.put_primitive(0x81, "Very-Secret-1");
  fields.put_primitive(0x82, "Other-Secret-2");
  value.wrap(fields, kBerSequence);
  const std::string octets = value.release();
  send(kLdapExtendedRequest, extended_body("1.3.6.1.4.1.4203.1.11.1", &octets), 2);
  receive();
  stop();
  int files = 0;
  for (const auto& item : std::filesystem::directory_iterator(traces)) {
    std::ifstream in(item.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Very-Secret-1"), std::string::npos) << item.path();
    EXPECT_EQ(text.find("Other-Secret-2"), std::string::npos) << item.path();
    ++files;
  }
  EXPECT_GE(files, 4);  // both requests and both responses were traced
}

}  // namespace
}  // namespace kestrune::ldap::testing
