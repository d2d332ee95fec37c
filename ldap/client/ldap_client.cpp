// The client's requests and the reading of their answers; see ldap_client.h.
#include "ldap/client/ldap_client.h"

#include <chrono>

#include "foundation/strings.h"
#include "ldap/client/filter_text.h"
#include "ldap/protocol/result_codes.h"
#include "net/channel.h"

namespace kestrune::ldap {
namespace {

using Clock = std::chrono::steady_clock;

// The URLs of a result's referral ([3]: a list of strings, or one string).
void add_referrals(const LdapMessage& result, std::vector<std::string>& out) {
  // The referral is the fourth element of a result, after the code, the matched DN and the
  // message. It decodes to a list when constructed and to a plain string when primitive, hence the
  // two branches.
  if (const BerList* urls = result.list(3)) {
    for (std::size_t i = 0; i < urls->count(); ++i)
      if (urls->has_string(i)) out.emplace_back(urls->string(i));
  } else if (result.has_string(3)) {
    out.emplace_back(result.string(3));
  }
}

// Element 0 of the message is the DN and element 1 the list of attributes, each a type followed by
// its values. An attribute without a readable type is skipped; one without values is kept, as a
// types_only search returns just the names.
LdapClientEntry entry_of(const LdapMessage& message) {
  LdapClientEntry entry;
  entry.dn = std::string(message.string(0));
  if (const BerList* attributes = message.list(1)) {
    for (std::size_t i = 0; i < attributes->count(); ++i) {
      const BerList* attribute = attributes->list(i);
      if (attribute == nullptr || !attribute->has_string(0)) continue;
      LdapAttribute out;
      out.type = std::string(attribute->string(0));
      if (const BerList* values = attribute->list(1)) {
        for (std::size_t j = 0; j < values->count(); ++j)
          if (values->has_string(j)) out.values.emplace_back(values->string(j));
      }
      entry.attributes.push_back(std::move(out));
    }
  }
  return entry;
}

// Blanks separate names as well as commas do, so "cn, mail" gives two names. An empty text gives
// an empty sequence, which asks the server for all user attributes.
BerBuffer attribute_list(std::string_view text) {
  BerBuffer names;
  foundation::TokenCursor cursor(text);
  while (auto name = foundation::split_token(cursor, ", \t")) names.put_octet_string(*name);
  BerBuffer list;
  list.wrap(names, 0x30);
  return list;
}

// The control value is itself BER, a sequence of page size and cookie. The first page is asked for
// with an empty cookie, later ones with the cookie the server returned.
std::string paged_control_value(int size, const std::string& cookie) {
  BerBuffer inner;
  inner.put_integer(static_cast<std::uint32_t>(size));
  inner.put_octet_string(cookie);
  BerBuffer value;
  value.wrap(inner, 0x30);
  return value.release();
}

}  // namespace

const std::vector<std::string>* LdapClientEntry::values(std::string_view name) const {
  // The whole type is compared, options included: "userCertificate" does not find
  // "userCertificate;binary". The pointer refers into this entry and is valid only while its
  // attributes stay unchanged.
  for (const LdapAttribute& attribute : attributes)
    if (foundation::equals_ignore_case(attribute.type, name)) return &attribute.values;
  return nullptr;
}

LdapClient::LdapClient() {
  ldap_session_setup(session_, nullptr, nullptr);
  // Servers send unsolicited notices with message id 0. They are let in here so that read_answer()
  // can step over them.
  session_.accept_message_id_zero = true;
}

LdapClient::~LdapClient() { disconnect(); }

// The values are used by the next connect(), which reads host, port and TLS choice when it opens
// its channel.
void LdapClient::set_remote(std::string_view host, int port, bool tls) {
  ldap_set_remote(session_, host, port);
  tls_ = tls;
}

void LdapClient::set_trace_directory(std::string_view directory) { ldap_set_trace_directory(session_, directory); }

bool LdapClient::connected() const { return session_.channel != nullptr; }

// Opens the channel, adds TLS when asked for, and only then sends the bind, so the password
// travels inside the TLS session when there is one. A positive result is the server's refusal
// code, after which the client is not connected.
int LdapClient::connect(std::string_view bind_name, std::string_view password) {
  if (session_.host.empty()) return -1;
  // Ends an earlier session first, so that a client holds one channel at a time and its old
  // referrals are gone.
  disconnect();
  auto channel = std::make_unique<net::Channel>();
  if (!channel->open(session_.host, session_.port, timeout_seconds_)) {
    ldap_set_last_result(session_, "Connect", channel->last_error());
    return -1;
  }
  if (tls_ && !channel->tls_connect()) {
    ldap_set_last_result(session_, "Connect", channel->last_error());
    return -1;
  }
  channel->set_timeout(timeout_seconds_, 0);
  // Octets left over from an earlier connection would be read as the start of the new server's
  // first answer, so the input is emptied before the channel is attached.
  session_.input.clear();
  session_.broken = false;
  ldap_attach_owned_channel(session_, std::move(channel));
  int id = ldap_take_message_id();
  if (!ldap_send_message(session_, kLdapBindRequest, ldap_encode_bind_request(bind_name, password), true, id)) {
    ldap_set_last_result(session_, "Connect", "Failed to send 'LDAP_BIND_REQUEST'");
    ldap_attach_channel(session_, nullptr);
    return -1;
  }
  std::unique_ptr<LdapMessage> answer = read_answer(id);
  if (!answer) {
    ldap_set_last_result(session_, "Connect", "LDAP server failed to return back 'BIND_RESPONSE' {NULL}");
    ldap_attach_channel(session_, nullptr);
    return -1;
  }
  if (answer->type != kLdapBindResponse) {
    ldap_set_last_result(session_, "Connect", "LDAP server answered the bind with another message");
    ldap_attach_channel(session_, nullptr);
    return -1;
  }
  // The server's result is recorded before the channel is dropped, so last_result() and
  // last_error() can explain a refused bind.
  ldap_set_last_result(session_, "Connect", *answer);
  int code = static_cast<int>(answer->number(0));
  if (code != kLdapSuccess) ldap_attach_channel(session_, nullptr);
  return code;
}

int LdapClient::disconnect() {
  session_.referrals.clear();
  if (session_.channel == nullptr) return 0;
  // An unbind has an empty, primitive body and gets no answer, so nothing is read after it. The
  // channel is dropped even when sending fails.
  if (!ldap_send_message(session_, kLdapUnbindRequest, BerBuffer(), false, 0))
    ldap_set_last_result(session_, "Disconnect", "Failed to send 'LDAP_UNBIND_REQUEST'");
  ldap_attach_channel(session_, nullptr);
  session_.input.clear();
  return 1;
}

// Waits for the answer to one request. The deadline is set once per call, so skipped messages do
// not extend it, while a search calls this for each entry and may run longer than the timeout in
// total. With a timeout of 0 the loop is not entered and the result is null.
std::unique_ptr<LdapMessage> LdapClient::read_answer(int message_id) {
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds_);
  while (Clock::now() < deadline) {
    std::unique_ptr<BerList> controls;
    std::unique_ptr<LdapMessage> message = ldap_read_message(session_, true, &controls);
    // No message was ready on this attempt; reading goes on until the deadline.
    if (!message) continue;
    if (message->type == -1) return nullptr;  // closed, or the peer broke the protocol
    if (message->id != message_id) continue;   // a notice or a late answer of another request
    // Replaced even when the answer carried no controls, so a paging cookie from an earlier
    // message cannot be taken for a new one.
    last_controls_ = std::move(controls);
    return message;
  }
  return nullptr;
}

