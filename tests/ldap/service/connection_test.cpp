// The connection handler over a socket pair: dispatch, request controls,
// the Notice of Disconnection for what it cannot read, the operations not
// served yet, the RootDSE, close and pause with the console's store dump,
// and masked traces.
#include <dirent.h>

#include "foundation/ini_store.h"
#include "ldap/service/operation_table.h"
#include "store/data_bank.h"
#include "tests/ldap/service/ldap_server_fixture.h"

namespace kestrune::ldap::testing {
namespace {

// Feeds a served connection well-formed requests, broken octets and console commands, and checks
// the answers, the identity and whether the connection stays open. Input that cannot be read ends
// in a notice and a close, so those tests need a new server for each input; a refused control
// leaves the connection usable for the next request. The console tests call ldap_process from the
// test thread while the connection thread is serving, and a whoami afterwards proves that serving
// went on. Answers are read in the order they were sent, so one left unread would be taken for the
// next.
class ConnectionTest : public LdapServerFixture {
 protected:
  // Reads the notice before testing for the close, since both must happen and in that order. Id 0
  // marks a message that answers no request, whatever id the client sent.
  void expect_notice_then_close(const char* what) {
    auto notice = receive();
    EXPECT_EQ(notice->type, kLdapExtendedResponse) << what;
    EXPECT_EQ(notice->id, 0) << what;
    EXPECT_EQ(notice->number(0), static_cast<std::uint32_t>(kLdapProtocolError)) << what;
    bool named = false;
    // The first three elements are result code, matched DN and message. The name is looked for
    // among those that follow by its tag, 0x8A (context tag 10), because optional elements may
    // stand before it.
    for (std::size_t i = 3; i < notice->count(); ++i) {
      named = named || (notice->at(i)->identifier == 0x8A && notice->string(i) == kLdapNoticeOfDisconnection);
    }
    EXPECT_TRUE(named) << what;
    EXPECT_TRUE(closed()) << what;
  }

  // Puts the fields in the fixed order of a search request: base, scope, alias handling, size
  // limit, time limit, types only, filter, attributes. With no attributes an empty SEQUENCE is
  // still written, as the field itself is not optional.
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
  // The message is well formed and 17 is no LDAP operation, so the refusal rests on the number
  // alone.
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
  // The explicit sizes are needed where octets are zero: without the 7, the message with id 0
  // would end after four octets. The first case announces 2147483647 octets and sends none, so it
  // must be refused from the header instead of waiting for content. The last spells the small
  // length 5 in five octets and is refused for the form, not the value.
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
    // The notice has closed this connection, so the server is stopped and previous_ put back in
    // force before the next start.
    stop();
    ldap_install_shared(previous_);
  }
}

TEST_F(ConnectionTest, DeepNestingIsRefused) {
  start({});
  // 100 nested SEQUENCEs around an INTEGER, lengths computed inside out.
  std::string element("\x02\x01\x01", 3);
  // The inner element must be finished before its length can be written: 3 octets get the header
  // 30 03, and the next round writes length 5. All lengths are definite and correct, so only the
  // depth is left to refuse.
  for (int i = 0; i < 100; ++i) element = std::string("\x30", 1) + ber_length_octets(element.size()) + element;
  std::string message = std::string("\x02\x01\x07", 3) + std::string("\x63", 1) +
                        ber_length_octets(element.size()) + element;
  send_raw(std::string("\x30", 1) + ber_length_octets(message.size()) + message);
  expect_notice_then_close("deep nesting");
}

TEST_F(ConnectionTest, TruncatedMessageThenCloseEndsTheThread) {
  start({});
  // The header announces 12 octets but only four follow, so the reader is still waiting for the
  // rest when the client closes.
  send_raw(std::string("\x30\x0c\x02\x01\x01\x60", 6));
  client_.channel->close();
  thread_.join();  // must end on its own
  // Read after the join, so the value is the one the finished thread left.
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
  // Each unsupported OID is sent once critical and once not: the flag alone decides between
  // refusal and being ignored. The sort control is refused for lack of its value.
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
      // Goes back to anonymous. The next case may expect an empty whoami, and the identity bound
      // here must not be mistaken for its result.
      ASSERT_EQ(bind("", "", id + 2), kLdapSuccess);
    }
    // Bind, whoami and the return to anonymous take one id each; a refused case leaves the third
    // unused.
    id += 3;
  }
}

TEST_F(ConnectionTest, RefusedSearchAnswersWithSearchDone) {
  start({});
  ResponseControl control("1.2.840.113556.1.4.319", true);
  // The first answer must already be the done message. If the search were carried out in spite of
  // the control, an entry could arrive before it.
  send(kLdapSearchRequest, search_body("", 0), 3, {control});
  auto answer = receive();
  EXPECT_EQ(answer->type, kLdapSearchResultDone);
  EXPECT_EQ(answer->number(0), static_cast<std::uint32_t>(kLdapUnavailableCriticalExtension));
}

