// Extended operations: Who am I? (RFC 4532) for ldapwhoami, Password Modify
// (RFC 3062) for ldappasswd, StartTLS (RFC 4511 4.14, in ldap_tls.cpp), and
// the answer every other request name gets.
#include <array>
#include <cstdio>
#include <random>

#include "foundation/log.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/ldap_tls.h"
#include "ldap/service/operation_table.h"

namespace kestrune::ldap {

namespace {

constexpr std::string_view kWhoAmI = "1.3.6.1.4.1.4203.1.11.3";
constexpr std::string_view kPasswordModify = "1.3.6.1.4.1.4203.1.11.1";
// These are the names ldap_supported_extensions hands out. ldap_extended does not read the list
// but compares each name itself, so a new operation needs both an entry here and a branch there.
constexpr std::array<std::string_view, 3> kSupported{kWhoAmI, kPasswordModify, kStartTls};

// PasswdModifyRequestValue fields ([0] userIdentity, [1] oldPasswd,
// [2] newPasswd) and the response's [0] genPasswd.
constexpr int kUserIdentity = 0;
constexpr int kOldPassword = 1;
constexpr int kNewPassword = 2;
// 0x80 is the context class with tag number 0 in primitive form, matching the [0] of genPasswd.
constexpr std::uint8_t kGeneratedPassword = 0x80;
constexpr std::size_t kGeneratedLength = 12;

// RFC 4532 authzId: "dn:" for names that are DNs, "u:" for the plain user
// names "user.dat" allows, empty for anonymous.
std::string authorization_id(const LdapServerSession& session) {
  if (session.bound_name.empty()) return std::string();
  // The test is only for an equals sign: "cn=ann,o=x" becomes "dn:cn=ann,o=x", while "ann" becomes
  // "u:ann".
  const bool is_dn = session.bound_name.find('=') != std::string::npos;
  return (is_dn ? "dn:" : "u:") + session.bound_name;
}

std::string generate_password() {
  // l, I, O, 0 and 1 are left out because they are easily misread when a password is copied by
  // hand.
  static constexpr char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device random;
  // Both bounds are inclusive. The array holds 57 characters and a terminating NUL, so sizeof is
  // 58 and the last valid index is 56; a bound of sizeof - 1 could put the NUL into a password.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string out;
  for (std::size_t i = 0; i < kGeneratedLength; ++i) out += kLetters[pick(random)];
  return out;
}

// An absent field differs from an empty one: without a user the bound name is the target, but a
// user sent empty stays empty and is refused.
struct PasswordModifyRequest {
  std::optional<std::string> user;
  std::optional<std::string> old_password;
  std::optional<std::string> new_password;
};

// Returns false only for a malformed value; missing fields are left for password_modify to judge.
// Fields are accepted in any order, and a repeated one overwrites the earlier.
bool parse_password_modify(const LdapMessage& request, PasswordModifyRequest& out) {
  if (request.count() < 2) return true;  // no value: every field absent
  std::unique_ptr<BerList> value = ber_decode(request.string(1));
  if (!value) return true;
  if (value->failed()) return false;
  for (std::size_t i = 0; i < value->count(); ++i) {
    const BerElement* element = value->at(i);
    // The top two bits of the identifier are its class: 0x81 & 0xC0 gives 0x80, the context class.
    // Nested lists are refused too, since all three fields are plain strings.
    if (element->list || (element->identifier & 0xC0) != kBerContext) return false;
    std::string text(value->string(i));
    switch (element->class_marker) {
      case kUserIdentity: out.user = std::move(text); break;
      case kOldPassword: out.old_password = std::move(text); break;
      case kNewPassword: out.new_password = std::move(text); break;
      default: return false;
    }
  }
  return true;
}

void answer(LdapServerSession& session, const LdapMessage& request, int code, std::string_view text) {
  ldap_send_extended_response(session, code, "", request.id, text);
}

void password_modify(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  const char* id = connection.identity.c_str();
  PasswordModifyRequest fields;
  if (!parse_password_modify(request, fields)) {
    answer(session, request, kLdapProtocolError, "Malformed Password Modify request");
    return;
  }
  const std::string target = fields.user ? *fields.user : session.bound_name;
  const bool admin = is_admin(session.rights);
  // Both names go through dn_rights_key, so the keys are compared and not the spelling the client
  // sent.
  const bool self = !session.bound_name.empty() && dn_rights_key(target) == dn_rights_key(session.bound_name);
  // This comes before the rights test, so a connection without a bound name is refused whatever
  // rights it holds.
  if (target.empty() || session.bound_name.empty()) {
    answer(session, request, kLdapUnwillingToPerform, "Password Modify needs a bound user");
    return;
  }
  if (!admin && !self) {
    foundation::log_info("NLDAP:%s: EXTENDED_RESPONCE: Password Modify of '%s' refused", id, target.c_str());
    answer(session, request, kLdapInsufficientAccessRights, "Only an administrator changes another entry's password");
    return;
  }
  if (!admin) {
    // The user proves the old password again: a connection left bound is
    // not enough to take an account over.
    const std::string remote = ldap_remote(session);
    // An empty old password is turned down before authenticate is asked, as simple_bind does with
    // an empty password. An administrator skips this proof, even for their own entry.
    const bool proved = fields.old_password && !fields.old_password->empty() &&
                        session.shared->users->authenticate(target, *fields.old_password, &connection, remote).proved();
    if (!proved) {
      foundation::log_info("NLDAP:%s: EXTENDED_RESPONCE: Password Modify of '%s': old password wrong", id,
                           target.c_str());
      answer(session, request, kLdapInvalidCredentials, "Old password missing or wrong");
      return;
    }
  }
  // An empty new password counts as a missing one, so the caller gets a generated password and an
  // empty one is not stored.
  const bool generated = !fields.new_password || fields.new_password->empty();
  const std::string password = generated ? generate_password() : *fields.new_password;
  const foundation::Result changed = ldap_set_entry_password(*session.shared, session, target, password);
  foundation::log_debug("NLDAP:%s: EXTENDED_RESPONCE: Password Modify of '%s' - %d %s", id, target.c_str(),
                        changed.code, changed.message.c_str());
  if (!changed.ok()) {
    answer(session, request, changed.code, changed.message);
    return;
  }
  // A password the client chose is not sent back; only a generated one is returned, as the client
  // has no other way to learn it.
  if (!generated) {
    answer(session, request, kLdapSuccess, "");
    return;
  }
  BerBuffer inner;
  inner.put_primitive(kGeneratedPassword, password);
  BerBuffer value;
  value.wrap(inner, kBerSequence);
  // The generated password must not reach a trace file: the response is
  // traced here with the value masked and sent untraced.
  std::string trace_directory;
  // The swap empties the session's directory, which keeps the send below untraced, and holds the
  // path here. Any return added before the swap back would leave tracing off for this connection.
  trace_directory.swap(session.trace_directory);
  if (!trace_directory.empty()) {
    BerBuffer masked_inner;
    masked_inner.put_primitive(kGeneratedPassword, "********");
    BerBuffer masked;
    masked.wrap(masked_inner, kBerSequence);
    BerBuffer body = ldap_encode_result(kLdapSuccess, "", "");
    // 0x8B is context tag 11 (0x80 + 11), the responseValue of an extended response.
    body.put_primitive(0x8B, masked.view());
    // The masked response is encoded and decoded again because ldap_write_trace takes decoded
    // controls and message, not a buffer.
    LdapDecodeResult traced =
        ldap_decode_message(ldap_encode_message(kLdapExtendedResponse, body, true, request.id), true, true);
    // A separate session carries the path, so the real session's directory stays empty until the
    // response has gone out.
    LdapSession tracer;
    tracer.trace_directory = trace_directory;
    ldap_write_trace(tracer, "OUT", traced.controls.get(), traced.message.get());
  }
  ldap_send_extended_response(session, kLdapSuccess, "", request.id, "", std::nullopt, value.view());
  session.trace_directory.swap(trace_directory);
}

}  // namespace

// The span points at a constant with static storage, so callers may keep it.
std::span<const std::string_view> ldap_supported_extensions() { return kSupported; }

// Names are matched as exact strings, and each branch sends its own answer and returns, so one
// request does not get two responses.
void ldap_extended(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  const std::string name(request.string(0));
  if (name == kWhoAmI) {
    // An anonymous caller also gets success, with an empty identity as the value; "anonymous"
    // appears only in the log.
    const std::string authz = authorization_id(session);
    foundation::log_debug("NLDAP:%s: EXTENDED_RESPONCE: Request for '%s' - %s", connection.identity.c_str(),
                          name.c_str(), authz.empty() ? "anonymous" : authz.c_str());
    ldap_send_extended_response(session, kLdapSuccess, "", request.id, "", std::nullopt, authz);
    return;
  }
  if (name == kPasswordModify) {
    password_modify(connection, session, request);
    return;
  }
  if (name == kStartTls) {
    ldap_start_tls(connection, session, request);
    return;
  }
  const char* error = "Server ExtendedRequest Error";
  foundation::log_debug("NLDAP:%s: EXTENDED_RESPONCE: Request for '%s' - %s", connection.identity.c_str(),
                        name.c_str(), error);
  // An unrecognised request name is answered with a protocol error, as RFC 4511 4.12 requires.
  ldap_send_extended_response(session, kLdapProtocolError, "", request.id, error);
}

}  // namespace kestrune::ldap
