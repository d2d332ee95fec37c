// The LDAPv3 message envelope on top of the BER codec: turning octets from a
// channel into `LdapMessage`s (with their controls), operation bodies back
// into octets, the result senders every LDAP handler uses, the request
// controls the server understands, protocol trace files and the small DN
// helpers.
//
// The one idea: a decoded message is a `BerList` whose type is the operation
// number and whose id is the message id, with the operation's fields as its
// elements; a message of type -1 reports a failure that ends the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/protocol/ber.h"
#include "ldap/protocol/result_codes.h"

namespace kestrune::net {
class Channel;
}

namespace kestrune::ldap {

// Operation numbers: the application tag numbers of the protocol.
enum LdapOperation : int {
  kLdapBindRequest = 0,
  kLdapBindResponse = 1,
  kLdapUnbindRequest = 2,
  kLdapSearchRequest = 3,
  kLdapSearchResultEntry = 4,
  kLdapSearchResultDone = 5,
  kLdapModifyRequest = 6,
  kLdapModifyResponse = 7,
  kLdapAddRequest = 8,
  kLdapAddResponse = 9,
  kLdapDelRequest = 10,
  kLdapDelResponse = 11,
  kLdapModDnRequest = 12,
  kLdapModDnResponse = 13,
  kLdapCompareRequest = 14,
  kLdapCompareResponse = 15,
  kLdapAbandonRequest = 16,
  kLdapSearchResultReference = 19,
  kLdapExtendedRequest = 23,
  kLdapExtendedResponse = 24,
  kLdapIntermediateResponse = 25,
};

struct LdapOperationRow {
  int number;
  const char* name;  // as traces and dumps print it
  bool constructed;  // body form on the wire
};

inline constexpr std::array<LdapOperationRow, 21> kLdapOperations{{
    {0, "LDAP_BIND_REQUEST", true},
    {1, "LDAP_BIND_RESPONCE", true},
    {2, "LDAP_UNBIND_REQUEST", false},
    {3, "LDAP_SEARCH_REQUEST", true},
    {4, "LDAP_SEARCH_RESPONCE_A", true},
    {5, "LDAP_SEARCH_RESPONCE_B", true},
    {6, "LDAP_MODIFY_REQUEST", true},
    {7, "LDAP_MODIFY_RESPONSE", true},
    {8, "LDAP_ADD_REQUEST", true},
    {9, "LDAP_ADD_RESPONSE", true},
    {10, "LDAP_DEL_REQUEST", false},
    {11, "LDAP_DEL_RESPONSE", true},
    {12, "LDAP_MOD_RND_REQUEST", true},
    {13, "LDAP_MOD_RND_RESPONSE", true},
    {14, "LDAP_COMPARE_REQUEST", true},
    {15, "LDAP_COMPARE_RESPONSE", true},
    {16, "LDAP_ABANDON_REQUEST", false},
    {19, "LDAP_SEARCH_REFERENCE_C", true},
    {23, "LDAP_EXTENDED_REQUEST", true},
    {24, "LDAP_EXTENDED_RESPONSE", true},
    {25, "LDAP_INTERMEDIATE_RESPONSE", true},
}};

// The operation's trace name, "<unknown type>" for any other number.
const char* ldap_operation_name(int operation);

// A decoded message (see the file comment). Element positions per operation:
//   Bind      0 version, 1 name, 2 authentication (class marker 0: simple
//             password; 3: SASL list {0 mechanism, 1 credentials})
//   Search    0 base, 1 scope, 2 deref, 3 size limit, 4 time limit,
//             5 types only, 6 filter, 7 attribute list
//   Modify    0 object, 1 list of changes {0 operation, 1 {0 type, 1 values}}
//   Add       0 entry, 1 list of attributes {0 type, 1 set of values}
//   Delete    0 DN            Abandon  0 the id octets
//   ModifyDN  0 entry, 1 new RDN, 2 delete old RDN, 3 new superior ([0])
//   Compare   0 entry, 1 {0 attribute, 1 value}
//   Extended  0 request name ([0]), 1 request value ([1])
// Controls come separately: a list whose elements are lists
// {0 control type, then optional criticality BOOLEAN, optional value}.
using LdapMessage = BerList;

// A control attached to a response.
struct ResponseControl {
  ResponseControl(std::string oid_in, bool critical_in) : oid(std::move(oid_in)), critical(critical_in) {}
  std::string oid;
  bool critical = false;
  std::string value;  // BER octets of the control value; empty is sent as a zero-length string
};

// Largest message a server session reads (setting `ldap_max_pdu`): a peer
// announcing more is disconnected before anything of it is buffered.
inline constexpr std::size_t kLdapDefaultMaxPdu = 8 * 1024 * 1024;
// Octets asked of the channel per read.
inline constexpr std::size_t kLdapReadChunk = 9999;

// The part of an LDAP connection shared by server and client. Belongs to one
// thread. The server's connection handler extends it with its own state.
struct LdapSession {
  LdapSession();
  LdapSession(const LdapSession&) = delete;
  LdapSession& operator=(const LdapSession&) = delete;
  virtual ~LdapSession();

