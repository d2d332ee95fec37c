// LDAP envelopes: requests as standard clients send them (golden octets made
// by an independent ASN.1 encoder), the exact octets of every response form,
// buffering across network reads, protocol violations, controls and traces.
#include "ldap/protocol/ldap_message.h"

#include <gtest/gtest.h>

#include "tests/ldap/protocol/hex_octets.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "net/channel.h"

namespace kestrune::ldap {
namespace {

using testing::hex;
using testing::unhex;

// Requests as a standard client encodes them.
const char* kBindRequest =
    "302c0201016027020103041a636e3d61646d696e2c64633d6578616d706c652c64633d636f6d8006736563726574";
// (&(objectClass=person)(cn=ab*)), attributes cn and mail, a critical sort on
// cn reversed; the 0x81 long form as libldap writes it.
const char* kSearchRequest =
    "3081840201026353041164633d6578616d706c652c64633d636f6d0a01020a0100020164020100010100a023a315040b6f62"
    "6a656374436c6173730406706572736f6ea40a0402636e300480026162300a0402636e04046d61696ca02a30280416312e32"
    "2e3834302e3131333535362e312e342e343733010101040b300930070402636e8101ff";
// Used in both directions: the decoder test reads these octets, and the request test at the end
// expects the client's encoder to produce them exactly.
const char* kAddRequest =
    "304802010368430416636e3d782c64633d6578616d706c652c64633d636f6d3029301c040b6f626a656374436c617373310d"
    "0406706572736f6e0403746f7030090402736e3103040178";

// Decodes as a server does: the last argument refuses message ID 0, which only a client may
// accept.
LdapDecodeResult decode(const char* octets, bool want_controls = true) {
  return ldap_decode_message(unhex(octets), want_controls, false);
}

// The message holds the fields of the operation, not those of the envelope: the ID and the
// operation number are moved to id and type, so position 0 is already the protocol version.
TEST(LdapDecode, BindRequest) {
  LdapDecodeResult r = decode(kBindRequest);
  ASSERT_EQ(r.status, LdapDecodeStatus::kMessage);
  const LdapMessage& m = *r.message;
  EXPECT_EQ(m.type, kLdapBindRequest);
  EXPECT_EQ(m.id, 1);
  EXPECT_EQ(m.number(0), 3u);
  EXPECT_EQ(m.string(1), "cn=admin,dc=example,dc=com");
  // The password has the context tag 80, whose number 0 stands for simple authentication.
  EXPECT_EQ(m.class_marker(2), 0);
  EXPECT_EQ(m.string(2), "secret");
  // Without a controls element in the envelope the pointer stays null, even though controls were
  // asked for.
  EXPECT_EQ(r.controls, nullptr);
}

TEST(LdapDecode, SearchRequestWithFilterAndSortControl) {
  LdapDecodeResult r = decode(kSearchRequest);
  ASSERT_EQ(r.status, LdapDecodeStatus::kMessage);
  const LdapMessage& m = *r.message;
  EXPECT_EQ(m.type, kLdapSearchRequest);
  EXPECT_EQ(m.id, 2);
  EXPECT_EQ(m.string(0), "dc=example,dc=com");
  // After the base come scope 2 (whole subtree), alias handling 0, a size limit of 100 (64 in
  // hex), no time limit, and false for the flag that asks for types only.
  EXPECT_EQ(m.number(1), 2u);
  EXPECT_EQ(m.number(2), 0u);
  EXPECT_EQ(m.number(3), 100u);
  EXPECT_EQ(m.number(4), 0u);
  EXPECT_EQ(m.number(5), 0u);
  // The filter: [0] and { [3] equality, [4] substrings { type, { [0] initial } } }
  EXPECT_EQ(m.class_marker(6), 0);
  const BerList* filter = m.list(6);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->class_marker(0), 3);
  EXPECT_EQ(filter->list(0)->string(0), "objectClass");
  EXPECT_EQ(filter->list(0)->string(1), "person");
  EXPECT_EQ(filter->class_marker(1), 4);
  // A substring filter is a pair of the type and a list of pieces, so the text is two lists down.
  // The tag of the piece tells where it must match; [0] is the start of the value.
  EXPECT_EQ(filter->list(1)->list(1)->string(0), "ab");
  EXPECT_EQ(m.list(7)->values(), (std::vector<std::string>{"cn", "mail"}));