TEST_F(ConnectionTest, EveryRequestOperationHasOneRowAndAResponseTag) {
  struct Case {
    int request;
    const char* name;
    int response;  // -1: none
  };
  // The order counts too, because row i of the table is compared with case i. Names are compared
  // letter for letter.
  const std::vector<Case> cases = {
      {kLdapBindRequest, "BIND", kLdapBindResponse},         {kLdapUnbindRequest, "UNBIND", -1},
      {kLdapSearchRequest, "SEARCH", kLdapSearchResultDone}, {kLdapModifyRequest, "MODIFY", kLdapModifyResponse},
      {kLdapAddRequest, "ADD", kLdapAddResponse},            {kLdapDelRequest, "DEL", kLdapDelResponse},
      {kLdapModDnRequest, "MOD_RND", kLdapModDnResponse},    {kLdapCompareRequest, "COMPARE", kLdapCompareResponse},
      {kLdapAbandonRequest, "ABANDON", -1},                  {kLdapExtendedRequest, "EXTENTED", kLdapExtendedResponse},
  };
  ASSERT_EQ(ldap_operation_table().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LdapOperationEntry& row = ldap_operation_table()[i];
    EXPECT_EQ(row.operation, cases[i].request);
    EXPECT_STREQ(row.name, cases[i].name);
    EXPECT_NE(row.handler, nullptr);
    // Compares addresses: the lookup must return the row of the table itself, not a copy.
    EXPECT_EQ(ldap_find_operation(cases[i].request), &row);
    EXPECT_EQ(ldap_response_operation(cases[i].request), cases[i].response) << cases[i].name;
  }
  // 1, 4, 5, 19, 24 and 25 are tags of messages a server sends, so they must not be found as
  // requests; 17 and 30 belong to no operation.
  for (int unknown : {1, 4, 5, 17, 19, 24, 25, 30}) EXPECT_EQ(ldap_find_operation(unknown), nullptr) << unknown;
}