  // Receive "LDAP: ..." lines (no line end). Null callbacks drop the lines.
  std::function<void(const char* line)> error_log;
  std::function<void(const char* line)> info_log;

  std::string host;  // remote server (client only)
  int port = 0;

  // The channel messages are read from and written to. Not owned unless given
  // through attach_owned_channel; an owned channel is freed with the session.
  net::Channel* channel = nullptr;
  std::unique_ptr<net::Channel> owned_channel;

  std::string input;  // octets received and not yet consumed
  std::size_t max_pdu = kLdapDefaultMaxPdu;
  // A request must be whole this many seconds after its first octet (0: no
  // limit): a peer trickling a never-finished request cannot hold a thread.
  int request_timeout_seconds = 0;
  std::chrono::steady_clock::time_point input_since;  // when `input` last became non-empty
  // A server refuses message id 0 (reserved for unsolicited notices); a client
  // must accept it (the notice of disconnection).
  bool accept_message_id_zero = false;
  // Set once a decode failure or an oversized message has given up on the
  // peer: later reads report the connection closed without reading.
  bool broken = false;

  std::string last_error;  // client bookkeeping
  int last_result = 0;
  std::vector<std::string> referrals;  // from the last response (client)

  std::string trace_directory;  // when set, every message read or written is dumped here

  // While set (LdapOutputHold), sent messages gather in `held_output` and go
  // out together once it passes kLdapHeldOutputMost or the hold ends.
  bool holding_output = false;
  std::string held_output;
};

// How much output a hold gathers before it sends: a search's entries go out
// in sends of about this size, its last entries and result in one.
inline constexpr std::size_t kLdapHeldOutputMost = 16 * 1024;

// Sends what a hold gathered; false (last_error set) when it could not.
bool ldap_flush_output(LdapSession& session);

// Gathers the messages sent while it lives (see LdapSession::holding_output)
// and sends what is left when it ends. Nested holds join the outer one.
class LdapOutputHold {
 public:
  explicit LdapOutputHold(LdapSession& session) : session_(session), outer_(!session.holding_output) {
    session_.holding_output = true;
  }
  ~LdapOutputHold() {
    if (!outer_) return;
    ldap_flush_output(session_);
    session_.holding_output = false;
  }
  LdapOutputHold(const LdapOutputHold&) = delete;
  LdapOutputHold& operator=(const LdapOutputHold&) = delete;