  ASSERT_NE(r.controls, nullptr);
  std::vector<LdapControl> controls = ldap_parse_controls(*r.controls);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].oid, kLdapControlSortRequest);
  EXPECT_TRUE(controls[0].critical);
  std::vector<LdapSortKey> keys;
  // The value of a control is an octet string with BER inside, so it takes a second decode,
  // separate from that of the message.
  ASSERT_TRUE(ldap_parse_sort_request(controls[0].value, keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].attribute, "cn");
  // The octets 8101ff at the end of the key are the [1] flag for reverse order.
  EXPECT_TRUE(keys[0].reverse);

  // Controls are not handed out when not wanted (before a version 3 bind).
  EXPECT_EQ(decode(kSearchRequest, false).controls, nullptr);
}

TEST(LdapDecode, AddRequest) {
  LdapDecodeResult r = decode(kAddRequest);
  ASSERT_EQ(r.status, LdapDecodeStatus::kMessage);
  const LdapMessage& m = *r.message;
  EXPECT_EQ(m.type, kLdapAddRequest);
  EXPECT_EQ(m.id, 3);
  EXPECT_EQ(m.string(0), "cn=x,dc=example,dc=com");
  const BerList* attributes = m.list(1);
  ASSERT_NE(attributes, nullptr);
  ASSERT_EQ(attributes->count(), 2u);
  EXPECT_EQ(attributes->list(0)->string(0), "objectClass");
  // Each attribute is a pair of the name at position 0 and the set of values at position 1. The
  // values keep the order in which they were sent.
  EXPECT_EQ(attributes->list(0)->list(1)->values(), (std::vector<std::string>{"person", "top"}));
  EXPECT_EQ(attributes->list(1)->string(0), "sn");
}

// These operations have primitive application tags, so there are no inner elements to decode. The
// contents, if any, become a single string at position 0.
TEST(LdapDecode, PrimitiveOperations) {
  LdapDecodeResult unbind = decode("30050201034200");
  ASSERT_EQ(unbind.status, LdapDecodeStatus::kMessage);
  EXPECT_EQ(unbind.message->type, kLdapUnbindRequest);
  EXPECT_EQ(unbind.message->id, 3);

  LdapDecodeResult del = decode("300b0201044a0664633d782c79");
  ASSERT_EQ(del.status, LdapDecodeStatus::kMessage);
  EXPECT_EQ(del.message->type, kLdapDelRequest);
  EXPECT_EQ(del.message->count(), 1u);
  EXPECT_EQ(del.message->string(0), "dc=x,y");

  LdapDecodeResult abandon = decode("3006020105500102");
  ASSERT_EQ(abandon.status, LdapDecodeStatus::kMessage);
  EXPECT_EQ(abandon.message->type, kLdapAbandonRequest);
  EXPECT_EQ(abandon.message->id, 5);
  // The envelope has its own ID 5, while the octet 02 is the ID of the request to abandon. It
  // comes as raw octets and has to be turned into a number by the caller.
  EXPECT_EQ(abandon.message->string(0), "\x02");
}

