// The mirror protocol server; see mirror_server.h.
#include "replication/mirror_server.h"

#include <array>
#include <chrono>
#include <cinttypes>
#include <thread>

#include "exchange/backup/backup_format.h"
#include "exchange/backup/backup_manager.h"
#include "foundation/command_words.h"
#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "ldap/service/ldap_setup.h"
#include "net/connection.h"
#include "replication/change_file_format.h"
#include "replication/mirror.h"
#include "replication/mirror_login.h"
#include "store/data_access.h"
#include "store/data_bank.h"
#include "store/data_checksums.h"

namespace kestrune::replication {
namespace {

// Answers a partner's commands on one connection. The connection thread builds a session on its
// stack, greets the partner and hands line after line to the dispatcher, which finds the table row
// and runs its handler. Handlers steer what may follow through the state bits: SALT opens LOGIN,
// LOGIN opens SCHEMA, SCHEMA opens SEND and STATS, and GRAB adds the bit the archive commands
// need. A handler closes the connection by setting the session's end flag, which the read loop
// tests before the next line.
constexpr const char* kThreadTitle = "ORVN Mirror Thread";
constexpr const char* kGreeting = "* Kestrune MIRROR v2.0e\r\n";
constexpr std::size_t kLineMax = 4096;
constexpr long kReceivePiece = 1023;
// Counts silent reads in a row, not in total: with the one-second read timeout set by the
// connection thread, a delivery is given up after about ten seconds without an octet.
constexpr int kReceiveTimeouts = 10;
constexpr long kSendPiece = 1024;

bool store_ready() {
  auto shared = ldap::ldap_shared();
  return shared && shared->bank && shared->bank->ready();
}

void reply(MirrorSession& session, std::string_view text) { session.connection.write_text(text); }

// Takes plain decimal digits, no sign or blank. The limit of ten characters keeps the sum far from
// overflowing 64 bits, and the range check does the rest: "4294967295" is accepted, "4294967296"
// gives nothing, and so does an eleven-character number with leading zeros.
std::optional<std::uint32_t> read_number(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// An empty tag matches no partner: LOGIN accepts a login without a tag, and such a session must
// not pass for a configured one.
bool configured_partner(const MirrorSession& session, std::string_view tag) {
  if (!session.mirror || tag.empty()) return false;
  for (const MirrorPartner& partner : session.mirror->settings.partners) {
    if (foundation::equals_ignore_case(partner.tag, tag)) return true;
  }
  return false;
}

void cmd_salt(MirrorSession& session, const foundation::CommandWords&) {
  // A state other than 0 means a nonce was already handed out. When none could be made the state
  // stays 0, so SALT may be sent again.
  if (session.state != 0) return reply(session, "-ERR Only 1 SALT per connection sorry\r\n");
  auto nonce = make_nonce();
  if (!nonce) return reply(session, "-ERR No random source\r\n");
  session.server_nonce = *nonce;
  session.connection.print("* %s\r\n", nonce->c_str());
  session.state = kStateSalt;
  reply(session, "+OK\r\n");
}

void cmd_login(MirrorSession& session, const foundation::CommandWords& words) {
  const std::string& client_nonce = *words.word(0);
  const std::string& proof = *words.word(1);
  const std::string tag = words.word(2) ? *words.word(2) : std::string();
  const MirrorSettings* settings = session.mirror ? &session.mirror->settings : nullptr;
  // The nonce is spent by this attempt, good or bad.
  std::string server_nonce = std::move(session.server_nonce);
  // A moved-from string has no guaranteed content, so it is emptied here; an empty nonce is
  // refused by the check below.
  session.server_nonce.clear();
  bool good = settings && settings->secret && !settings->username.empty() && !server_nonce.empty() &&
              valid_nonce(client_nonce) && client_nonce != server_nonce && (tag.empty() || valid_tag(tag)) &&
              session.connection.check_password(net::PasswordOutcome::kSuccess);
  LoginParts parts;
  // The parts are filled only after the checks passed, since the settings and the secret may be
  // missing otherwise. The tag is among them, next to both nonces.
  if (good) {
    parts = {*settings->secret, settings->username, tag, server_nonce, client_nonce};
    good = proofs_equal(client_proof(parts), proof);
  }
  if (!good) {
    session.connection.check_password(net::PasswordOutcome::kFailure);
    session.state = kStateSalt;
    foundation::log_info("SECURITY: NMIRROR: Failed mirror login from %s", session.connection.remote.c_str());
    reply(session, "-ERR Invalid username/password\r\n");
    session.end = true;  // a guesser gets one try per connection
    return;
  }
  // Assigned, not added: the salt bit goes away, so the dispatcher refuses a second LOGIN on this
  // connection unless login is bypassed.
  session.state = kStateLoggedIn;
  session.partner_tag = tag;
  session.connection.print("+OK Logged In %s\r\n", server_proof(parts).c_str());
}

void cmd_schema(MirrorSession& session, const foundation::CommandWords& words) {
  auto total = read_number(*words.word(0));
  auto fields = read_number(*words.word(1));
  auto structures = read_number(*words.word(2));
  const schema::SchemaChecksums& local = session.sums;
  // A word that is no number gives an empty optional, which equals no checksum, so malformed input
  // ends as a mismatch. On a match the schema bit replaces the login bit; on a mismatch the state
  // stays, so a logged-in partner can still ask for GRAB.
  if (total == local.total && fields == local.fields && structures == local.structures) {
    session.state = kStateSchema;
    return reply(session, "+OK Schema CRC match\r\n");
  }
  const char* id = session.connection.identity.c_str();
  foundation::log_info("NMIRROR: [%s] Local Schema CRC: %lu %lu %lu", id, static_cast<unsigned long>(local.total),
                       static_cast<unsigned long>(local.fields), static_cast<unsigned long>(local.structures));
  auto report = [&](const char* format, std::uint32_t mine, std::optional<std::uint32_t> theirs) {
    if (theirs == mine) return;
    foundation::log_info(format, id, static_cast<unsigned long>(mine), static_cast<unsigned long>(theirs.value_or(0)));
  };
  report("NMIRROR: [%s] Schema CRC failed: %lu (local) != %lu (remote)", local.total, total);
  report("NMIRROR: [%s] Schema SV_CRC failed: %lu (local) != %lu (remote)", local.fields, fields);
  report("NMIRROR: [%s] Schema SS_CRC failed: %lu (local) != %lu (remote)", local.structures, structures);
  reply(session, "-ERR Schema CRC's do not match\r\n");
}

// Exactly `size` octets from the peer, or nothing when the line closed or
// stayed silent too long.
std::optional<std::string> receive_octets(MirrorSession& session, std::int64_t size) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char piece[kReceivePiece];
  int timeouts = 0;
  while (static_cast<std::int64_t>(bytes.size()) < size) {
    // Never asks for more than is still owed, so a command after the delivery stays unread: 2500
    // octets are asked for as 1023, 1023 and 454 when the reads come back full.
    long want = static_cast<long>(std::min<std::int64_t>(kReceivePiece, size - static_cast<std::int64_t>(bytes.size())));
    int got = session.connection.channel->read_some(piece, want, true);
    // A timeout is not a closed line: it is retried, and octets that arrive set the count back to
    // 0. Any other result of zero or below ends the delivery at once.
    if (got == net::kReadTimeout) {
      if (++timeouts >= kReceiveTimeouts) return std::nullopt;
      continue;
    }
    if (got <= 0) {
      foundation::log_debug("NMIRROR: [%s] Missing Data - %d (IN)", session.connection.identity.c_str(),
                            static_cast<int>(size - static_cast<std::int64_t>(bytes.size())));
      return std::nullopt;
    }
    timeouts = 0;
    bytes.append(piece, static_cast<std::size_t>(got));
  }
  return bytes;
}

void cmd_send(MirrorSession& session, const foundation::CommandWords& words) {
  const std::string& size_text = *words.word(0);
  const std::string& name = *words.word(1);
  auto size = read_number(size_text);
  if (!size || *size == 0 || name.empty()) return reply(session, "-ERR No size detected\r\n");
  if (!session.mirror) return reply(session, "-ERR Chanel Not setup to add File\r\n");
  // The size is checked before it reaches the reserve in receive_octets, and before "+DATA" asks
  // the peer for the octets.
  if (*size > change_file::kMaxFileSize) return reply(session, "-ERR File too large\r\n");
  Mirror& mirror = *session.mirror;
  // Held from the acceptance through the receiving to the storing, so no other connection can
  // deliver through here between the verdict on this file and its delivery.
  std::lock_guard<std::mutex> one_delivery(mirror.deliveries);
  Acceptance accepted = mirror.incoming->accept(name, session.partner_tag);
  if (accepted.verdict != Verdict::kAccepted) return reply(session, refusal_text(accepted));
  reply(session, "+DATA\r\n");
  auto bytes = receive_octets(session, *size);
  if (!bytes) {
    // The peer's octets are not all here: nothing is kept, and what may
    // still arrive must never be read as commands.
    session.end = true;
    foundation::log_info("NMIRROR: [%s] Download failed missing data: %d (%s) (%s)",
                         session.connection.identity.c_str(), static_cast<int>(*size), accepted.file.c_str(),
                         session.connection.remote.c_str());
    session.connection.print("-ERR Download failed missing data: %d (%s) (%s)\r\n", static_cast<int>(*size),
                             accepted.file.c_str(), session.connection.remote.c_str());
    return;
  }
  // The answer goes out only after the incoming side has dealt with the octets: the sending side
  // removes its file on "+OK", so an earlier one could lose the change.
  foundation::Result stored = mirror.incoming->deliver(accepted, *bytes);
  session.connection.print("%s %s\r\n", stored.ok() ? "+OK" : "-ERR", stored.message.c_str());
  // Octets that are no change file mean the peer's framing is off: what it
  // sends next cannot be trusted to be a command.
  if (stored.code == foundation::kLdapProtocolError) session.end = true;
}

void cmd_stats(MirrorSession& session, const foundation::CommandWords& words) {
  if (session.mirror) {
    // Changes still waiting would make the sums differ from the partner's for no lasting reason,
    // so the comparison is refused until none is left.
    int waiting = session.mirror->incoming->waiting_count();
    if (waiting >= 1) {
      session.connection.print("-ERR %d Data yet to be added to database.\r\n", waiting);
      return;
    }
  }
  auto shared = ldap::ldap_shared();
  if (!shared || !shared->bank) return reply(session, "-ERR Database is not ready\r\n");
  const std::string& dn = *words.word(0);
  std::optional<std::string> base;
  if (!dn.empty()) base = dn;
  for (const schema::DataChecksum& row : store::data_checksums(shared->bank->access(), base)) {
    std::string name = row.name.value_or("");
    session.connection.write_text("* \"" + name + "\" " + std::to_string(row.count) + " " +
                                  std::to_string(row.own_sum) + " " + std::to_string(row.subtree_sum) + "\r\n");
  }
  reply(session, "+OK done.\r\n");
}

void cmd_grab(MirrorSession& session, const foundation::CommandWords&) {
  // A whole copy of the directory goes only to a partner the login proved.
  if ((session.state & (kStateLoggedIn | kStateSchema)) == 0 || !configured_partner(session, session.partner_tag)) {
    return reply(session, "-ERR Please login\r\n");
  }
  std::string error;
  auto folder = exchange::backup::backup_manager().backup_now(error);
  if (!folder) {
    session.connection.print("-ERR %s\r\n", error.c_str());
    return;
  }
  session.grab_directory = *folder;
  // Emptied first so nothing of an earlier GRAB remains. Kept in memory, the stamps go out as GRAB
  // found them even if the file changes meanwhile.
  session.grab_stamps.clear();
  if (session.mirror) {
    foundation::read_file(foundation::path_join(session.mirror->settings.base_directory, kStampsFile),
                          session.grab_stamps);
  }
  // Added to the login bits, so GDONE can take it away again and leave the session logged in as
  // before.
  session.state |= kStateGrab;
  reply(session, "+ready\r\n");
}

void send_archive(MirrorSession& session, const char* file_name, const char* label) {
  std::string path = foundation::path_join(session.grab_directory.value_or(""), file_name);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // A missing archive is announced with size 0 and no octets, which keeps the exchange in step;
  // the grabbing side refuses that size for both archives.
  if (!file) {
    foundation::log_info("NMIRROR: %s Failed to open '%s'", label, path.c_str());
    session.connection.print("+%d %s\r\n", 0, file_name);
    return reply(session, "+done\r\n");
  }
  std::int64_t size = foundation::open_file_size(file);
  session.connection.print("+%lld %s\r\n", static_cast<long long>(size), file_name);
  foundation::log_info("NMIRROR: %s: size=%lld bytes", label, static_cast<long long>(size));
  std::int64_t left = size;
  char piece[kSendPiece];
  while (left > 0) {
    std::size_t got = std::fread(piece, 1, static_cast<std::size_t>(std::min<std::int64_t>(kSendPiece, left)), file);
    if (got == 0) break;
    if (session.connection.channel->write(piece, static_cast<long>(got), true) != 1) {
      foundation::log_error("NMIRROR: %s: write failed (%s)", label, session.connection.last_error().c_str());
      session.end = true;  // the peer cannot tell the archive from what follows
      break;
    }
    left -= static_cast<std::int64_t>(got);
    foundation::log_info("NMIRROR: %s: r=%d size=%lld bytes", label, static_cast<int>(got), static_cast<long long>(left));
  }
  std::fclose(file);
  // Fewer octets went out than were announced, so the peer would count later answers as part of
  // the archive; the connection ends after this command.
  if (left != 0) {
    foundation::log_info("NMIRROR: %s ended up with '%lld' over/under bytes", label, static_cast<long long>(left));
    session.end = true;
  }
  reply(session, "+done\r\n");
}

void cmd_gschema(MirrorSession& session, const foundation::CommandWords&) {
  send_archive(session, exchange::backup::kSchemaArchive, "GSCHEMA");
}
void cmd_gbin(MirrorSession& session, const foundation::CommandWords&) {
  send_archive(session, exchange::backup::kBinsArchive, "GBIN");
}
// The last writers of the copy, so the grabbing server orders later
// changes against them as this one does.
void cmd_gstamps(MirrorSession& session, const foundation::CommandWords&) {
  session.connection.print("+%d %s\r\n", static_cast<int>(session.grab_stamps.size()), kStampsFile);
  if (!session.grab_stamps.empty() && session.connection.write_text(session.grab_stamps) != 1) session.end = true;
  reply(session, "+done\r\n");
}
void cmd_gdone(MirrorSession& session, const foundation::CommandWords&) {
  session.state &= ~static_cast<unsigned>(kStateGrab);
  session.grab_directory.reset();
  session.grab_stamps.clear();
  reply(session, "+OK Grabing Mode Done\r\n");
}
void cmd_idle(MirrorSession& session, const foundation::CommandWords&) { reply(session, "+OK Done\r\n"); }
void cmd_quit(MirrorSession& session, const foundation::CommandWords&) {
  session.state = kStateSalt;
  reply(session, "+OK QUIT\r\n");
  session.end = true;
}

// A row with parameters takes that many words or more, a row with 0 takes none. A new command
// needs only its row here, since the lookup walks the whole array.
constexpr std::array kMirrorCommands{
    MirrorCommand{"SALT", 0, 0, cmd_salt},
    MirrorCommand{"LOGIN", 2, kStateSalt, cmd_login},
    MirrorCommand{"SCHEMA", 3, kStateLoggedIn, cmd_schema},
    MirrorCommand{"SEND", 2, kStateSchema, cmd_send},
    MirrorCommand{"STATS", 1, kStateSchema, cmd_stats},
    MirrorCommand{"GRAB", 0, kStateLoggedIn | kStateSchema, cmd_grab},
    MirrorCommand{"GSCHEMA", 0, kStateGrab, cmd_gschema},
    MirrorCommand{"GBIN", 0, kStateGrab, cmd_gbin},
    MirrorCommand{"GSTAMPS", 0, kStateGrab, cmd_gstamps},
    MirrorCommand{"GDONE", 0, kStateGrab, cmd_gdone},
    MirrorCommand{"IDLE", 0, 0, cmd_idle},
    MirrorCommand{"QUIT", 0, 0, cmd_quit},
};

const MirrorCommand* find_command(std::string_view name) {
  for (const MirrorCommand& row : kMirrorCommands) {
    if (foundation::equals_ignore_case(row.name, name)) return &row;
  }
  return nullptr;
}

}  // namespace

void mirror_dispatch(MirrorSession& session, std::string_view line) {
  foundation::CommandWords words;
  foundation::parse_command(words, line);
  foundation::split_words(words, 8);
  const MirrorCommand* row = find_command(words.command);
  if (!row) {
    session.connection.print("-ERR Unknown Command {%.200s}\r\n", words.command.c_str());
    return;
  }
  const bool bypass = session.mirror && session.mirror->settings.bypass_login;
  // Bypassing the login lifts the state test alone; the word count below still holds, and handlers
  // rely on it when they read their words without a null test.
  if (row->needs != 0 && (session.state & row->needs) == 0 && !bypass) {
    return reply(session, "-ERR Please login\r\n");
  }
  // LOGIN asks for 2, so 2 or 3 words pass and 1 is refused; QUIT asks for 0, so a single extra
  // word is refused.
  if (words.count() < row->parameters || (row->parameters == 0 && words.count() > 0)) {
    return reply(session, "-ERR Missing or Incorrect Number of Parameters\r\n");
  }
  session.connection.set_status(std::string("CMD - ") + row->name);
  row->handler(session, words);
}

bool mirror_module_setup(const foundation::IniStore& settings) { return mirror_setup(settings); }
void mirror_module_clear() { mirror_clear(); }

void mirror_connection_thread(net::Connection& connection) {
  const bool registered = foundation::thread_retitle_or_register(kThreadTitle);
  // The session shares ownership of the mirror, which therefore stays alive for this connection
  // even when the module is cleared meanwhile.
  MirrorSession session{connection, mirror_current()};
  connection.private_data = &session;
  connection.mark_started();
  auto shared = ldap::ldap_shared();
  if (shared && shared->bank && store_ready()) {
    foundation::log_info("NMIRROR: [%s] Connected (remote=%s) (local=%s)", connection.remote.c_str(),
                         connection.remote_address().c_str(), connection.local_address().c_str());
    connection.write_text(kGreeting);
    // One second, so that on a silent line the loop still gets to look at the stop words and the
    // store about every second.
    connection.set_read_timeout(1, 0);
    session.sums = schema::schema_checksums(shared->bank->schema(), true, true);
    // Lets go of the shared state, so an idle connection does not keep it alive; store_ready
    // fetches it again for each round.
    shared.reset();
    while (!session.end && connection.stop_word.load() == 0 && connection.stop_request.load() == 0 && store_ready()) {
      connection.set_status("Waiting");
      std::optional<std::string> line = connection.read_line(kLineMax);
      if (!line) {
        // A timeout only means silence and starts the next round; any other cause of a missing
        // line ends the connection.
        if (connection.channel->read_status() != net::kReadTimeout) break;
        continue;
      }
      if (connection.channel->timeout_seconds() < 1) connection.set_read_timeout(1, 0);
      std::string shown = line->substr(0, line->find(' '));
      // A login line carries a proof, never logged whole.
      foundation::log_debug("NMIRROR: [%s] Got command (%s)", connection.identity.c_str(),
                            foundation::equals_ignore_case(shown, "LOGIN") ? shown.c_str() : line->c_str());
      mirror_dispatch(session, *line);
    }
    foundation::log_info("NMIRROR: [%s] Closing connection (remote=%s)", connection.identity.c_str(),
                         connection.remote.c_str());
  }
  net::answer_closer(connection);
  // The session lives on this stack, so the pointer to it must be gone before the function
  // returns.
  connection.private_data = nullptr;
  connection.mark_shut_down();
  if (registered) foundation::thread_unregister();
}

}  // namespace kestrune::replication