 private:
  LdapSession& session_;
  bool outer_;
};

void ldap_session_setup(LdapSession& session, std::function<void(const char*)> error_log,
                        std::function<void(const char*)> info_log);
void ldap_set_trace_directory(LdapSession& session, std::string_view directory);
void ldap_set_remote(LdapSession& session, std::string_view host, int port);
// Attaches a channel the caller keeps owning; frees a channel the session owned.
void ldap_attach_channel(LdapSession& session, net::Channel* channel);
void ldap_attach_owned_channel(LdapSession& session, std::unique_ptr<net::Channel> channel);

// ---- Reading ----

enum class LdapDecodeStatus {
  kMessage,  // `message` holds the decoded message
  kSkipped,  // a complete element that is not an LDAP envelope: consumed and ignored
  kFailed,   // undecodable or a protocol violation: `message` is a type -1 report
};

struct LdapDecodeResult {
  LdapDecodeStatus status = LdapDecodeStatus::kFailed;
  std::unique_ptr<LdapMessage> message;
  std::unique_ptr<BerList> controls;  // only when wanted and present
};

// Decodes one complete envelope held exactly in `octets` (as cut by
// ber_read_header). Refuses an envelope without an operation, a message id
// that is negative or too large, and (unless `accept_id_zero`) message id 0.
LdapDecodeResult ldap_decode_message(std::string_view octets, bool want_controls, bool accept_id_zero,
                                     LdapSession* session = nullptr);

enum class LdapTakeStatus { kMessage, kNeedMore, kSkipped, kFailed };

// Takes the next complete message from session.input without touching the
// channel, leaving any further octets buffered. On kFailed the input is
// dropped, the session marked broken and `result.message` is a type -1 report.
LdapTakeStatus ldap_take_message(LdapSession& session, bool want_controls, LdapDecodeResult& result);

// The next complete message, reading the channel (with its time-out) as
// needed. Null when nothing complete arrived in time or an element was
// skipped; a type -1 message when the peer closed, the channel is missing, or
// the peer sent something that ends the connection. `controls`, when given,
// receives the request's controls (null when none).
std::unique_ptr<LdapMessage> ldap_read_message(LdapSession& session, bool want_controls,
                                               std::unique_ptr<BerList>* controls = nullptr);

// ---- Writing ----

// The whole envelope: SEQUENCE { messageID, [APPLICATION op] body, [0] controls }.
std::string ldap_encode_message(int operation, const BerBuffer& body, bool constructed, int message_id,
                                std::span<const ResponseControl> controls = {});

// The next message id of the process-wide client counter (always positive).
int ldap_take_message_id();

// Wraps and writes one message; a message id of 0 takes the next client id.
// True when every octet went out.
bool ldap_send_message(LdapSession& session, int operation, const BerBuffer& body, bool constructed,
                       int message_id, std::span<const ResponseControl> controls = {});

// LDAPResult body: resultCode, matchedDN, diagnosticMessage, and the referral
// URLs in [3] when the code is 10 and URLs are given.
BerBuffer ldap_encode_result(int result_code, std::string_view matched_dn, std::string_view error_message,
                             std::span<const std::string> referrals = {});

// The result senders: 0 on success, -1 on failure (session.last_error set).
// A non-empty referral list forces result code 10.
int ldap_send_result(LdapSession& session, int operation, int result_code, std::string_view matched_dn,
                     int message_id, std::string_view error_message,
                     std::span<const std::string> referrals = {});
int ldap_send_result_controls(LdapSession& session, int operation, int result_code,
                              std::string_view matched_dn, int message_id, std::string_view error_message,
                              std::span<const std::string> referrals,
                              std::span<const ResponseControl> controls);
// `body` is a prebuilt SearchResultEntry body: objectName, then the
// attribute SEQUENCE (see ldap_put_entry_attribute).
int ldap_send_entry(LdapSession& session, const BerBuffer& body, int message_id);
int ldap_send_reference(LdapSession& session, std::span<const std::string> urls, int message_id);
// ExtendedResponse: the result fields, then responseName [10] and
// responseValue [11] when given.
int ldap_send_extended_response(LdapSession& session, int result_code, std::string_view matched_dn,
                                int message_id, std::string_view error_message,
                                std::optional<std::string_view> response_name = std::nullopt,
                                std::optional<std::string_view> response_value = std::nullopt);
int ldap_send_intermediate(LdapSession& session, int message_id,
                           std::optional<std::string_view> response_name,
                           std::optional<std::string_view> response_value);

// Appends one PartialAttribute SEQUENCE { type, SET OF value } to `attributes`
// (the attribute SEQUENCE's contents of an entry body). The SET is always
// written, empty when only types are sent: libldap refuses an attribute
// without it.
void ldap_put_entry_attribute(BerBuffer& attributes, std::string_view type,
                              std::span<const std::string> values);
// objectName plus the wrapped attribute SEQUENCE.
BerBuffer ldap_encode_entry(std::string_view dn, const BerBuffer& attributes);

// Request bodies a client sends (all strings as OCTET STRING). Send each with
// ldap_send_message and the operation's body form from kLdapOperations.
BerBuffer ldap_encode_bind_request(std::string_view name, std::string_view password);
struct LdapChange {
  int operation = 0;  // 0 add, 1 delete, 2 replace
  std::string type;
  std::vector<std::string> values;
};
BerBuffer ldap_encode_modify_request(std::string_view dn, std::span<const LdapChange> changes);
struct LdapAttribute {
  std::string type;
  std::vector<std::string> values;
};
BerBuffer ldap_encode_add_request(std::string_view dn, std::span<const LdapAttribute> attributes);
// The DN octets: the primitive body of a DelRequest.
BerBuffer ldap_encode_delete_request(std::string_view dn);
BerBuffer ldap_encode_modify_dn_request(std::string_view dn, std::string_view new_rdn, bool delete_old_rdn,
                                        std::optional<std::string_view> new_superior);
BerBuffer ldap_encode_compare_request(std::string_view dn, std::string_view attribute, std::string_view value);

// Client error bookkeeping: from a response's result fields, or from a local
// failure text (code -1).
void ldap_set_last_result(LdapSession& session, std::string_view label, const LdapMessage& response);
void ldap_set_last_result(LdapSession& session, std::string_view label, std::string_view text);

// ---- Controls ----

inline constexpr std::string_view kLdapControlSortRequest = "1.2.840.113556.1.4.473";
inline constexpr std::string_view kLdapControlSortResponse = "1.2.840.113556.1.4.474";
inline constexpr std::string_view kLdapControlPagedResults = "1.2.840.113556.1.4.319";
inline constexpr std::string_view kLdapControlListView = "2.16.840.1.113730.3.4.9";
inline constexpr std::string_view kLdapControlListViewResponse = "2.16.840.1.113730.3.4.10";

// One request control: controlType, criticality (false when absent), value.
struct LdapControl {
  std::string oid;
  bool critical = false;
  bool has_value = false;
  std::string value;  // BER octets of the value
};

// The controls of a request in order. Elements that are not a control
// (no OID string first) are left out.
std::vector<LdapControl> ldap_parse_controls(const BerList& controls);

struct LdapSortKey {
  std::string attribute;
  std::string ordering_rule;  // [0] when present
  bool reverse = false;       // [1] when present
};

// Server-side sort value: SEQUENCE OF SEQUENCE { attributeType, [0] rule, [1] reverse }.
// False when the value does not decode.
bool ldap_parse_sort_request(std::string_view value, std::vector<LdapSortKey>& keys);

struct LdapListViewRequest {
  std::uint32_t before_count = 0;
  std::uint32_t after_count = 0;
  bool by_offset = false;
  std::uint32_t offset = 0;
  std::uint32_t content_count = 0;
  std::string assertion_value;  // greaterOrEqual target when not by offset
};

// Virtual list view value: SEQUENCE { before, after, CHOICE { [0] byOffset
// SEQUENCE { offset, contentCount }, [1] greaterOrEqual }, contextID }.
bool ldap_parse_list_view_request(std::string_view value, LdapListViewRequest& request);

struct LdapPagedResults {
  std::uint32_t size = 0;
  std::string cookie;
};
bool ldap_parse_paged_results(std::string_view value, LdapPagedResults& request);

// Response control values.
std::string ldap_encode_sort_response(int sort_result);
std::string ldap_encode_list_view_response(std::uint32_t target_position, std::uint32_t content_count,
                                           int list_view_result);

// ---- Traces ----

// Writes "LDAP_<id>-<direction>_XXXXXX" (or "LDAP_---<direction>_XXXXXX")
// into the session's trace directory with the dumps of the controls and the
// message. False when no file could be made.
bool ldap_write_trace(const LdapSession& session, const char* direction, const BerList* controls,
                      const BerList* message);
// The trace file contents.
std::string ldap_trace_text(const BerList* controls, const BerList* message);

// ---- DN helpers ----

// The DN up to its first comma not escaped by a backslash (at most 511
// characters then); the whole DN when there is none.
std::string ldap_first_rdn(std::string_view dn);
// The text after the first unescaped comma, leading blanks, tabs and commas
// skipped; nullopt when the DN is empty or has no such comma.
std::optional<std::string> ldap_parent_dn(std::string_view dn);
// 18 when the DN is empty, holds a non-printable character, or one of its
// comma-separated components has no "="; otherwise 0. The web pages and the
// pull check a DN with it before accepting it.
int ldap_dn_check(std::string_view dn);

}  // namespace kestrune::ldap