TEST(LdapDecode, EnvelopesThatAreSkippedOrRefused) {
  struct Case {
    const char* octets;
    LdapDecodeStatus status;
    const char* error;
  };
  // Input that is not an LDAP envelope at all is skipped; an envelope with a bad ID, operation or
  // contents fails. IDs must fit in a positive 32-bit number, so ff (-1) and 0080000000
  // (2147483648) are both refused.
  const Case cases[] = {
      {"0403616263", LdapDecodeStatus::kSkipped, ""},        // not a SEQUENCE
      {"30050403616263", LdapDecodeStatus::kSkipped, ""},    // first element not a number
      {"3003020101", LdapDecodeStatus::kFailed, "Message without an operation"},
      {"30050201010400", LdapDecodeStatus::kFailed, "Message without an operation"},
      {"30050201004200", LdapDecodeStatus::kFailed, "Message ID 0 on a request"},
      {"300402ff4200", LdapDecodeStatus::kFailed, "Invalid Header"},
      {"30050201ff4200", LdapDecodeStatus::kFailed, "Invalid Message ID"},  // negative
      {"3009020500800000004200", LdapDecodeStatus::kFailed, "Invalid Message ID"},
      {"30070201016002" "0c00", LdapDecodeStatus::kFailed, "Unknown Type"},
  };
  for (const Case& c : cases) {
    LdapDecodeResult r = decode(c.octets);
    EXPECT_EQ(r.status, c.status) << c.octets;
    if (c.status == LdapDecodeStatus::kFailed) {
      // A failure hands out a message of type -1 that carries the error text. A skipped element
      // hands out none, so callers must look at the status before they use the pointer.
      ASSERT_NE(r.message, nullptr) << c.octets;
      EXPECT_EQ(r.message->type, -1) << c.octets;
      EXPECT_EQ(r.message->error, c.error) << c.octets;
    } else {
      EXPECT_EQ(r.message, nullptr) << c.octets;
    }
  }
  // A client accepts the unsolicited notice (message id 0).
  EXPECT_EQ(ldap_decode_message(unhex("30050201004200"), false, true).status, LdapDecodeStatus::kMessage);
}

// ---------------------------------------------------------------- encoding

TEST(LdapEncode, ResponsesMatchTheStandardEncoding) {
  const std::vector<std::string> referrals = {"ldap://a.example.com/dc=a", "ldap://b.example.com/dc=b"};
  BerBuffer attributes;
  const std::vector<std::string> values = {"x", "y"};
  ldap_put_entry_attribute(attributes, "cn", values);
  std::vector<ResponseControl> sort;
  sort.emplace_back(std::string(kLdapControlSortResponse), true);
  sort.back().value = ldap_encode_sort_response(0);
  // A copy that differs in the criticality alone, so the two expected encodings can be compared
  // directly.
  std::vector<ResponseControl> plain_sort = sort;
  plain_sort.back().critical = false;

  struct Case {
    const char* what;
    std::string octets;
    const char* expected;
  };
  // The third argument of ldap_encode_message marks the operation as constructed, which turns 45
  // into 65 for a search result. A critical control carries 0101ff; without it the message is
  // three octets shorter, 2f where the other has 32. Referrals go into the [3] element a3, but are
  // dropped when the code is 0, because a success must not carry any.
  const Case cases[] = {
      {"entry",
       ldap_encode_message(kLdapSearchResultEntry, ldap_encode_entry("cn=x,dc=example,dc=com", attributes), true, 2),
       "302d02010264280416636e3d782c64633d6578616d706c652c64633d636f6d300e300c0402636e3106040178040179"},
      {"done with referral",
       ldap_encode_message(kLdapSearchResultDone, ldap_encode_result(10, "", "LDAP Referral", referrals), true, 2),
       "3051020102654c0a010a0400040d4c44415020526566657272616ca33604196c6461703a2f2f612e6578616d706c652e"
       "636f6d2f64633d6104196c6461703a2f2f622e6578616d706c652e636f6d2f64633d62"},
      {"done with sort control",
       ldap_encode_message(kLdapSearchResultDone, ldap_encode_result(0, "", ""), true, 2, sort),
       "303202010265070a010004000400a02430220416312e322e3834302e3131333535362e312e342e3437340101ff0405300"
       "30a0100"},
      // As the server sends it: the criticality FALSE is the default, left out.
      {"done with a non-critical control",
       ldap_encode_message(kLdapSearchResultDone, ldap_encode_result(0, "", ""), true, 2, plain_sort),
       "302f02010265070a010004000400a021301f0416312e322e3834302e3131333535362e312e342e34373404053003"
       "0a0100"},
      {"bind response", ldap_encode_message(kLdapBindResponse, ldap_encode_result(49, "", "x"), true, 1),
       "300d02010161080a0131040004" "0178"},
      {"referral not sent with success",
       ldap_encode_message(kLdapModifyResponse, ldap_encode_result(0, "", "", referrals), true, 9),
       "300c02010967070a010004000400"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.octets), c.expected) << c.what;
}