TEST(RootDse, DescriptionWithoutStoreAnnouncesTheExtendedOperations) {
  LdapServerSession session;
  session.shared = std::make_shared<LdapShared>();
  session.shared->base_dns = {"dc=a", "dc=b"};
  session.shared->default_dn = "dc=a";
  std::map<std::string, std::vector<std::string>> attributes;
  // Indexing a map creates missing names with an empty list, so a missing attribute fails its
  // comparison below instead of crashing. The absence of supportedSASLMechanisms is therefore
  // tested with count.
  for (const RootDseAttribute& attribute : ldap_root_dse(session)) attributes[attribute.name] = attribute.values;
  EXPECT_EQ(attributes["supportedExtension"],
            (std::vector<std::string>{"1.3.6.1.4.1.4203.1.11.3", "1.3.6.1.4.1.4203.1.11.1",
                                      "1.3.6.1.4.1.1466.20037"}));
  EXPECT_EQ(attributes["namingContexts"], (std::vector<std::string>{"dc=a", "dc=b"}));
  EXPECT_EQ(attributes["defaultNamingContext"], (std::vector<std::string>{"dc=a"}));
  EXPECT_EQ(attributes["supportedLDAPVersion"], (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(attributes.count("supportedSASLMechanisms"), 0u);  // none offered
  ASSERT_EQ(attributes["currentTime"].size(), 1u);
  // The time changes from run to run, so only its length of 17 characters is checked.
  EXPECT_EQ(attributes["currentTime"][0].size(), std::string("yyyymmddHHMMSS.0Z").size());
}

TEST_F(ConnectionTest, UnbindClosesWithoutResponseAndAbandonSendsNothing) {
  start({});
  BerBuffer id_octets;
  // An abandon carries the id as bare content, without an INTEGER header, hence put_bytes and not
  // put_integer. No request with id 5 was sent, and that too must stay unanswered.
  id_octets.put_bytes("\x05", 1);
  send(kLdapAbandonRequest, id_octets, 2, {}, false);
  // The abandon sent nothing: the next answer is the whoami's.
  EXPECT_EQ(whoami(3), "");
  send(kLdapUnbindRequest, BerBuffer{}, 4, {}, false);
  EXPECT_TRUE(closed());
}

TEST_F(ConnectionTest, CloseFromAnotherThreadEndsTheConnection) {
  start({});
  // Waiting for this answer makes sure the session exists; a close sent earlier might find none.
  EXPECT_EQ(whoami(1), "");  // the thread is serving
  EXPECT_TRUE(ldap_close(*connection_));
  // Only the first close reports true. A repeated one returns false, whether or not the thread has
  // already ended.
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
  // A missing line then ends the read after the timeout instead of hanging the test.
  reader->set_timeout(10, 0);
  // Nothing reads the other end until ldap_process returns, so its whole answer has to fit into
  // the socket pair.
  EXPECT_EQ(ldap_process(*connection_, console, "stats basic"), 1);
  EXPECT_EQ(reader->read_line(), "* Pausing Module (Can take a while)");
  EXPECT_EQ(reader->read_line(), "* Module Paused - Processing CMD");
  EXPECT_EQ(reader->read_line(), "NONE");
  ldap_process(*connection_, console, "reboot");
  // Skips the two pause lines, which come before the command is judged, even for an unknown one.
  reader->read_line();
  reader->read_line();
  EXPECT_EQ(reader->read_line(), "* Unknown ADMIN Module command");
  EXPECT_EQ(whoami(2), "");  // resumed
}

// With a store the console gets its dump: "stats" alone is the summary,
// the words add their parts, and unknown words fall back to the summary.
TEST_F(ConnectionTest, ConsoleStatsWritesTheStoreDump) {
  start({});
  // The bank is opened on dir_, so the schema has to be there first.
  std::filesystem::copy(std::string(KESTRUNE_SOURCE_DIR) + "/dist/schema", dir_ + "/schema",
                        std::filesystem::copy_options::recursive);
  foundation::IniStore ini;
  ini.load_table(true);
  store::DataBankOptions options;
  options.access_settings = store::DataAccessSettings();
  auto with_store = std::make_shared<LdapShared>();
  with_store->bank = std::make_unique<store::DataBank>();
  ASSERT_TRUE(with_store->bank->open(dir_, {"dc=x"}, ini, options));
  // The connection keeps the state it started with; the console reads the
  // one in force.
  ldap_install_shared(with_store);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::Connection console;
  console.channel = net::Channel::adopt(fds[0]);
  auto reader = net::Channel::adopt(fds[1]);
  reader->set_timeout(10, 0);
  struct Case {
    const char* command;
    bool bins;
  };
  const std::vector<Case> cases = {{"stats", false}, {"STATS nonsense", false}, {"stats basic BIN", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(ldap_process(*connection_, console, c.command), 1);
    EXPECT_EQ(reader->read_line(), "* Pausing Module (Can take a while)") << c.command;
    EXPECT_EQ(reader->read_line(), "* Module Paused - Processing CMD") << c.command;
    EXPECT_EQ(reader->read_line(), std::string(78, '-')) << c.command;
    EXPECT_EQ(reader->read_line(), "DataBank - " + dir_ + "/bins") << c.command;
    // rfind with position 0 tests for a prefix, which leaves the number behind it free. value_or
    // turns a failed read into a mismatch.
    EXPECT_EQ(reader->read_line().value_or("").rfind("         Num Bins - ", 0), 0u) << c.command;
    EXPECT_EQ(reader->read_line().value_or("").rfind("         Bins Loaded - ", 0), 0u) << c.command;
    if (c.bins) {
      EXPECT_EQ(reader->read_line(), "") << c.command;
      EXPECT_EQ(reader->read_line(), " BIN   Loaded     Size  Clear Blocks  Records  Read  Lock") << c.command;
    }
    // The rest of the dump, up to its closing dash line.
    int dashes = 0;
    // The opening dash line was read above, so two more remain: one before the schema part and one
    // at the end. Reading to the last matters, as leftover lines would be taken for the start of
    // the next case.
    while (dashes < 2) {
      std::optional<std::string> read = reader->read_line();
      // Without this stop a closed or silent channel would keep the loop running, since no further
      // dash line could arrive.
      ASSERT_TRUE(read.has_value()) << c.command;
      const std::string& line = *read;
      if (line == std::string(78, '-')) ++dashes;
      if (line.rfind("Schema - ", 0) == 0) {
        EXPECT_EQ(dashes, 1) << c.command;
      }
      EXPECT_NE(line.rfind("  Field ID", 0), 0u) << c.command;
    }
  }
  EXPECT_EQ(whoami(2), "");  // resumed after every command
}

TEST_F(ConnectionTest, TracesMaskPasswords) {
  const std::string traces = dir_ + "/traces";
  std::filesystem::create_directories(traces);
  entries_.passwords["cn=e,dc=x"] = "Very-Secret-1";
  start({}, traces);
  EXPECT_EQ(bind("cn=e,dc=x", "Very-Secret-1", 1), kLdapSuccess);
  BerBuffer value;
  BerBuffer fields;
  // The body of a password change: tag 1 holds the old password and tag 2 the new one, and neither
  // may show up in a trace.
  fields.put_primitive(0x81, "Very-Secret-1");
  fields.put_primitive(0x82, "Other-Secret-2");
  value.wrap(fields, kBerSequence);
  const std::string octets = value.release();
  send(kLdapExtendedRequest, extended_body("1.3.6.1.4.1.4203.1.11.1", &octets), 2);
  // The content does not matter, but the response must have been sent for its trace to be counted
  // below.
  receive();
  // Ends the connection before the directory is read, so that no trace is still being written.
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