// The shared path of the operations that get a single answer: send, wait for the same message id,
// check the response type, record the result. -1 means that no usable answer came; any code the
// server sent is returned unchanged.
int LdapClient::simple_request(int operation, const BerBuffer& body, bool constructed, int response,
                               const char* label, const char* no_answer) {
  session_.referrals.clear();
  if (session_.channel == nullptr) {
    ldap_set_last_result(session_, label, "Not connected");
    return -1;
  }
  // The id is taken before sending because it is the one thing that pairs the answer with this
  // request.
  int id = ldap_take_message_id();
  if (!ldap_send_message(session_, operation, body, constructed, id)) return -1;
  std::unique_ptr<LdapMessage> answer = read_answer(id);
  if (!answer) {
    ldap_set_last_result(session_, label, no_answer);
    return -1;
  }
  if (answer->type != response) {
    ldap_set_last_result(session_, label, "LDAP server answered with another message");
    return -1;
  }
  ldap_set_last_result(session_, label, *answer);
  int code = static_cast<int>(answer->number(0));
  // Referral URLs are collected only for the referral code; for other codes the list stays empty,
  // as cleared above.
  if (code == kLdapReferral) add_referrals(*answer, session_.referrals);
  return code;
}

int LdapClient::modify(std::string_view dn, const std::vector<LdapChange>& changes) {
  return simple_request(kLdapModifyRequest, ldap_encode_modify_request(dn, changes), true, kLdapModifyResponse,
                        "Modify", "LDAP server failed to return back 'LDAP_MODIFY_RESPONSE' {NULL}");
}

int LdapClient::add(std::string_view dn, const std::vector<LdapAttribute>& attributes) {
  return simple_request(kLdapAddRequest, ldap_encode_add_request(dn, attributes), true, kLdapAddResponse, "Add",
                        "LDAP server failed to return back 'LDAP_ADD_RESPONSE' {NULL}");
}

int LdapClient::remove(std::string_view dn) {
  // A delete request is the bare DN under the operation's tag, without inner elements, hence
  // `constructed` is false.
  return simple_request(kLdapDelRequest, ldap_encode_delete_request(dn), false, kLdapDelResponse, "Del",
                        "LDAP server failed to return back 'LDAP_DEL_RESPONSE' {NULL}");
}