TEST(LdapEncode, ListViewResponseValue) {
  // The fields are target position, list size and result code. 200 needs a leading zero octet
  // (00c8), which makes this value one octet longer than the next.
  EXPECT_EQ(hex(ldap_encode_list_view_response(1, 200, 0)), "300a020101020200c80a0100");
  EXPECT_EQ(hex(ldap_encode_list_view_response(3, 20, 61)), "30090201030201140a013d");
}

// ---------------------------------------------------------------- session

TEST(LdapSessionInput, MessagesSplitAndJoinedAcrossReads) {
  // No channel is attached: these tests fill the input buffer by hand, and ldap_take_message works
  // on that buffer alone.
  LdapSession session;
  std::vector<std::string> info;
  ldap_session_setup(session, nullptr, [&](const char* line) { info.emplace_back(line); });
  const std::string unbind = unhex("30050201034200");
  const std::string bind = unhex(kBindRequest);
  LdapDecodeResult r;

  // Two requests in one network read come out one by one.
  session.input = bind + unbind;
  ASSERT_EQ(ldap_take_message(session, false, r), LdapTakeStatus::kMessage);
  EXPECT_EQ(r.message->type, kLdapBindRequest);
  ASSERT_EQ(ldap_take_message(session, false, r), LdapTakeStatus::kMessage);
  EXPECT_EQ(r.message->type, kLdapUnbindRequest);
  // Both requests have been removed from the buffer, and an empty buffer asks for more input; it
  // is not an error.
  EXPECT_EQ(ldap_take_message(session, false, r), LdapTakeStatus::kNeedMore);

  // A request arriving octet by octet is returned once its last octet is in,
  // with the start of the next one kept.
  const std::string stream = bind + unbind.substr(0, 3);
  for (std::size_t i = 0; i < stream.size(); ++i) {
    session.input += stream[i];
    LdapTakeStatus status = ldap_take_message(session, false, r);
    if (i + 1 < bind.size()) {
      ASSERT_EQ(status, LdapTakeStatus::kNeedMore) << i;
    } else if (i + 1 == bind.size()) {
      ASSERT_EQ(status, LdapTakeStatus::kMessage);
      EXPECT_EQ(r.message->id, 1);
    }
  }
  // The three octets are an incomplete unbind. They must stay in front, where the next read will
  // add the rest.
  EXPECT_EQ(session.input, unbind.substr(0, 3));
  // The line gives the size of the whole element, header included, and the message ID in braces.
  EXPECT_EQ(info.front(), "LDAP: decoded 46 data: {1}{no error}");

  // A complete element that is not an envelope is consumed and skipped.
  session.input = unhex("0403616263") + unbind;
  // A skipped element does not break the session, so the unbind behind it is still delivered.
  EXPECT_EQ(ldap_take_message(session, false, r), LdapTakeStatus::kSkipped);
  EXPECT_EQ(ldap_take_message(session, false, r), LdapTakeStatus::kMessage);
  EXPECT_FALSE(session.broken);
}

TEST(LdapSessionInput, OversizedAndMalformedMessagesEndTheConnection) {
  struct Case {
    const char* octets;
    const char* error;
  };
  const Case cases[] = {
      {"3084" "00900000", "Message Too Large"},  // 9 MiB announced, nothing more sent
      {"3080", "Invalid Message Header"},
      {"30050201ff4200", "Invalid Message ID"},
  };
  for (const Case& c : cases) {
    LdapSession session;
    std::vector<std::string> errors;
    ldap_session_setup(session, [&](const char* line) { errors.emplace_back(line); }, nullptr);
    // The messages are refused from the buffered octets alone, so the test needs no channel.
    session.input = unhex(c.octets);
    std::unique_ptr<LdapMessage> m = ldap_read_message(session, true);
    // A failure comes back as a message of type -1 and not as null, which is kept for a time-out.
    ASSERT_NE(m, nullptr) << c.octets;
    EXPECT_EQ(m->type, -1) << c.octets;
    EXPECT_EQ(m->error, c.error) << c.octets;
    // What is left in the buffer is dropped, because after a bad header the start of the next
    // message cannot be found.
    EXPECT_TRUE(session.input.empty());
    EXPECT_FALSE(errors.empty());
    // Later reads do not go back to the peer.
    m = ldap_read_message(session, true);
    // No channel is attached, yet the text is not "LDAP Chanel not setup": the broken state of the
    // session is checked before the channel.
    EXPECT_EQ(m->error, "Connection Closed by LDAP server");
  }
  LdapSession small;
  // The limit applies to each session. The header 308184 announces 132 octets of contents and
  // takes 3 itself, which is over 100.
  small.max_pdu = 100;
  small.input = unhex(kSearchRequest);  // 135 octets
  EXPECT_EQ(ldap_read_message(small, true)->error, "Message Too Large");

  LdapSession none;
  EXPECT_EQ(ldap_read_message(none, true)->error, "LDAP Chanel not setup");
}

