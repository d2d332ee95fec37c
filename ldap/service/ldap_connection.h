// The LDAP connection handler: the server side of one accepted LDAP
// connection, from its first octet to its close. It owns the server session
// (`LdapServerSession`), reads one request at a time, runs the request
// controls, dispatches through the operation table and watches the stop and
// pause requests of the listener and the manager console.
//
// The one idea: a request is always completed, with its response written,
// before the next one is read. Requests on one connection never overlap, so
// abandon has nothing to cancel and the session needs no lock of its own;
// only the stop and pause words are shared with other threads, through
// `LdapSessionControl`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/protocol/ldap_message.h"
#include "ldap/service/users.h"
#include "net/connection.h"

namespace kestrune::schema {
struct SchemaField;
}
namespace kestrune::store {
struct DATA_SPEED;
}

namespace kestrune::ldap {

struct LdapShared;
class PagedCursors;

// What the console thread and the module close share with a connection
// thread. Held by shared pointer on both sides, so a closer never touches a
// session that has already ended.
struct LdapSessionControl {
  std::atomic<int> stop{0};
  std::mutex mutex;
  std::condition_variable changed;
  int pause = 0;  // 0 running, 1 pause requested, 2 paused; guarded by mutex
  bool ended = false;  // the connection thread has left; guarded by mutex
};

// One server-side sort key. `field` is null when no schema was available to
// resolve the attribute; the attribute name is always kept.
struct SortKey {
  const schema::SchemaField* field = nullptr;
  std::string attribute;
  std::string ordering_rule;  // read and not used
  bool reverse = false;
};

// The request-control state, reset after every request.
struct RequestControls {
  bool sort_requested = false;
  std::vector<SortKey> sort_keys;
  bool list_view_requested = false;
  LdapListViewRequest list_view;
  // RFC 2891: an unknown key of a critical sort fails the search (12).
  bool sort_critical = false;
  // Simple paged results (RFC 2696).
  bool paged_requested = false;
  bool paged_critical = false;
  LdapPagedResults paged;
};

struct LdapServerSession : LdapSession {
  LdapServerSession();
  ~LdapServerSession() override;

  net::Connection* connection = nullptr;  // the connection served; outlives the session
  // Store, users and trace directory of the process; kept alive for the
  // connection's lifetime even when the module is cleared meanwhile.
  std::shared_ptr<LdapShared> shared;
  std::unique_ptr<store::DATA_SPEED> speed;
  std::string operation_context;  // the client address, lower-cased
  int protocol_version = 0;       // of the last bind, 0 before any bind
  UserRef rights;                 // the rights in force; null: none
  // The record used for entry-password binds that no wildcard user covers.
  // Replaced, never changed in place, so an older UserRef stays valid.
  std::shared_ptr<UserRecord> embedded_user;
  std::string bound_name;  // name of the last successful bind; empty: anonymous
  bool bound_by_entry = false;  // bound through the entry's own password
  std::shared_ptr<LdapSessionControl> control = std::make_shared<LdapSessionControl>();
  RequestControls request;
  // What is left of this connection's paged searches; never null.
  std::unique_ptr<PagedCursors> paged_cursors;

  bool stop_requested() const;
};

// A request handler: sends its own responses through the result senders.
using LdapHandler = void (*)(net::Connection& connection, LdapServerSession& session, const LdapMessage& request);

// The module type's connection threads: "ldap", and "ldaps" (the TLS
// handshake first; this build has no TLS layer, so it logs and ends).
void ldap_connection_thread(net::Connection& connection);
void ldaps_connection_thread(net::Connection& connection);
// Asks the connection's session to stop; false when it had been asked before
// (or the connection has no LDAP session).
bool ldap_close(net::Connection& connection);
// An administrator command from the manager console for `target`'s session:
// pauses the connection between requests, answers "stats", resumes it.
int ldap_process(net::Connection& target, net::Connection& console, std::string_view command);
// The store dump that "stats" with these words selects ("basic", "bin",
// "field", "struct", "all"; none or no known word: "basic"); empty when no
// store is set up. The console's STATS and the ADMIN "stats" share it.
std::string ldap_stats_text(const std::vector<std::string>& words);

// Runs the request controls of one request. False when a critical control
// refused the request: the refusal has been answered where the operation has
// a response, and the request must not be performed.
bool ldap_run_request_controls(LdapServerSession& session, const LdapMessage& request, const BerList* controls);

// Dispatches one request: the operation table row, then its request
// controls, then its handler. False when the operation is not in the table:
// the peer has been sent a Notice of Disconnection and the connection must
// end. `controls` may be null.
bool ldap_dispatch(net::Connection& connection, LdapServerSession& session, const LdapMessage& request,
                   const BerList* controls);

// The unsolicited Notice of Disconnection (message id 0, RFC 4511 4.4.1).
inline constexpr std::string_view kLdapNoticeOfDisconnection = "1.3.6.1.4.1.1466.20036";
void ldap_send_notice_of_disconnection(LdapServerSession& session, int result_code, std::string_view message);

// The rights the connection has before and after failed binds: the user
// check with an empty name and an empty password.
UserRef ldap_anonymous_rights(LdapServerSession& session);

// The client address as the user checks and the logs see it.
std::string ldap_remote(LdapServerSession& session);

}  // namespace kestrune::ldap
