// LDAP envelopes: decoding messages from the session's input, reading them
// from the channel, and wrapping and writing responses and requests.
#include "ldap/protocol/ldap_message.h"

#include <atomic>

#include "foundation/metrics.h"
#include "net/channel.h"

namespace kestrune::ldap {

namespace {

// Drops the text when the session, or the callback chosen by the error flag, is missing, so
// callers can log unconditionally. ldap_send_message relies on this when it decodes its own octets
// for a trace with a null session.
void session_log(const LdapSession* session, bool error, const char* text) {
  if (!session) return;
  const auto& sink = error ? session->error_log : session->info_log;
  if (!sink) return;
  std::string line = "LDAP: ";
  line += text;
  sink(line.c_str());
}

// Builds the report that the read functions hand back in place of a message. Type -1 cannot be
// mistaken for a request, because real types are masked tag numbers and never negative.
std::unique_ptr<LdapMessage> failure(std::string_view why) {
  auto message = std::make_unique<LdapMessage>();
  message->type = -1;
  message->error = why;
  return message;
}

// Process-wide id for client requests sent with id 0. Atomic so client
// sessions on different threads never race on it.
std::atomic<int> next_message_id{1};

// Relaxed ordering is enough because the counter guards no other data. Atomic addition on a signed
// int wraps without undefined behaviour: after 2147483647 the next fetch returns a negative value,
// which restarts the sequence at 1 and leaves 2 for the following call.
int take_message_id() {
  int id = next_message_id.fetch_add(1, std::memory_order_relaxed);
  if (id <= 0) {  // wrapped past maxInt: ids stay positive
    next_message_id.store(2, std::memory_order_relaxed);
    id = 1;
  }
  return id;
}

// A MessageID is INTEGER (0..2147483647): its octets must not read negative
// and must fit 31 bits once leading zero octets are dropped.
bool valid_message_id(const BerElement& e, int& id) {
  if (e.tag != kBerInteger || e.data.empty()) return false;
  // The sign is tested before zero octets are dropped, since a leading zero is what keeps a value
  // positive: 00 80 is 128, while 80 alone is -128 and is refused.
  if (static_cast<unsigned char>(e.data[0]) & 0x80) return false;
  std::size_t first = 0;
  while (first + 1 < e.data.size() && e.data[first] == '\0') ++first;
  if (e.data.size() - first > 4) return false;
  // The length test alone is not enough: 00 80 00 00 00 leaves four octets after its zero is
  // dropped, yet its value is one more than the largest allowed id.
  if (e.number > 0x7FFFFFFFu) return false;
  id = static_cast<int>(e.number);
  return true;
}

}  // namespace

const char* ldap_operation_name(int operation) {
  // Searched by number because the table position is not the operation number: the numbers jump
  // from 16 to 19 and from 19 to 23, so operation 19 sits at index 17.
  for (const auto& row : kLdapOperations) {
    if (row.number == operation) return row.name;
  }
  return "<unknown type>";
}

// Constructor and destructor are defined here because the header only forward-declares
// net::Channel, and destroying the owned_channel pointer needs the complete type.
LdapSession::LdapSession() = default;
LdapSession::~LdapSession() = default;

void ldap_session_setup(LdapSession& session, std::function<void(const char*)> error_log,
                        std::function<void(const char*)> info_log) {
  session.error_log = std::move(error_log);
  session.info_log = std::move(info_log);
}

// The text is copied, so the caller's buffer need not outlive the call. An empty directory turns
// tracing off, as both the read and the send path test for that.
void ldap_set_trace_directory(LdapSession& session, std::string_view directory) {
  session.trace_directory.assign(directory);
}

void ldap_set_remote(LdapSession& session, std::string_view host, int port) {
  session.host.assign(host);
  session.port = port;
}

void ldap_attach_channel(LdapSession& session, net::Channel* channel) {
  // The owned channel is freed before the new pointer is stored, so the caller must not pass the
  // channel the session itself owns.
  session.owned_channel.reset();
  session.channel = channel;
}

void ldap_attach_owned_channel(LdapSession& session, std::unique_ptr<net::Channel> channel) {
  // Ownership moves first and the raw pointer is then taken from its new holder. Reads and writes
  // go through session.channel only, so the two must change together; a null argument leaves the
  // session without a channel.
  session.owned_channel = std::move(channel);
  session.channel = session.owned_channel.get();
}

// ---------------------------------------------------------------- reading

LdapDecodeResult ldap_decode_message(std::string_view octets, bool want_controls, bool accept_id_zero,
                                     LdapSession* session) {
  // The status starts as kFailed, so the error returns below only fill in the message. Only the
  // skipped and success paths set a status.
  LdapDecodeResult result;
  char line[600];
  BerHeader header = ber_read_header(octets);
  auto envelope = std::make_unique<BerList>();
  long consumed = ber_decode_element(header, *envelope, 0);
  // A negative count means the element could not be decoded. The decoder's own error text goes
  // into the report when there is one.
  if (consumed < 0) {
    std::snprintf(line, sizeof line, "decoded %d data: {%d}{%s} - Expected Junk Data",
                  static_cast<int>(octets.size()), envelope->id,
                  envelope->error.empty() ? "no error" : envelope->error.c_str());
    session_log(session, true, line);
    result.message = failure(envelope->error.empty() ? "Invalid Element" : envelope->error);
    return result;
  }

  const BerElement* outer = envelope->at(0);
  // Only a SEQUENCE whose first element is a number is treated as an envelope. Checking this here
  // is what lets the id be read below as elements[0] without another test. A skipped result
  // carries no message.
  if (!outer || outer->identifier != kBerSequence || !outer->list || outer->list->kind(0) != kBerKindNumber) {
    std::snprintf(line, sizeof line, "decoded %d data: {??}{??}", static_cast<int>(consumed));
    session_log(session, false, line);
    result.status = LdapDecodeStatus::kSkipped;
    return result;
  }

  std::unique_ptr<BerList> body = envelope->detach_list(0);
  int id = 0;
  const BerElement* op = body->at(1);
  const char* violation = nullptr;
  // The checks run in order and the first violation wins. An invalid id leaves id at 0, so that
  // report carries 0, while a missing operation is reported under the id that was read.
  if (!valid_message_id(body->elements[0], id)) {
    violation = "Invalid Message ID";
  } else if (id == 0 && !accept_id_zero) {
    violation = "Message ID 0 on a request";
  } else if (!op || (op->identifier & 0xC0) != kBerApplication) {
    violation = "Message without an operation";
  }
  if (violation) {
    std::snprintf(line, sizeof line, "decoded %d data: {%d}{%s} - Protocol Error",
                  static_cast<int>(consumed), id, violation);
    session_log(session, true, line);
    result.message = failure(violation);
    result.message->id = id;
    return result;
  }
  // Copied out now because op points into body, whose elements are detached or removed below.
  const int operation = op->identifier & kBerTagMask;

  // Controls must be taken out before the operation is unpacked, since the primitive branch
  // discards everything from element 2 on.
  if (want_controls && body->count() > 2 && body->at(2)->identifier == kBerControls) {
    result.controls = body->detach_list(2);
  }

  std::unique_ptr<LdapMessage> message;
  // A constructed operation already has its fields in a list, which becomes the message itself. A
  // primitive one has no list, so body is trimmed and reused instead.
  if (op->list) {
    message = body->detach_list(1);
  } else {
    // Primitive operations (unbind, delete, abandon): the value becomes
    // element 0 of the message, and anything after it (controls) is dropped.
    while (body->count() > 2) body->remove(2);
    // With the trailing elements gone, body holds the id and the operation. Removing the id moves
    // the operation's value to position 0, where handlers expect it.
    body->remove(0);
    message = std::move(body);
    message->error.clear();
  }
  message->type = operation;
  message->id = id;
  std::snprintf(line, sizeof line, "decoded %d data: {%d}{%s}", static_cast<int>(consumed), id,
                message->error.empty() ? "no error" : message->error.c_str());
  session_log(session, false, line);
  result.status = LdapDecodeStatus::kMessage;
  result.message = std::move(message);
  return result;
}

LdapTakeStatus ldap_take_message(LdapSession& session, bool want_controls, LdapDecodeResult& result) {
  result = LdapDecodeResult{};
  if (session.input.empty()) return LdapTakeStatus::kNeedMore;
  BerHeader header = ber_read_header(session.input);
  const char* why = nullptr;
  // The size test comes before the short test on purpose. With the default limit of 8388608
  // octets, a header announcing 10000000 is refused as soon as it can be read, instead of asking
  // for more input.
  if (header.status == BerHeaderStatus::kMalformed) {
    why = "Invalid Message Header";
  } else if (header.header_size > 0 && header.total() > session.max_pdu) {
    // Refused before it is buffered: a peer cannot make us hold gigabytes.
    why = "Message Too Large";
  } else if (header.status == BerHeaderStatus::kShort) {
    // The input is left untouched, so the next call parses the same header again with more octets
    // behind it.
    return LdapTakeStatus::kNeedMore;
  }
  if (why) {
    char line[200];
    std::snprintf(line, sizeof line, "%s (%llu octets announced)", why,
                  static_cast<unsigned long long>(header.total()));
    session_log(&session, true, line);
    session.input.clear();
    session.broken = true;
    result.status = LdapDecodeStatus::kFailed;
    result.message = failure(why);
    return LdapTakeStatus::kFailed;
  }
  // The announced size has passed the max_pdu test, so it fits size_t, and the short test has
  // ensured that the whole element is buffered.
  const auto total = static_cast<std::size_t>(header.total());
  result = ldap_decode_message(std::string_view(session.input).substr(0, total), want_controls,
                               session.accept_message_id_zero, &session);
  // Traced before the caller receives the result, while it still holds both the message and its
  // controls. Skipped and failed input leaves no trace file.
  if (!session.trace_directory.empty() && result.status == LdapDecodeStatus::kMessage) {
    ldap_write_trace(session, "IN", result.controls.get(), result.message.get());
  }
  switch (result.status) {
    case LdapDecodeStatus::kMessage:
      // Only this message's octets go. Requests the peer sent behind it stay buffered and are
      // returned by later calls without a channel read.
      session.input.erase(0, total);
      // What follows is the next request, whose octets are here by now.
      session.input_since = std::chrono::steady_clock::now();
      return LdapTakeStatus::kMessage;
    case LdapDecodeStatus::kSkipped:
      session.input.erase(0, total);
      return LdapTakeStatus::kSkipped;
    case LdapDecodeStatus::kFailed:
    default:
      // After a failure the start of the next message cannot be relied on, so the buffer is
      // dropped and the broken flag makes ldap_read_message refuse further reads.
      session.input.clear();
      session.broken = true;
      return LdapTakeStatus::kFailed;
  }
}

std::unique_ptr<LdapMessage> ldap_read_message(LdapSession& session, bool want_controls,
                                               std::unique_ptr<BerList>* controls) {
  // Cleared up front so that controls from an earlier request cannot linger when this call returns
  // a report, null, or a message without controls.
  if (controls) controls->reset();
  for (;;) {
    if (session.broken) return failure("Connection Closed by LDAP server");
    LdapDecodeResult result;
    // Buffered octets are tried before each channel read, so a message that is already complete is
    // returned without waiting on the peer.
    switch (ldap_take_message(session, want_controls, result)) {
      case LdapTakeStatus::kMessage:
        if (controls) *controls = std::move(result.controls);
        return std::move(result.message);
      case LdapTakeStatus::kSkipped:
        // Null here looks the same to the caller as a read that brought nothing. The skipped
        // element is already consumed, so calling again moves on to what follows it.
        return nullptr;
      case LdapTakeStatus::kFailed:
        // Nothing more is read from a peer that broke the protocol; the
        // handler ends the connection on this report.
        return std::move(result.message);
      case LdapTakeStatus::kNeedMore:
        break;
    }
    if (!session.channel) return failure("LDAP Chanel not setup");
    // Tested only after the buffer proved incomplete, so a request whose last octets came late is
    // still delivered. The check runs between reads and does not interrupt one in progress; an
    // idle connection with an empty buffer is not affected.
    if (!session.input.empty() && session.request_timeout_seconds > 0 &&
        std::chrono::steady_clock::now() - session.input_since >= std::chrono::seconds(session.request_timeout_seconds)) {
      session_log(&session, true, "Request not complete in time");
      session.input.clear();
      session.broken = true;
      return failure("Request not complete in time");
    }
    char chunk[kLdapReadChunk];
    int got = session.channel->read_some(chunk, static_cast<long>(sizeof chunk), true);
    if (got > 0) {
      // The clock starts only when the buffer was empty. Stamping every chunk would let a peer
      // extend its time with one octet after another.
      if (session.input.empty()) session.input_since = std::chrono::steady_clock::now();
      session.input.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    // Zero means the peer closed and yields a report. A negative count yields null and keeps the
    // partial input, so a later call can complete the message.
    if (got == 0) return failure("Connection Closed by LDAP server");
    return nullptr;
  }
}

// ---------------------------------------------------------------- writing

std::string ldap_encode_message(int operation, const BerBuffer& body, bool constructed, int message_id,
                                std::span<const ResponseControl> controls) {
  BerBuffer envelope;
  envelope.put_integer(static_cast<std::uint32_t>(message_id));
  // Works on a copy because the body is const and the wrapping below changes the buffer in place.
  BerBuffer op = body;
  if (constructed && body.empty()) {
    // An empty constructed body (an IntermediateResponse without fields)
    // stays constructed: 0x79 0x00, not the primitive form of an unbind.
    op.put_header(static_cast<std::uint8_t>(kBerApplication | kBerConstructed | (operation & kBerTagMask)), 0);
  } else {
    // The constructed bit must match the operation's body form: a search entry, 4, goes out as
    // 0x64, while an unbind, 2, goes out as 0x42.
    op.rewrap_application(constructed ? (operation | kBerConstructed) : (operation & ~kBerConstructed));
  }
  envelope.put_bytes(op.view());
  if (!controls.empty()) {
    BerBuffer all;
    for (const ResponseControl& control : controls) {
      BerBuffer one;
      one.put_octet_string(control.oid);
      // criticality is DEFAULT FALSE (RFC 4511 4.1.11): a response control
      // is never critical, and the default is left out as DER writes it.
      if (control.critical) one.put_boolean(true);
      one.put_octet_string(control.value);
      all.wrap(one, kBerSequence);
    }
    envelope.wrap(all, kBerControls);
  }
  // The outer SEQUENCE is added last, because its length covers the id, the operation and the
  // controls.
  envelope.rewrap(kBerSequence);
  return envelope.release();
}

int ldap_take_message_id() { return take_message_id(); }

namespace {

bool write_octets(LdapSession& session, const char* data, std::size_t size) {
  if (!session.channel) {
    session.last_error = "LDAP Chanel not setup";
    return false;
  }
  // Only a return of 1 counts as written. The channel's error text is copied, with a fixed text as
  // fallback, so a failed send never leaves last_error empty.
  if (session.channel->write(data, static_cast<long>(size), true) != 1) {
    session.last_error = session.channel->last_error();
    if (session.last_error.empty()) session.last_error = "Send Failed";
    return false;
  }
  return true;
}

}  // namespace

bool ldap_flush_output(LdapSession& session) {
  if (session.held_output.empty()) return true;
  // The buffer is emptied before the write, so octets of a failed send are not sent again by the
  // next flush. The clear is needed because a moved-from string has no guaranteed contents.
  std::string octets = std::move(session.held_output);
  session.held_output.clear();
  return write_octets(session, octets.data(), octets.size());
}

bool ldap_send_message(LdapSession& session, int operation, const BerBuffer& body, bool constructed,
                       int message_id, std::span<const ResponseControl> controls) {
  // Zero is replaced before encoding, so no message leaves through this function with id 0.
  // Responses must pass the id of the request they answer.
  if (message_id == 0) message_id = take_message_id();
  std::string octets = ldap_encode_message(operation, body, constructed, message_id, controls);
  if (!session.trace_directory.empty()) {
    // The trace is made by decoding the finished octets, so it shows what is really sent. The null
    // session keeps this extra decode out of the logs.
    LdapDecodeResult traced = ldap_decode_message(octets, true, true, nullptr);
    ldap_write_trace(session, "OUT", traced.controls.get(), traced.message.get());
  }
  if (session.holding_output) {
    // Checked here as well as in write_octets, so that a hold reports a missing channel at once
    // instead of gathering output that cannot go out.
    if (!session.channel) {
      session.last_error = "LDAP Chanel not setup";
      return false;
    }
    session.held_output += octets;
    // True below the limit means queued, not written. With 16000 octets held, a 500 octet message
    // makes 16500, which passes 16384 and sends everything gathered, this message included.
    return session.held_output.size() < kLdapHeldOutputMost || ldap_flush_output(session);
  }
  return write_octets(session, octets.data(), octets.size());
}

BerBuffer ldap_encode_result(int result_code, std::string_view matched_dn, std::string_view error_message,
                             std::span<const std::string> referrals) {
  BerBuffer body;
  body.put_enumerated(static_cast<std::uint32_t>(result_code));
  body.put_octet_string(matched_dn);
  body.put_octet_string(error_message);
  // Referral URLs given with any other code are left out. 0xA3 is the constructed context tag 3,
  // from 0x80, 0x20 and 3.
  if (result_code == kLdapReferral && !referrals.empty()) {
    BerBuffer urls;
    for (const std::string& url : referrals) urls.put_octet_string(url);
    body.wrap(urls, 0xA3);
  }
  return body;
}

namespace {

// Every result the server sends is counted here, by the response it goes out
// as, so the figures cannot miss a handler's early refusal.
void count_result(int response_operation, int result_code) {
  using foundation::MetricOperation;
  MetricOperation counted;
  switch (response_operation) {
    case kLdapBindResponse: counted = MetricOperation::kBind; break;
    case kLdapSearchResultDone: counted = MetricOperation::kSearch; break;
    case kLdapModifyResponse: counted = MetricOperation::kModify; break;
    case kLdapAddResponse: counted = MetricOperation::kAdd; break;
    case kLdapDelResponse: counted = MetricOperation::kDelete; break;
    case kLdapModDnResponse: counted = MetricOperation::kModifyDn; break;
    case kLdapCompareResponse: counted = MetricOperation::kCompare; break;
    case kLdapExtendedResponse: counted = MetricOperation::kExtended; break;
    // Operations that carry no final result, such as search entries and references, are not
    // counted.
    default: return;
  }
  foundation::metrics().count_result(counted, result_code);
}

}  // namespace

int ldap_send_result_controls(LdapSession& session, int operation, int result_code,
                              std::string_view matched_dn, int message_id, std::string_view error_message,
                              std::span<const std::string> referrals,
                              std::span<const ResponseControl> controls) {
  // Replaced before counting and encoding so that both see the referral code. A caller passing 0
  // together with a URL sends and counts 10.
  if (!referrals.empty()) result_code = kLdapReferral;
  // Counted before the write, so a result is in the figures even when sending it fails.
  count_result(operation, result_code);
  BerBuffer body = ldap_encode_result(result_code, matched_dn, error_message, referrals);
  return ldap_send_message(session, operation, body, true, message_id, controls) ? 0 : -1;
}

int ldap_send_result(LdapSession& session, int operation, int result_code, std::string_view matched_dn,
                     int message_id, std::string_view error_message, std::span<const std::string> referrals) {
  return ldap_send_result_controls(session, operation, result_code, matched_dn, message_id, error_message,
                                   referrals, {});
}

int ldap_send_entry(LdapSession& session, const BerBuffer& body, int message_id) {
  return ldap_send_message(session, kLdapSearchResultEntry, body, true, message_id) ? 0 : -1;
}

int ldap_send_reference(LdapSession& session, std::span<const std::string> urls, int message_id) {
  BerBuffer body;
  for (const std::string& url : urls) body.put_octet_string(url);
  return ldap_send_message(session, kLdapSearchResultReference, body, true, message_id) ? 0 : -1;
}

int ldap_send_extended_response(LdapSession& session, int result_code, std::string_view matched_dn,
                                int message_id, std::string_view error_message,
                                std::optional<std::string_view> response_name,
                                std::optional<std::string_view> response_value) {
  // Counted here because this sender encodes its own body and does not pass through
  // ldap_send_result_controls.
  count_result(kLdapExtendedResponse, result_code);
  BerBuffer body = ldap_encode_result(result_code, matched_dn, error_message);
  // 0x8A and 0x8B are primitive context tags 10 and 11. The optionals keep absent and empty apart:
  // an empty value is still written with length zero, an absent one is not written.
  if (response_name) body.put_primitive(0x8A, *response_name);
  if (response_value) body.put_primitive(0x8B, *response_value);
  return ldap_send_message(session, kLdapExtendedResponse, body, true, message_id) ? 0 : -1;
}

int ldap_send_intermediate(LdapSession& session, int message_id, std::optional<std::string_view> response_name,
                           std::optional<std::string_view> response_value) {
  // With neither field given the body stays empty, the case ldap_encode_message handles
  // separately. Nothing is counted, as this is not a final result.
  BerBuffer body;
  if (response_name) body.put_primitive(0x80, *response_name);
  if (response_value) body.put_primitive(0x81, *response_value);
  return ldap_send_message(session, kLdapIntermediateResponse, body, true, message_id) ? 0 : -1;
}

void ldap_put_entry_attribute(BerBuffer& attributes, std::string_view type, std::span<const std::string> values) {
  // Built from the inside out, since each wrapper's length depends on its finished contents: the
  // values, then the SET beside the type, then the SEQUENCE added to the list.
  BerBuffer set;
  for (const std::string& value : values) set.put_octet_string(value);
  BerBuffer attribute;
  attribute.put_octet_string(type);
  attribute.wrap(set, kBerSet);
  attributes.wrap(attribute, kBerSequence);
}

BerBuffer ldap_encode_entry(std::string_view dn, const BerBuffer& attributes) {
  BerBuffer body;
  body.put_octet_string(dn);
  body.wrap(attributes, kBerSequence);
  return body;
}

// ---------------------------------------------------------------- client bookkeeping

void ldap_set_last_result(LdapSession& session, std::string_view label, const LdapMessage& response) {
  // Reads the common result fields by position: 0 is the code, 1 the matched DN and 2 the
  // diagnostic message. Success clears any earlier error and logs nothing.
  int code = static_cast<int>(response.number(0));
  if (code == kLdapSuccess) {
    session.last_error.clear();
    session.last_result = 0;
    return;
  }
  std::string_view detail = response.string(2);
  // Falls back to the matched DN when the server sent no diagnostic text, so the error still says
  // something about the entry.
  if (detail.empty()) detail = response.string(1);
  std::string text(ldap_result_text(code));
  text += " - ";
  text += detail;
  // The limit covers the whole text, result name included. The log line is built afterwards, so
  // its label and braces come on top of the 511 characters.
  if (text.size() > 511) text.resize(511);
  session.last_error = text;
  session.last_result = code;
  std::string line(label);
  line += " {" + text + "}";
  session_log(&session, true, line.c_str());
}

// For failures with no response to read. The label is ignored and nothing is logged, unlike the
// overload above.
void ldap_set_last_result(LdapSession& session, std::string_view, std::string_view text) {
  session.last_error.assign(text);
  session.last_result = kLdapError;
}

}  // namespace kestrune::ldap