// A connected pair of channels over loopback.
struct ChannelPair {
  net::Channel listener;
  std::unique_ptr<net::Channel> server;
  net::Channel client;
  // One thread can open both ends, because the system completes the connection in the listen queue
  // before accept() is called. A port that cannot be opened leads to another try; a client that
  // cannot connect ends the attempt.
  bool open() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50; ++attempt) {
      int port = 20000 + static_cast<int>(random() % 30000);
      if (!listener.listen("127.0.0.1", port, 4)) continue;
      if (!client.open("127.0.0.1", port, 5)) return false;
      server = listener.accept();
      return server != nullptr;
    }
    return false;
  }
};

TEST(LdapChannel, ReadsAndWritesThroughTheChannel) {
  ChannelPair pair;
  ASSERT_TRUE(pair.open());
  // Without a limit, a message that never arrives would hang the test.
  pair.server->set_timeout(5, 0);
  LdapSession server;
  ldap_attach_channel(server, pair.server.get());

  // Two requests in one write, then one split over two writes.
  const std::string unbind = unhex("30050201034200");
  const std::string bind = unhex(kBindRequest);
  ASSERT_EQ(pair.client.write_text(bind + unbind), 1);
  std::unique_ptr<BerList> controls;
  auto first = ldap_read_message(server, true, &controls);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, kLdapBindRequest);
  EXPECT_EQ(controls, nullptr);
  // The first read may already have taken both requests from the network, so this one has to look
  // at the buffer before it waits on the channel.
  auto second = ldap_read_message(server, true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type, kLdapUnbindRequest);

  const std::string search = unhex(kSearchRequest);
  // 40 of the 135 octets: enough for the header to announce the full length, but not enough for
  // the message.
  ASSERT_EQ(pair.client.write_text(search.substr(0, 40)), 1);
  // A fifth of a second keeps the expected time-out short; the 5 seconds are restored before the
  // rest is sent.
  pair.server->set_timeout(0, 200000);
  // Null tells a time-out from a closed or broken connection, so the caller may simply read again.
  EXPECT_EQ(ldap_read_message(server, true), nullptr);  // time-out, partial input kept
  pair.server->set_timeout(5, 0);
  ASSERT_EQ(pair.client.write_text(search.substr(40)), 1);
  auto third = ldap_read_message(server, true, &controls);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->type, kLdapSearchRequest);
  // The controls lie in the second part sent, so their presence shows that both parts were joined
  // correctly.
  ASSERT_NE(controls, nullptr);
  EXPECT_EQ(controls->count(), 1u);

  // A large response goes out with a definite long length and arrives whole.
  BerBuffer attributes;
  const std::vector<std::string> values = {std::string(40000, 'v')};
  ldap_put_entry_attribute(attributes, "description", values);
  ASSERT_EQ(ldap_send_entry(server, ldap_encode_entry("cn=x", attributes), 2), 0);
  ASSERT_EQ(ldap_send_result(server, kLdapSearchResultDone, 0, "", 2, ""), 0);
  LdapSession client;
  client.accept_message_id_zero = true;
  // The client session now takes over the end of the connection that was written to directly
  // above.
  ldap_attach_channel(client, &pair.client);
  auto entry = ldap_read_message(client, false);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->type, kLdapSearchResultEntry);
  // The path goes from the attribute list to the first attribute, then to its set of values and
  // the first value.
  EXPECT_EQ(entry->list(1)->list(0)->list(1)->string(0).size(), 40000u);
  auto done = ldap_read_message(client, false);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->type, kLdapSearchResultDone);
  // Takes the result code out of the message received and stores it in the session.
  ldap_set_last_result(client, "SEARCH", *done);
  EXPECT_EQ(client.last_result, 0);

  pair.client.close();
  auto closed = ldap_read_message(server, true);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->type, -1);
  // A close by the peer gives a message with an error, where the time-out above gave null.
  EXPECT_EQ(closed->error, "Connection Closed by LDAP server");
}