int LdapClient::modify_dn(std::string_view dn, std::string_view new_rdn, bool delete_old_rdn,
                          std::optional<std::string_view> new_superior) {
  return simple_request(kLdapModDnRequest, ldap_encode_modify_dn_request(dn, new_rdn, delete_old_rdn, new_superior),
                        true, kLdapModDnResponse, "RDN",
                        "LDAP server failed to return back 'LDAP_MOD_RND_RESPONSE' {NULL}");
}

int LdapClient::compare(std::string_view dn, std::string_view attribute, std::string_view value) {
  // Compare reports its outcome as a result code, so neither 5 (false) nor 6 (true) is a failure,
  // and 0 is not the expected success.
  return simple_request(kLdapCompareRequest, ldap_encode_compare_request(dn, attribute, value), true,
                        kLdapCompareResponse, "Compare",
                        "LDAP server failed to return back 'LDAP_COMPARE_RESPONSE' {NULL}");
}

// Runs one search request up to its final message. Entries and referrals are appended, not
// replaced, so that search() can gather several pages; `next_cookie` stays empty unless the server
// returned one.
int LdapClient::search_page(const LdapSearchRequest& request, const std::string& cookie, std::string& next_cookie,
                            std::vector<LdapClientEntry>& entries) {
  next_cookie.clear();
  BerBuffer filter;
  std::string why;
  // The filter is encoded before anything is sent, so a bad text costs no traffic and leaves the
  // connection as it was.
  if (!ldap_encode_filter_text(request.filter, filter, why)) {
    ldap_set_last_result(session_, "Search", "Bad filter {" + request.filter + "}: " + why);
    return -1;
  }
  BerBuffer body;
  // The order of these fields is fixed by the protocol: they are told apart by position, not by
  // name.
  body.put_octet_string(request.base);
  body.put_enumerated(static_cast<std::uint32_t>(request.scope));
  body.put_enumerated(static_cast<std::uint32_t>(request.deref));
  body.put_integer(static_cast<std::uint32_t>(request.size_limit));
  body.put_integer(static_cast<std::uint32_t>(request.time_limit));
  body.put_boolean(request.types_only);
  // The filter is already a complete element, so its bytes are appended without another header.
  body.put_bytes(filter.view());
  body.put_bytes(attribute_list(request.attributes).view());
  std::vector<ResponseControl> controls;
  if (request.page_size > 0) {
    controls.emplace_back(std::string(kLdapControlPagedResults), false);
    controls.back().value = paged_control_value(request.page_size, cookie);
  }
  int id = ldap_take_message_id();
  if (!ldap_send_message(session_, kLdapSearchRequest, body, true, id, controls)) {
    ldap_set_last_result(session_, "Search", "Failed to send 'LDAP_SEARCH_REQUEST'");
    return -1;
  }
  bool references = false;
  for (;;) {
    std::unique_ptr<LdapMessage> answer = read_answer(id);
    if (!answer) {
      ldap_set_last_result(session_, "Search", "LDAP server failed to return back 'LDAP_SEARCH_RESPONCE' {NULL}");
      return -1;
    }
    if (answer->type == kLdapSearchResultEntry) {
      entries.push_back(entry_of(*answer));
      continue;
    }
    if (answer->type == kLdapSearchResultReference) {
      for (std::size_t i = 0; i < answer->count(); ++i)
        if (answer->has_string(i)) session_.referrals.emplace_back(answer->string(i));
      references = true;
      continue;
    }
    if (answer->type != kLdapSearchResultDone) {
      ldap_set_last_result(session_, "Search", "LDAP server answered the search with another message");
      return -1;
    }
    ldap_set_last_result(session_, "Search", *answer);
    int code = static_cast<int>(answer->number(0));
    if (code == kLdapReferral) add_referrals(*answer, session_.referrals);
    // The server can report success although parts of the subtree lie elsewhere. Returning the
    // referral code keeps such an answer from passing as complete.
    if (code == kLdapSuccess && references) code = kLdapReferral;
    // These controls belong to the final message, the last one read_answer() accepted. A server
    // that ignores paging sends no cookie, which ends the loop in search() after this request.
    if (last_controls_) {
      for (const LdapControl& control : ldap_parse_controls(*last_controls_)) {
        LdapPagedResults paged;
        if (control.oid == kLdapControlPagedResults && ldap_parse_paged_results(control.value, paged))
          next_cookie = paged.cookie;
      }
    }
    return code;
  }
}

int LdapClient::search(const LdapSearchRequest& request, std::vector<LdapClientEntry>& entries) {
  // Cleared once here and not per page, so the results of successive pages add up.
  entries.clear();
  session_.referrals.clear();
  if (session_.channel == nullptr) {
    ldap_set_last_result(session_, "Search", "Not connected");
    return -1;
  }
  std::string cookie;
  for (;;) {
    std::string next;
    int code = search_page(request, cookie, next, entries);
    // A page size asks for the whole answer: the next page follows until the
    // server hands back an empty cookie (RFC 2696).
    if (code != kLdapSuccess || request.page_size <= 0 || next.empty()) return code;
    cookie = std::move(next);
  }
}

}  // namespace kestrune::ldap
