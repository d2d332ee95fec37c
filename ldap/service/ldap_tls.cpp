// StartTLS, the TLS module set-ups and the TLS-only bind setting.
#include "ldap/service/ldap_tls.h"

#include <atomic>

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "ldap/service/ldap_connection.h"
#include "net/channel.h"
#include "net/tls.h"

namespace kestrune::ldap {
namespace {

// Setting `require_tls_for_bind` of the run (read by each LDAP set-up).
std::atomic<bool> binds_need_tls{false};

void read_bind_setting(const foundation::IniStore& settings) {
  binds_need_tls = settings.get_bool("require_tls_for_bind") > 0;
}

}  // namespace

bool ldap_tls_setup(const foundation::IniStore& settings, bool required) {
  read_bind_setting(settings);
  if (!required && settings.get_or("tls_cert_file", "").empty()) return true;
  std::string error;
  if (net::tls_server_setup(settings, error)) return true;
  if (required) {
    foundation::log_error("NLDAPS: Failed to setup TLS: %s", error.c_str());
    return false;
  }
  foundation::log_error("NLDAP: StartTLS not offered: %s", error.c_str());
  return true;
}

bool ldap_bind_needs_tls(const LdapServerSession& session) {
  return binds_need_tls.load() && (session.channel == nullptr || !session.channel->tls_active());
}

void ldap_start_tls(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  const char* id = connection.identity.c_str();
  auto answer = [&](int code, const char* text) {
    foundation::log_debug("NLDAP:%s: EXTENDED_RESPONCE: Request for '%s' - %d %s", id, std::string(kStartTls).c_str(),
                          code, text);
    ldap_send_extended_response(session, code, "", request.id, text, kStartTls);
  };
  if (session.channel == nullptr) return;
  // RFC 4513 3.1.1: StartTLS on a connection that already has TLS, or with
  // requests sent behind it, is an operations error.
  if (session.channel->tls_active()) {
    answer(kLdapOperationsError, "TLS is already established on this connection");
    return;
  }
  if (!session.input.empty() || session.channel->buffered() != 0) {
    answer(kLdapOperationsError, "Requests were sent after StartTLS before its response");
    return;
  }
  if (!net::tls_server_context()) {
    answer(kLdapUnavailable, "TLS is not set up on this server (tls_cert_file)");
    return;
  }
  answer(kLdapSuccess, "");
  if (!session.channel->tls_accept()) {
    foundation::log_info("NLDAP:%s: StartTLS failed: %s (remote=%s)", id, session.channel->last_error().c_str(),
                         ldap_remote(session).c_str());
    // The stream is in an unknown state: nothing more can be read from it.
    session.control->stop = 1;
    return;
  }
  foundation::log_info("NLDAP:%s: StartTLS established (remote=%s)", id, ldap_remote(session).c_str());
}

}  // namespace kestrune::ldap