// ---------------------------------------------------------------- controls

TEST(LdapControls, ListViewAndPagedValues) {
  LdapListViewRequest view;
  // { before 0, after 9, [0] byOffset { offset 1, contentCount 0 } }
  ASSERT_TRUE(ldap_parse_list_view_request(unhex("300e020100020109a006020101020100"), view));
  EXPECT_EQ(view.after_count, 9u);
  EXPECT_TRUE(view.by_offset);
  EXPECT_EQ(view.offset, 1u);
  // { before 2, after 3, [1] greaterOrEqual "smi" }
  ASSERT_TRUE(ldap_parse_list_view_request(unhex("300b0201020201038103736d69"), view));
  // The same structure is parsed twice. The first request set by_offset, so the second parse must
  // clear it or the old choice would remain.
  EXPECT_FALSE(view.by_offset);
  EXPECT_EQ(view.before_count, 2u);
  EXPECT_EQ(view.assertion_value, "smi");
  // Only the count before the target is present; the count after it and the target itself are
  // required.
  EXPECT_FALSE(ldap_parse_list_view_request(unhex("3003020102"), view));
  EXPECT_FALSE(ldap_parse_list_view_request(unhex("30"), view));

  LdapPagedResults paged;
  ASSERT_TRUE(ldap_parse_paged_results(unhex("30050201640400"), paged));
  EXPECT_EQ(paged.size, 100u);
  // An empty cookie marks the first page in a request and the last one in a response, so it is a
  // valid value and not an error.
  EXPECT_TRUE(paged.cookie.empty());

  std::vector<LdapSortKey> keys;
    // The list must hold a SEQUENCE for each key; a bare INTEGER is refused, not passed over.
    EXPECT_FALSE(ldap_parse_sort_request(unhex("3003020101"), keys));
  // { { "sn", [0] "2.5.13.3" } , { "cn" } }
  ASSERT_TRUE(ldap_parse_sort_request(unhex("3016" "300e" "0402736e" "8008322e352e31332e33" "30040402636e"), keys));
  ASSERT_EQ(keys.size(), 2u);
  // The rule is optional and known by its [0] tag, so the second key can leave it out and still
  // parse.
  EXPECT_EQ(keys[0].ordering_rule, "2.5.13.3");
  EXPECT_FALSE(keys[0].reverse);
  EXPECT_EQ(keys[1].attribute, "cn");

  // A control without criticality or value, and a stray element, in one list.
  auto list = ber_decode(unhex("300c" "30070405312e322e33" "020101"));
  ASSERT_TRUE(list);
  std::vector<LdapControl> controls = ldap_parse_controls(*list);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_FALSE(controls[0].critical);
  // has_value keeps a control without a value apart from one whose value is an empty string.
  EXPECT_FALSE(controls[0].has_value);
}

// ---------------------------------------------------------------- traces and DNs

