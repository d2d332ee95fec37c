// The client side of the mirror protocol; see mirror_link.h.
#include "replication/mirror_link.h"

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/channel.h"
#include "replication/mirror_login.h"

namespace kestrune::replication {
namespace {

// Holds one conversation with a partner: `connect` opens the channel, checks the greeting, logs in
// and optionally compares schemas, after which the caller exchanges lines and raw octets.
// `connected_` is set only when all those steps have passed. A failed write or a missing line
// closes the channel at once, so callers find out through `connected` and must connect again.
// There is no lock here; callers have to keep two threads from using one link together.
constexpr long kProtocolLogSize = 100000;
// With the time-out at `kTransferReadSeconds` (30), ten in a row mean about 300 seconds of
// silence.
constexpr int kReadTimeouts = 10;

bool starts_with(std::string_view text, char c) { return !text.empty() && text.front() == c; }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}

std::string lower(std::string text) {
  // The cast matters because `std::tolower` is undefined for negative values, which a plain `char`
  // above 127 may have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

PartnerLink::PartnerLink(const MirrorSettings& settings, const MirrorPartner& partner)
    : settings_(settings), partner_(partner) {
  // A log that cannot be opened is reported but does not stop the link from being used.
  if (!settings.log_replicate.empty() &&
      !log_.open("Mirror", settings.log_replicate, "rep-" + partner.tag + ".log", kProtocolLogSize, 2)) {
    foundation::log_error("REPLICATE: [%s] Failed to create log file: %s", partner.tag.c_str(),
                          foundation::path_join(settings.log_replicate, "rep-" + partner.tag + ".log").c_str());
  }
}

PartnerLink::~PartnerLink() { close(); }

// False during the handshake as well, since `connected_` is set at the end of `connect`.
bool PartnerLink::connected() const { return connected_ && channel_ && channel_->is_open(); }

// May be called repeatedly; without a channel it does nothing. The server log line appears only
// for links that had completed the handshake, so failed logins do not show up there as closed
// connections.
void PartnerLink::close() {
  if (!channel_) return;
  channel_->close();
  channel_.reset();
  log_.write("********** Closed Chanel **********");
  if (connected_) {
    foundation::log_info("REPLICATE: [%s] Closed Chanel: %s:%d", partner_.tag.c_str(), partner_.host.c_str(),
                         partner_.port);
  }
  connected_ = false;
}

// Once `close` has dropped the channel the reason is gone, so it has to be fetched before closing,
// as `read_octets` does.
std::string PartnerLink::last_error() const { return channel_ ? channel_->last_error() : "not connected"; }

void PartnerLink::set_read_timeout(int seconds) {
  if (channel_) channel_->set_timeout(seconds, 0);
}

bool PartnerLink::write_line(std::string_view text) {
  if (!channel_) return false;
  std::string line = std::string(text) + "\r\n";
  int result = channel_->write_text(line);
  // A login line carries a proof: the log shows the command only.
  std::string shown(text.substr(0, foundation::equals_ignore_case(text.substr(0, 5), "LOGIN") ? 5 : text.size()));
  // The logged size includes the line end: "IDLE" shows as 6.
  log_.write("-->(%d/%d)(%.*s)", result, static_cast<int>(line.size()), static_cast<int>(shown.size()), shown.data());
  if (result != 1) {
    log_.write("Detected Write Socket Error (%s)", channel_->last_error().c_str());
    close();
    return false;
  }
  return true;
}

// Unlike `write_line`, this adds no line end and logs only failures, keeping file contents out of
// the protocol log.
bool PartnerLink::write_octets(std::string_view bytes) {
  if (!channel_) return false;
  if (channel_->write_text(bytes) != 1) {
    log_.write("Detected Write Socket Error (%s)", channel_->last_error().c_str());
    close();
    return false;
  }
  return true;
}

// An empty line is a valid result, distinct from none. A time-out closes the channel too;
// otherwise a late answer could be taken for the reply to the next command.
std::optional<std::string> PartnerLink::read_line() {
  if (!channel_) return std::nullopt;
  auto line = channel_->read_line();
  if (!line) {
    log_.write("<--*** NULL *** - Possible Dropped Socket (or timeout)");
    close();
    return std::nullopt;
  }
  log_.write("<--%s", line->c_str());
  return line;
}

// A run of time-outs leaves the channel open, while a read error closes it. On failure `out` keeps
// what had arrived. `piece` must be positive.
bool PartnerLink::read_octets(std::int64_t size, std::string& out, long piece, std::string& error) {
  out.clear();
  if (!channel_) {
    error = "not connected";
    return false;
  }
  std::string buffer(static_cast<std::size_t>(piece), '\0');
  int timeouts = 0;
  while (static_cast<std::int64_t>(out.size()) < size) {
    // Limits the last read to what is still owed, so bytes of the next reply are not swallowed:
    // 2500 octets in pieces of 1024 end with a request for at most 452.
    long want = static_cast<long>(std::min<std::int64_t>(piece, size - static_cast<std::int64_t>(out.size())));
    int got = channel_->chan_read(buffer.data(), want, true);
    if (got == net::kReadTimeout) {
      if (++timeouts >= kReadTimeouts) {
        error = "Timeout";
        return false;
      }
      continue;
    }
    if (got <= 0) {
      error = channel_->last_error();
      close();
      return false;
    }
    timeouts = 0;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return true;
}

// Leaves closing the channel to `connect`, which does so on every failure reported here.
bool PartnerLink::log_in(std::string& failure) {
  const std::string where = partner_.host + ":" + std::to_string(partner_.port);
  if (!write_line("SALT")) {
    failure = "LOGIN Failure (" + where + "): Failed to send 'SALT'";
    return false;
  }
  auto salt = read_line();
  // The answer to SALT is two lines, the nonce and then "+OK"; the second is read only if the
  // first came.
  std::optional<std::string> ok = salt ? read_line() : std::nullopt;
  if (!salt || !starts_with(*salt, '*') || !ok || !starts_with(*ok, '+')) {
    failure = "LOGIN Failure (" + where + "): " + salt.value_or("no salt");
    return false;
  }
  // Strips the leading mark, so "* ab12" becomes "ab12". A line with nothing after the mark gives
  // an empty nonce, which the check below refuses.
  std::string server_nonce = trimmed(salt->substr(salt->find_first_not_of("* \t") == std::string::npos
                                                      ? salt->size()
                                                      : salt->find_first_not_of("* \t")));
  auto client_nonce = make_nonce();
  if (!settings_.secret || settings_.username.empty() || !client_nonce || !valid_nonce(server_nonce)) {
    failure = "LOGIN Failure (" + where + "): Failed to write 'LOGIN user pass'";
    return false;
  }
  // Holds views, not copies: the settings and both nonces must stay unchanged until the two proofs
  // are computed.
  LoginParts parts{*settings_.secret, settings_.username, settings_.tag, server_nonce, *client_nonce};
  if (!write_line("LOGIN " + *client_nonce + " " + client_proof(parts) + " " + settings_.tag)) {
    failure = "LOGIN Failure (" + where + "): Failed to write 'LOGIN user pass'";
    return false;
  }
  auto answer = read_line();
  const std::string expected = "+OK Logged In " + server_proof(parts);
  // Tested before the proof, so a plain refusal is reported in the partner's own words.
  if (!answer || !starts_with(*answer, '+')) {
    failure = "LOGIN Failure (" + where + "): " + answer.value_or("");
    return false;
  }
  // The partner proves it knows the secret too: an impostor gets nothing.
  if (!proofs_equal(trimmed(*answer), expected)) {
    failure = "LOGIN Failure (" + where + "): the partner's proof is wrong";
    return false;
  }
  return true;
}

bool PartnerLink::connect(const schema::SchemaChecksums* sums, std::string& failure, bool& schema_refused) {
  schema_refused = false;
  close();
  const std::string where = partner_.host + ":" + std::to_string(partner_.port);
  channel_ = std::make_unique<net::Channel>();
  if (!channel_->open(partner_.host, partner_.port, kConnectSeconds)) {
    // The channel never opened, so it is dropped directly, without the log entry `close` would
    // write.
    failure = "Failed to connect to Site: " + where;
    channel_.reset();
    return false;
  }
  log_.write("********** Opened Chanel (%s) **********", where.c_str());
  // Stays in force after the login until the caller sets another time-out, as `send_file` does.
  channel_->set_timeout(kLoginReadSeconds, 0);
  auto greeting = read_line();
  std::string low = lower(greeting.value_or(""));
  // Accepts a star line containing "mirror", or any line containing "kestrune", in either case.
  if (!greeting || !((starts_with(low, '*') && low.find("mirror") != std::string::npos) ||
                     low.find("kestrune") != std::string::npos)) {
    failure = "Unexpected or No Response from " + where + " (" + greeting.value_or("") + ")";
    close();
    return false;
  }
  if (!log_in(failure)) {
    close();
    return false;
  }
  if (sums) {
    // Large enough for 64-bit sums: 7 characters of command, three numbers of up to 20 digits, two
    // spaces and the terminator make 70.
    char line[96];
    std::snprintf(line, sizeof line, "SCHEMA %lu %lu %lu", static_cast<unsigned long>(sums->total),
                  static_cast<unsigned long>(sums->fields), static_cast<unsigned long>(sums->structures));
    if (!write_line(line)) {
      failure = "(" + where + "): Failed to send 'SCHEMA'";
      close();
      return false;
    }
    auto answer = read_line();
    if (!answer || !starts_with(*answer, '+')) {
      failure = "SCHEMA Failure (" + where + "): " + answer.value_or("");
      // Lets the caller tell a schema mismatch from an ordinary connection failure; a missing
      // answer is treated as a refusal too.
      schema_refused = true;
      close();
      return false;
    }
  }
  connected_ = true;
  foundation::log_info("REPLICATE: [%s] Connected to %s", partner_.tag.c_str(), where.c_str());
  return true;
}

}  // namespace kestrune::replication
