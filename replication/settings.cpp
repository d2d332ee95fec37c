// The replication settings; see settings.h.
#include "replication/settings.h"

#include <cctype>

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "replication/change_file.h"

namespace kestrune::replication {
namespace {

// The next field of a partner line: blanks and tabs separate, double quotes
// may hold them.
std::optional<std::string> next_field(std::string_view& line) {
  // Eats the field from the front of `line`, so repeated calls walk the line. An unclosed quote
  // gives nothing and leaves `line` at that quote, so later calls fail too.
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  if (line.front() == '"') {
    std::size_t end = line.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string field(line.substr(1, end - 1));
    line.remove_prefix(end + 1);
    // A quoted field may be empty: "" gives an empty string, not nothing, which is why
    // parse_partner_line tests for empty fields as well.
    return field;
  }
  std::size_t end = line.find_first_of(" \t");
  std::string field(line.substr(0, end));
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

std::optional<int> read_port(std::string_view text) {
  // Five digits at most keep the sum within 99999, so it cannot overflow an int before the range
  // check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

std::string cleaned_tag(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '_') out += c;
  }
  return out;
}

}  // namespace

std::optional<MirrorPartner> parse_partner_line(std::string_view line) {
  // The order of the calls is the order of the fields, as each takes up where the last one
  // stopped. Text after the third field is ignored.
  auto tag = next_field(line);
  auto pattern = next_field(line);
  auto server = next_field(line);
  if (!tag || !pattern || !server || tag->empty() || pattern->empty() || server->empty()) return std::nullopt;
  MirrorPartner partner;
  partner.tag = *tag;
  partner.dn_pattern = *pattern;
  if (!valid_tag(partner.tag)) return std::nullopt;
  // Without a colon `rfind` gives npos, the host is the whole field and the default port stays.
  // "hub:7000" gives host "hub" and port 7000; "hub:" and ":7000" are both refused.
  std::size_t colon = server->rfind(':');
  partner.host = server->substr(0, colon);
  if (colon != std::string::npos) {
    auto port = read_port(std::string_view(*server).substr(colon + 1));
    if (!port || partner.host.empty()) return std::nullopt;
    partner.port = *port;
  }
  return partner;
}

MirrorSettings read_mirror_settings(const foundation::IniStore& ini, std::vector<std::string>* problems) {
  MirrorSettings settings;
  // Cleaned before the partner loop, which compares against it: "site_a 1" becomes "sitea1".
  // Partner tags are not cleaned, only checked.
  settings.tag = cleaned_tag(ini.get_or("replicate_tag", ""));
  settings.base_directory = ini.get_or("replicate_base_directory", "");
  settings.username = ini.get_or("replicate_username", "");
  // An empty password counts as none and leaves `secret` unset, so an empty string never becomes
  // the login key.
  if (auto secret = ini.get("replicate_password"); secret && !secret->empty()) settings.secret = *secret;
  settings.replicate_in = ini.values("replicate_in");
  settings.min_send = ini.get_int("replicate_min_send", 10);
  settings.max_check = ini.get_int("replicate_max_check", 300);
  settings.crc_check = ini.get_int("replicate_crc_check", 3600);
  settings.log_replicate = ini.get_or("log_replicate", "");
  settings.log_directory = ini.get_or("log_path", "", true);
  if (settings.log_directory.empty()) settings.log_directory = ini.get_or("workarea", ".");
  settings.bypass_login = ini.get_bool("bypass_mirror_login") > 0;
  for (const std::string& line : ini.values("replicate")) {
    auto partner = parse_partner_line(line);
    // A partner with this server's own tag, in whatever case, is dropped and reported like a line
    // that does not parse, so the server never mirrors to itself.
    if (partner && !foundation::equals_ignore_case(partner->tag, settings.tag)) {
      settings.partners.push_back(std::move(*partner));
      continue;
    }
    // A line that did not parse has no tag to log, so its text up to the first blank stands in.
    std::string name = partner ? partner->tag : line.substr(0, line.find_first_of(" \t"));
    foundation::log_error("REPLICATE: [%s] Failed setup of MIRROR Information", name.c_str());
    foundation::log_error("REPLICATE: [%s] Missing Data or using OLD Format: %s", name.c_str(), line.c_str());
    if (problems) problems->push_back(line);
  }
  return settings;
}

bool mirror_configured(const MirrorSettings& settings) {
  // Neither a missing secret nor an empty partner list matters here; they do not keep replication
  // from counting as configured.
  return valid_tag(settings.tag) && !settings.base_directory.empty();
}

}  // namespace kestrune::replication