TEST(LdapTrace, FilesNamedByIdAndDirection) {
  // The process ID in the name keeps test runs at the same time out of each other's files. The
  // directory is cleared first, since the ID may have been used by an earlier run.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kestrune_trace_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  LdapSession session;
  ldap_set_trace_directory(session, dir.string());
  session.input = unhex(kSearchRequest);
  // Reading the message writes the IN trace by itself; the OUT trace has to be asked for.
  auto m = ldap_read_message(session, true);
  ASSERT_NE(m, nullptr);
  // Without a message there is no ID, so the file name has "---" in its place.
  ASSERT_TRUE(ldap_write_trace(session, "OUT", nullptr, nullptr));
  std::vector<std::string> names;
  std::string in_text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    // rfind with position 0 tests for a prefix only. The end of the name varies, so it cannot be
    // compared whole.
    if (names.back().rfind("LDAP_2-IN_", 0) == 0) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      in_text = text.str();
    }
  }
  // A directory is listed in no fixed order. After sorting, the OUT file comes first, because '-'
  // sorts before '2'.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(0, 10), "LDAP_---OU");
  // The X's stand for six characters that differ from file to file, so only the length is checked.
  EXPECT_EQ(names[0].size(), std::string("LDAP_---OUT_XXXXXX").size());
  EXPECT_EQ(names[1].substr(0, 10), "LDAP_2-IN_");
  // The controls are written before the command, and each part has its own heading.
  EXPECT_EQ(in_text.rfind("Control\r\n-------\r\n No Entries: 1\r\n", 0), 0u) << in_text;
  EXPECT_NE(in_text.find("\r\nCommand\r\n-------\r\nApplication: 3 - LDAP_SEARCH_REQUEST\r\n         ID: 2\r\n"),
            std::string::npos);
  EXPECT_EQ(ldap_trace_text(nullptr, nullptr), "Control\r\n-------\r\n NO CONTROL\r\n\r\nCommand\r\n-------\r\n NO CMD\r\n");
  std::filesystem::remove_all(dir);
}

TEST(LdapDn, Helpers) {
  // A comma behind a backslash belongs to the value and does not end the first component.
  EXPECT_EQ(ldap_first_rdn("cn=a\\,b,dc=x"), "cn=a\\,b");
  EXPECT_EQ(ldap_first_rdn("dc=x"), "dc=x");
  // The result is cut at 511 characters, so a very long component does not come back whole.
  EXPECT_EQ(ldap_first_rdn(std::string(600, 'a') + ",dc=x").size(), 511u);
  // Blanks after the comma and the empty component they form are passed over, so the parent starts
  // at the next real one.
  EXPECT_EQ(ldap_parent_dn("cn=a, \t,dc=x,dc=y"), "dc=x,dc=y");
  // The only comma is escaped, so there is no parent. No value is returned, which differs from an
  // empty string.
  EXPECT_EQ(ldap_parent_dn("cn=a\\,b"), std::nullopt);
  EXPECT_EQ(ldap_parent_dn(""), std::nullopt);
  EXPECT_EQ(ldap_dn_check("cn=a,dc=x"), 0);
  EXPECT_EQ(ldap_dn_check(""), 18);
  // Every component needs its '=', so "dcx" spoils a DN whose first part is good. A line break is
  // refused in the same way, and so is an empty DN.
  EXPECT_EQ(ldap_dn_check("cn=a,dcx"), 18);
  EXPECT_EQ(ldap_dn_check("cn=a\n,dc=x"), 18);
}

TEST(LdapResultCodes, TableTexts) {
  EXPECT_EQ(ldap_result_text(0), "Success");
  EXPECT_EQ(ldap_result_text(49), "Invalid Credentials");
  // -1 is no LDAP code but the client's own mark for a failure without an answer from the server.
  EXPECT_EQ(ldap_result_text(-1), "Error");
  // Code 10 is used as a result elsewhere, but the table has no text for it, so it reads the same
  // as an undefined code.
  EXPECT_EQ(ldap_result_text(10), "unknown");
  EXPECT_EQ(ldap_result_text(61), "unknown");
  EXPECT_EQ(std::string(ldap_operation_name(19)), "LDAP_SEARCH_REFERENCE_C");
  EXPECT_EQ(std::string(ldap_operation_name(17)), "<unknown type>");

  LdapSession client;
  std::vector<std::string> errors;
  ldap_session_setup(client, [&](const char* line) { errors.emplace_back(line); }, nullptr);
  BerBuffer body = ldap_encode_result(32, "dc=x", "");
  // ber_decode reads one outer element, but an encoded result is a bare row of fields. The
  // SEQUENCE around it makes them a list with the code at position 0.
  body.rewrap(kBerSequence);
  auto fields = ber_decode(body.view());
  ASSERT_TRUE(fields);
  ldap_set_last_result(client, "MODIFY", *fields);
  EXPECT_EQ(client.last_result, 32);
  // The server's own text is empty here, so the error is made of the table text and the matched
  // DN.
  EXPECT_EQ(client.last_error, "No Such Object - dc=x");
  EXPECT_EQ(errors, (std::vector<std::string>{"LDAP: MODIFY {No Such Object - dc=x}"}));
  // The overload with a text is for failures that have no result message to read, so the code
  // becomes -1.
  ldap_set_last_result(client, "MODIFY", std::string_view("Connection refused"));
  EXPECT_EQ(client.last_result, -1);
}

}  // namespace
}  // namespace kestrune::ldap

