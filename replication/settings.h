// The replication settings ("replicate.ini", loaded into the settings store
// beside kestrune.ini): this server's tag, the replication tree, the shared
// secret of the mirror login, the partners and the DN patterns applied here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::replication {

inline constexpr int kDefaultMirrorPort = 6630;

// One `replicate` line: `MirrorTag`'s configured part.
struct MirrorPartner {
  std::string tag;
  std::string dn_pattern;  // glob, case-sensitive, matched on the DN's normal form
  std::string host;
  int port = kDefaultMirrorPort;
};

struct MirrorSettings {
  std::string tag;             // `replicate_tag`, blanks and "_" removed
  std::string base_directory;  // `replicate_base_directory`
  std::string username;        // `replicate_username`
  // `replicate_password`: the shared secret the login proof is keyed with.
  // No default: without it every login is refused.
  std::optional<std::string> secret;
  std::vector<MirrorPartner> partners;
  std::vector<std::string> replicate_in;  // DN globs applied here
  long min_send = 10;
  long max_check = 300;
  long crc_check = 3600;
  std::string log_replicate;
  std::string log_directory;  // `log_path`: where "crc-<tag>.log" is written
  bool bypass_login = false;  // `bypass_mirror_login`
};

// Reads one `replicate` value: tag, DN pattern and host[:port], separated by
// blanks or tabs, each optionally in double quotes. Nothing when a field is
// missing, the tag is not [A-Za-z0-9-]+ (or is "in"), or the port is bad.
std::optional<MirrorPartner> parse_partner_line(std::string_view line);

// The settings as read; partner lines that do not parse are logged and
// dropped. `problems` gets one line per line dropped.
MirrorSettings read_mirror_settings(const foundation::IniStore& settings, std::vector<std::string>* problems = nullptr);

// Replication runs only with a valid tag and a base directory.
bool mirror_configured(const MirrorSettings& settings);

}  // namespace kestrune::replication
