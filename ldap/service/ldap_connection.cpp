// The LDAP connection thread: session set-up, the read loop with its
// one-second time-out (so stop and pause requests are seen between
// requests), request controls, dispatch, the Notice of Disconnection, and the
// pause handshake with the manager console.
#include "ldap/service/ldap_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "foundation/command_words.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/operation_table.h"
#include "ldap/service/paged_results.h"
#include "net/channel.h"
#include "schema/schema.h"
#include "store/data_bank.h"
#include "store/speed_index.h"

namespace kestrune::ldap {

namespace {

// The two flavours of the thread differ only in names.
struct Flavour {
  const char* title;   // thread registry title
  const char* prefix;  // "NLDAP" / "NLDAPS": connection lines
  const char* label;   // "LDAP" / "LDAPS": time-out lines
};
constexpr Flavour kPlain{"ORVN LDAP Thread", "NLDAP", "LDAP"};
constexpr Flavour kTls{"ORVN LDAPS Thread", "NLDAPS", "LDAPS"};

// The sessions that close and process may reach, by connection. The control
// record is shared, so a closer holding it never reaches a finished session.
std::mutex registry_mutex;
std::unordered_map<const net::Connection*, std::shared_ptr<LdapSessionControl>>& registry() {
  static std::unordered_map<const net::Connection*, std::shared_ptr<LdapSessionControl>> map;
  return map;
}

std::shared_ptr<LdapSessionControl> find_control(const net::Connection& connection) {
  std::lock_guard lock(registry_mutex);
  auto found = registry().find(&connection);
  return found == registry().end() ? nullptr : found->second;
}

void set_both_status(net::Connection& connection, const std::string& text) {
  connection.set_status(text);
  foundation::thread_set_status("%s", text.c_str());
}

// Secrets that must not reach a trace file in clear: the simple bind
// password, SASL credentials, every extended request value (the password
// modify request carries old and new passwords), and the values of coded
// fields (the entry-password attribute, and every field the schema codes)
// in add, modify and compare requests.
constexpr std::string_view kMasked = "********";

struct MaskedSlot {
  std::string* data;
  std::string saved;
};

bool coded_attribute(const LdapServerSession& session, std::string_view name) {
  const LdapShared* shared = session.shared.get();
  if (shared == nullptr) return false;
  if (!shared->record_password.empty() && foundation::equals_ignore_case(name, shared->record_password)) return true;
  if (!shared->bank) return false;
  const schema::SchemaField* field = shared->bank->schema().field_by_name(name);
  return field != nullptr && field->coded();
}

std::vector<MaskedSlot> mask_secrets(const LdapServerSession& session, LdapMessage& message) {
  std::vector<MaskedSlot> slots;
  auto mask = [&slots](BerElement* element) {
    if (element == nullptr || element->list || element->data.empty()) return;
    slots.push_back({&element->data, element->data});
    element->data.assign(kMasked);
  };
  // {type, values or value}: the values of a coded type are masked.
  auto mask_values = [&](BerList* pair, bool single) {
    if (pair == nullptr || !coded_attribute(session, pair->string(0))) return;
    if (single) {
      if (pair->count() > 1) mask(&pair->elements[1]);
      return;
    }
    if (BerList* values = pair->list(1)) {
      for (BerElement& value : values->elements) mask(&value);
    }
  };
  switch (message.type) {
    case kLdapBindRequest:
      if (message.count() > 2) {
        BerElement& auth = message.elements[2];
        if (auth.class_marker == 0) mask(&auth);
        if (auth.class_marker == 3 && auth.list && auth.list->count() > 1) mask(&auth.list->elements[1]);
      }
      break;
    case kLdapExtendedRequest:
      if (message.count() > 1) mask(&message.elements[1]);
      break;
    case kLdapAddRequest:
      if (BerList* attributes = message.list(1)) {
        for (std::size_t i = 0; i < attributes->count(); ++i) mask_values(attributes->list(i), false);
      }
      break;
    case kLdapModifyRequest:
      if (BerList* changes = message.list(1)) {
        for (std::size_t i = 0; i < changes->count(); ++i) {
          if (BerList* change = changes->list(i)) mask_values(change->list(1), false);
        }
      }
      break;
    case kLdapCompareRequest:
      mask_values(message.list(1), true);
      break;
    default:
      break;
  }
  return slots;
}

void restore_secrets(std::vector<MaskedSlot>& slots) {
  for (MaskedSlot& slot : slots) slot.data->swap(slot.saved);
}

// The read runs with the session's trace directory unset, so that the
// incoming message is traced here, with its secrets masked.
std::unique_ptr<LdapMessage> read_request(LdapServerSession& session, std::unique_ptr<BerList>& controls) {
  std::string trace_directory;
  trace_directory.swap(session.trace_directory);
  std::unique_ptr<LdapMessage> message = ldap_read_message(session, true, &controls);
  session.trace_directory.swap(trace_directory);
  if (message && message->type != -1 && !session.trace_directory.empty()) {
    std::vector<MaskedSlot> slots = mask_secrets(session, *message);
    ldap_write_trace(session, "IN", controls.get(), message.get());
    restore_secrets(slots);
  }
  return message;
}

void check_timeout(net::Connection& connection, const Flavour& flavour, const char* line) {
  if (!connection.channel || connection.channel->timeout_seconds() == 1) return;
  foundation::log_error("%s: %s", flavour.label, line);
  connection.channel->set_timeout(1, 0);
}

// Waits between requests while the console holds the pause. Returns when the
// console resumes or a stop is requested; true when it paused (and so
// changed the status).
bool hold_pause(net::Connection& connection, LdapServerSession& session) {
  LdapSessionControl& control = *session.control;
  std::unique_lock lock(control.mutex);
  if (control.pause == 0) return false;
  control.pause = 2;
  control.changed.notify_all();
  connection.set_status("Paused");
  foundation::thread_set_status("paused");
  while (control.pause != 0 && !session.stop_requested()) {
    // A console command that follows at once asks again before this thread
    // saw the resume; it must be told the thread is still paused, or it
    // waits for an answer forever.
    if (control.pause == 1) {
      control.pause = 2;
      control.changed.notify_all();
    }
    control.changed.wait_for(lock, std::chrono::seconds(1));
  }
  return true;
}

void serve_loop(net::Connection& connection, LdapServerSession& session, const Flavour& flavour) {
  const std::string remote = ldap_remote(session);
  char status[600];
  std::snprintf(status, sizeof status, "waiting - %d.%ds (%s)", 1, 0, remote.c_str());
  const std::string waiting = status;
  // The status after each request is always the same text: it is set once
  // again only after something else (a pause, a time-out) replaced it, not
  // formatted and stored under the thread list's lock per request.
  bool waiting_shown = false;
  while (!session.stop_requested()) {
    std::unique_ptr<BerList> controls;
    std::unique_ptr<LdapMessage> message = read_request(session, controls);
    if (message) {
      if (message->type == -1) {
        // A peer that broke the protocol is told why before the close
        // (RFC 4511 4.4.1); a peer that left is not written to.
        if (session.broken) {
          foundation::log_info("%s:%s: Protocol error: %s (remote=%s)", flavour.prefix,
                               connection.identity.c_str(), message->error.c_str(), remote.c_str());
          ldap_send_notice_of_disconnection(session, kLdapProtocolError, message->error);
        }
        break;
      }
      bool go_on = ldap_dispatch(connection, session, *message, controls.get());
      check_timeout(connection, flavour, "Unexpected timeout setting");
      if (!waiting_shown) {
        set_both_status(connection, waiting);
        waiting_shown = true;
      }
      session.request = RequestControls{};
      if (!go_on) break;
      continue;
    }
    if (hold_pause(connection, session)) waiting_shown = false;
    if (connection.channel && connection.channel->timeout_seconds() <= 0) {
      check_timeout(connection, flavour, "Unexpected timeout setting: Timeout");
      foundation::thread_set_status("waiting - %d.%d", 1, 0);
      waiting_shown = false;
    }
  }
}

void connection_body(net::Connection& connection, const Flavour& flavour) {
  const bool registered = foundation::thread_retitle_or_register(flavour.title);
  std::shared_ptr<LdapShared> shared = ldap_shared();
  if (&flavour == &kTls && (!connection.channel || !connection.channel->tls_accept())) {
    connection.mark_started();
    foundation::log_info("NLDAPS:%s: SSL Connected failed: %s (remote=%s) (local=%s)", connection.identity.c_str(),
                         connection.last_error().c_str(), connection.remote_address().c_str(),
                         connection.local_address().c_str());
    connection.mark_shut_down();
    if (registered) foundation::thread_unregister();
    return;
  }
  {
    LdapServerSession session;
    session.connection = &connection;
    session.shared = shared;
    session.speed = std::make_unique<store::DATA_SPEED>(foundation::current_thread_identity());
    store::sp_register(*session.speed);
    {
      std::lock_guard lock(registry_mutex);
      registry()[&connection] = session.control;
    }
    ldap_session_setup(
        session, [](const char* line) { foundation::log_error("%s", line); },
        [](const char* line) { foundation::log_debug("%s", line); });
    if (connection.channel) connection.channel->set_no_delay(true);
    ldap_attach_channel(session, connection.channel.get());
    if (shared) {
      session.max_pdu = shared->limits.max_pdu;
      session.request_timeout_seconds = shared->limits.request_timeout;
    }
    session.operation_context = foundation::lower_copy(ldap_remote(session));
    session.rights = ldap_anonymous_rights(session);

    connection.mark_started();
    const std::string remote = ldap_remote(session);
    foundation::log_info("%s:%s: Connected (remote=%s) (local=%s)", flavour.prefix, connection.identity.c_str(),
                         remote.c_str(), connection.local_address().c_str());
    if (shared) ldap_set_trace_directory(session, shared->trace_directory);
    if (connection.channel) connection.channel->set_timeout(1, 0);
    char status[600];
    if (&flavour == &kTls) {
      std::snprintf(status, sizeof status, "waiting - %d.%d", 1, 0);
    } else {
      std::snprintf(status, sizeof status, "waiting - %d.%d (%s)", 1, 0, remote.c_str());
    }
    set_both_status(connection, status);

    // A module whose store failed, or a connection racing the clear, has
    // nothing to serve: it closes without a reply.
    if (shared) serve_loop(connection, session, flavour);

    foundation::log_info("%s:%s: Closing connection (remote=%s)", flavour.prefix, connection.identity.c_str(),
                         remote.c_str());
    {
      std::lock_guard lock(registry_mutex);
      registry().erase(&connection);
    }
    {
      std::lock_guard lock(session.control->mutex);
      session.control->ended = true;
      session.control->changed.notify_all();
    }
    store::sp_unregister(*session.speed);
    ldap_attach_channel(session, nullptr);
  }
  connection.mark_shut_down();
  if (registered) foundation::thread_unregister();
}

}  // namespace

LdapServerSession::LdapServerSession() : paged_cursors(std::make_unique<PagedCursors>()) {}
LdapServerSession::~LdapServerSession() = default;

bool LdapServerSession::stop_requested() const {
  return control->stop.load() != 0 || (connection != nullptr && connection->stop_request.load() != 0);
}

std::string ldap_remote(LdapServerSession& session) {
  if (session.connection == nullptr) return std::string();
  if (session.connection->channel) return session.connection->channel->remote_address();
  return session.connection->remote;
}

UserRef ldap_anonymous_rights(LdapServerSession& session) {
  if (!session.shared || !session.shared->users) return nullptr;
  return session.shared->users->check_user("", "", session.connection, ldap_remote(session), nullptr);
}

void ldap_connection_thread(net::Connection& connection) { connection_body(connection, kPlain); }
void ldaps_connection_thread(net::Connection& connection) { connection_body(connection, kTls); }

bool ldap_close(net::Connection& connection) {
  std::shared_ptr<LdapSessionControl> control = find_control(connection);
  if (!control) return false;
  int expected = 0;
  bool first = control->stop.compare_exchange_strong(expected, 1);
  std::lock_guard lock(control->mutex);
  control->changed.notify_all();
  return first;
}

void ldap_send_notice_of_disconnection(LdapServerSession& session, int result_code, std::string_view message) {
  BerBuffer body = ldap_encode_result(result_code, "", message);
  body.put_primitive(0x8A, kLdapNoticeOfDisconnection);
  // Message id 0 is the notice's own: ldap_send_message would number it as
  // a client request, so the envelope is written here.
  std::string octets = ldap_encode_message(kLdapExtendedResponse, body, true, 0);
  if (!session.trace_directory.empty()) {
    LdapDecodeResult traced = ldap_decode_message(octets, true, true, nullptr);
    ldap_write_trace(session, "OUT", traced.controls.get(), traced.message.get());
  }
  if (session.channel) session.channel->write(octets.data(), static_cast<long>(octets.size()), true);
}

bool ldap_run_request_controls(LdapServerSession& session, const LdapMessage& request, const BerList* controls) {
  session.request = RequestControls{};
  if (controls == nullptr) return true;
  for (const LdapControl& control : ldap_parse_controls(*controls)) {
    bool understood = true;
    if (control.oid == kLdapControlSortRequest) {
      std::vector<LdapSortKey> keys;
      understood = control.has_value && ldap_parse_sort_request(control.value, keys);
      if (understood) {
        session.request.sort_requested = true;
        session.request.sort_critical = control.critical;
        schema::Schema* schema = session.shared && session.shared->bank ? &session.shared->bank->schema() : nullptr;
        for (LdapSortKey& key : keys) {
          SortKey sort;
          // An unknown key is kept (field null): the search answers it with
          // sortResult noSuchAttribute (RFC 2891), or 12 when critical.
          if (schema != nullptr) sort.field = schema->resolve_field(key.attribute);
          sort.attribute = std::move(key.attribute);
          sort.ordering_rule = std::move(key.ordering_rule);
          sort.reverse = key.reverse;
          session.request.sort_keys.push_back(std::move(sort));
        }
      }
    } else if (control.oid == kLdapControlListView) {
      LdapListViewRequest view;
      understood = control.has_value && ldap_parse_list_view_request(control.value, view);
      if (understood) {
        session.request.list_view_requested = true;
        session.request.list_view = std::move(view);
      }
    } else if (control.oid == kLdapControlPagedResults) {
      LdapPagedResults paged;
      understood = control.has_value && ldap_parse_paged_results(control.value, paged);
      if (understood) {
        session.request.paged_requested = true;
        session.request.paged_critical = control.critical;
        session.request.paged = std::move(paged);
      }
    } else {
      // Every other control: not offered by this server.
      understood = false;
    }
    if (understood || !control.critical) continue;
    // RFC 4511 4.1.11: a critical control the server cannot honour refuses
    // the whole operation, whatever the bind state.
    int response = ldap_response_operation(request.type);
    char text[600];
    std::snprintf(text, sizeof text, "Unsupported Critical Extension - %s", control.oid.c_str());
    if (response >= 0) ldap_send_result(session, response, kLdapUnavailableCriticalExtension, "", request.id, text);
    session.request = RequestControls{};
    return false;
  }
  return true;
}

bool ldap_dispatch(net::Connection& connection, LdapServerSession& session, const LdapMessage& request,
                   const BerList* controls) {
  if (request.type < 0) return true;
  const LdapOperationEntry* row = ldap_find_operation(request.type);
  if (row == nullptr) {
    // Answering with another operation's tag would desynchronise the client
    // (RFC 4511 4.4.1): the peer is told and the connection ends.
    char text[100];
    std::snprintf(text, sizeof text, "Unknown Command {Application=%d}", request.type);
    foundation::log_info("NLDAP:%s: %s (msgid=%d)", connection.identity.c_str(), text, request.id);
    ldap_send_notice_of_disconnection(session, kLdapProtocolError, text);
    return false;
  }
  if (session.shared) {
    LimitVerdict verdict = ldap_check_request_limits(session.shared->limits, request, controls);
    int response = ldap_response_operation(request.type);
    if (verdict.code != 0 && response >= 0) {
      foundation::log_info("NLDAP:%s: Command '%s' (msgid=%d) refused: %s", connection.identity.c_str(), row->name,
                           request.id, verdict.message.c_str());
      ldap_send_result(session, response, verdict.code, "", request.id, verdict.message);
      return true;
    }
  }
  if (!ldap_run_request_controls(session, request, controls)) {
    // An unbind still ends the connection: it cannot be refused.
    if (request.type == kLdapUnbindRequest) session.control->stop = 1;
    return true;
  }
  char status[100];
  std::snprintf(status, sizeof status, "CMD - %s", row->name);
  set_both_status(connection, status);
  foundation::log_info("NLDAP:%s: Command '%s' (msgid=%d)", connection.identity.c_str(), row->name, request.id);
  row->handler(connection, session, request);
  foundation::log_debug("NLDAP:%s: Finished Command '%s'", connection.identity.c_str(), row->name);
  return true;
}

std::string ldap_stats_text(const std::vector<std::string>& words) {
  struct StatsWord {
    std::string_view word;
    int flag;
  };
  static constexpr StatsWord kStatsWords[] = {
      {"basic", 0x01}, {"bin", 0x02}, {"field", 0x10}, {"struct", 0x20}, {"all", 0xFF}};
  int flags = 0;
  for (const std::string& word : words) {
    for (const StatsWord& row : kStatsWords) {
      if (foundation::equals_ignore_case(word, row.word)) flags |= row.flag;
    }
  }
  if (flags == 0) flags = 0x01;
  std::shared_ptr<LdapShared> shared = ldap_shared();
  return shared ? ldap_store_dump(*shared, flags) : std::string();
}

int ldap_process(net::Connection& target, net::Connection& console, std::string_view command) {
  foundation::CommandWords words;
  foundation::parse_command(words, command);
  std::shared_ptr<LdapSessionControl> control = find_control(target);
  bool paused = false;
  if (control) {
    {
      std::lock_guard lock(control->mutex);
      control->pause = 1;
    }
    console.write_text("* Pausing Module (Can take a while)\r\n");
    std::unique_lock lock(control->mutex);
    // A connection that ends or is stopped meanwhile never reports a pause;
    // the console must not wait for it forever.
    while (control->pause != 2 && !control->ended && control->stop.load() == 0 && target.stop_request.load() == 0) {
      control->changed.wait_for(lock, std::chrono::seconds(1));
    }
    paused = control->pause == 2;
  }
  if (paused) console.write_text("* Module Paused - Processing CMD\r\n");
  if (!foundation::equals_ignore_case(words.command, "stats")) {
    console.write_text("* Unknown ADMIN Module command\r\n");
  } else {
    foundation::split_words(words, 10);
    std::string dump = ldap_stats_text(words.words);
    console.write_text(dump.empty() ? std::string_view("NONE\r\n") : std::string_view(dump));
  }
  if (control) {
    std::lock_guard lock(control->mutex);
    control->pause = 0;
    control->changed.notify_all();
  }
  return 1;
}

}  // namespace kestrune::ldap