namespace kestrune::ldap {
namespace {

// Client requests: the add must equal what the standard encoder wrote, and
// every request must come back through the server's decoder field by field.
TEST(LdapRequests, EncodedRequestsDecodeBack) {
  const std::vector<LdapAttribute> attributes = {{"objectClass", {"person", "top"}}, {"sn", {"x"}}};
  // Comparing with octets from another encoder catches a mistake that this encoder and decoder
  // might share, which a round trip alone would miss.
  EXPECT_EQ(hex(ldap_encode_message(kLdapAddRequest, ldap_encode_add_request("cn=x,dc=example,dc=com", attributes),
                                    true, 3)),
            kAddRequest);
  EXPECT_EQ(hex(ldap_encode_message(kLdapBindRequest,
                                    ldap_encode_bind_request("cn=admin,dc=example,dc=com", "secret"), true, 1)),
            kBindRequest);

  // The numbers are the LDAP modify operations: 2 replaces the values and 1 deletes. A delete
  // without values removes the whole attribute.
  const std::vector<LdapChange> changes = {{2, "mail", {"a@b"}}, {1, "sn", {}}};
  auto modify = ldap_decode_message(
      ldap_encode_message(kLdapModifyRequest, ldap_encode_modify_request("cn=x", changes), true, 4), false, false);
  ASSERT_EQ(modify.status, LdapDecodeStatus::kMessage);
  EXPECT_EQ(modify.message->type, kLdapModifyRequest);
  const BerList* first = modify.message->list(1)->list(0);
  EXPECT_EQ(first->number(0), 2u);
  // A change is a pair of the operation and an attribute, and the attribute is again a pair of its
  // name and its set of values.
  EXPECT_EQ(first->list(1)->string(0), "mail");
  EXPECT_EQ(first->list(1)->list(1)->values(), (std::vector<std::string>{"a@b"}));

  auto del = ldap_decode_message(
      ldap_encode_message(kLdapDelRequest, ldap_encode_delete_request("cn=x"), false, 5), false, false);
  ASSERT_EQ(del.status, LdapDecodeStatus::kMessage);
  EXPECT_EQ(del.message->string(0), "cn=x");

  auto moddn = ldap_decode_message(
      ldap_encode_message(kLdapModDnRequest, ldap_encode_modify_dn_request("cn=x,dc=a", "cn=y", true, "dc=b"),
                          true, 6),
      false, false);
  ASSERT_EQ(moddn.status, LdapDecodeStatus::kMessage);
  EXPECT_EQ(moddn.message->string(1), "cn=y");
  // True is sent as ff and read back without a sign, hence 255 and not 1.
  EXPECT_EQ(moddn.message->number(2), 255u);
  // The new parent is optional and carries the tag [0], so it can be told apart from the fields
  // before it.
  EXPECT_EQ(moddn.message->class_marker(3), 0);
  EXPECT_EQ(moddn.message->string(3), "dc=b");

  auto compare = ldap_decode_message(
      ldap_encode_message(kLdapCompareRequest, ldap_encode_compare_request("cn=x", "sn", "x"), true, 7), false,
      false);
  ASSERT_EQ(compare.status, LdapDecodeStatus::kMessage);
  // The attribute and the value asked about form a pair of their own behind the DN, so the value
  // is at position 1 of that inner list.
  EXPECT_EQ(compare.message->list(1)->string(1), "x");

  BerBuffer empty;
  // An empty body still needs a length octet. The primitive unbind gives 42 00, and the
  // constructed form of operation 25 gives 79 00 (0x40, 0x20 and 0x19).
  EXPECT_EQ(hex(ldap_encode_message(kLdapUnbindRequest, empty, false, 8)), "30050201084200");
  EXPECT_EQ(hex(ldap_encode_message(kLdapIntermediateResponse, empty, true, 8)), "30050201087900");
}

}  // namespace
}  // namespace kestrune::ldap
