// The client side of the mirror protocol towards one partner: the channel,
// the greeting, the login (the HMAC proof of mirror_login.h, checking the
// partner's answer proof too), the schema check, and the line and octet
// traffic the sender and the replica grab run over it. Every line written
// and read goes to the partner's protocol log ("rep-<tag>.log").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/named_log.h"
#include "replication/settings.h"
#include "schema/checksum.h"

namespace kestrune::net {
class Channel;
}

namespace kestrune::replication {

inline constexpr int kConnectSeconds = 10;
inline constexpr int kLoginReadSeconds = 10;
inline constexpr int kTransferReadSeconds = 30;

class PartnerLink {
 public:
  PartnerLink(const MirrorSettings& settings, const MirrorPartner& partner);
  ~PartnerLink();
  PartnerLink(const PartnerLink&) = delete;
  PartnerLink& operator=(const PartnerLink&) = delete;

  // Opens the channel, reads the greeting and logs in; with `sums` the
  // schema check follows (the replica grab passes none). On failure the
  // channel is closed and `failure` holds the text to report.
  bool connect(const schema::SchemaChecksums* sums, std::string& failure, bool& schema_refused);
  bool connected() const;
  void close();

  // Writes `text` and "\r\n"; a failed write closes the channel.
  bool write_line(std::string_view text);
  bool write_octets(std::string_view bytes);
  // One line; none (and the channel closed) when nothing came.
  std::optional<std::string> read_line();
  // Exactly `size` octets into `out` in pieces of `piece`; false on a close
  // or after 10 consecutive read time-outs (the reason in `error`).
  bool read_octets(std::int64_t size, std::string& out, long piece, std::string& error);
  void set_read_timeout(int seconds);
  std::string last_error() const;

  foundation::NamedLog& log() { return log_; }
  const MirrorPartner& partner() const { return partner_; }

 private:
  bool log_in(std::string& failure);

  const MirrorSettings& settings_;
  MirrorPartner partner_;
  std::unique_ptr<net::Channel> channel_;
  bool connected_ = false;
  foundation::NamedLog log_;
};

}  // namespace kestrune::replication
