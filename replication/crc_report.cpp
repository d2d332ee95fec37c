// The checksum comparison with a partner; see crc_report.h.
#include "replication/crc_report.h"

#include <cstdio>
#include <sstream>

#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/mail_hook.h"
#include "foundation/strings.h"
#include "replication/journal.h"
#include "replication/mirror.h"
#include "replication/mirror_link.h"
#include "store/data_bank.h"
#include "store/data_checksums.h"
#include "ldap/service/ldap_setup.h"

namespace kestrune::replication {
namespace {

constexpr const char* kOk = "CRC's ok.";

bool same_name(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return foundation::equals_ignore_case(*a, *b);
}

std::string line_for(const std::string& prefix, const schema::DataChecksum& row, const std::string& verdict) {
  return prefix + ": \"" + row.name.value_or("") + "\" : " + std::to_string(row.count) + " : " + verdict;
}

class LiveSources : public CrcSources {
 public:
  LiveSources(PartnerLink& link, store::DataAccess& access) : link_(link), access_(access) {}
  bool partner_rows(const std::string& name, std::vector<schema::DataChecksum>& rows, std::string& refusal) override {
    return read_stats(link_, name, rows, refusal);
  }
  std::vector<schema::DataChecksum> local_rows(const std::string& name) override {
    return store::data_checksums(access_, name.empty() ? std::nullopt : std::optional<std::string>(name));
  }

 private:
  PartnerLink& link_;
  store::DataAccess& access_;
};

}  // namespace

std::optional<schema::DataChecksum> parse_checksum_row(const std::string& line) {
  if (line.size() < 2 || line[0] != '*' || line[1] != ' ') return std::nullopt;
  std::size_t open = line.find('"');
  std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  schema::DataChecksum row;
  std::string name = line.substr(open + 1, close - open - 1);
  if (!name.empty()) row.name = name;
  long long count = 0;
  unsigned long long own = 0, subtree = 0;
  char rest = 0;
  if (std::sscanf(line.c_str() + close + 1, " %lld %llu %llu %c", &count, &own, &subtree, &rest) != 3 || count < 0 ||
      count > 0x7FFFFFFF || own > 0xFFFFFFFFull || subtree > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  row.count = static_cast<int32_t>(count);
  row.own_sum = static_cast<uint32_t>(own);
  row.subtree_sum = static_cast<uint32_t>(subtree);
  return row;
}

bool read_stats(PartnerLink& link, const std::string& dn, std::vector<schema::DataChecksum>& rows,
                std::string& refusal) {
  rows.clear();
  if (!link.write_line("STATS \"" + dn + "\"")) {
    refusal = "STATS failed";
    return false;
  }
  bool first = true;
  while (auto line = link.read_line()) {
    if (first && !line->empty() && line->front() == '-') {
      refusal = *line;
      return false;
    }
    first = false;
    if (line->empty() || line->front() != '*') return true;
    if (auto row = parse_checksum_row(*line)) rows.push_back(std::move(*row));
  }
  refusal = "no answer";
  return false;
}

int compare_checksums(const std::vector<schema::DataChecksum>& partner, std::vector<schema::DataChecksum> local,
                      const std::string& prefix, const std::string* top_pattern, CrcSources& sources,
                      std::vector<std::string>& lines) {
  if (top_pattern) {
    std::vector<schema::DataChecksum> taken;
    for (schema::DataChecksum& row : local) {
      if (row.name && dn_matches_pattern(*row.name, *top_pattern)) taken.push_back(std::move(row));
    }
    local = std::move(taken);
  }
  int differences = 0;
  auto add = [&](const schema::DataChecksum& row, const std::string& verdict) {
    lines.push_back(line_for(prefix, row, verdict));
    if (verdict != kOk) ++differences;
  };
  std::size_t next = 0;
  for (const schema::DataChecksum& theirs : partner) {
    std::size_t found = next;
    while (found < local.size() && !same_name(local[found].name, theirs.name)) ++found;
    if (found == local.size()) {
      add(theirs, "Missing on Local");
      continue;
    }
    for (; next < found; ++next) add(local[next], "Missing on replicate");
    const schema::DataChecksum& mine = local[found];
    next = found + 1;
    if (mine.own_sum == theirs.own_sum && mine.subtree_sum == theirs.subtree_sum) {
      add(theirs, kOk);
    } else if (mine.own_sum == theirs.own_sum) {
      add(theirs, "Missed matched SUBCRC's");
    } else {
      add(theirs, "Missed matched CRC's");
      std::string name = theirs.name.value_or("");
      std::vector<schema::DataChecksum> below;
      std::string refusal;
      if (!sources.partner_rows(name, below, refusal)) {
        lines.push_back(prefix + ": \"" + name + "\" : " + std::to_string(theirs.count) + " : NO CRC : " + refusal);
        ++differences;
        continue;
      }
      differences += compare_checksums(below, sources.local_rows(name), "\t\t", nullptr, sources, lines);
    }
  }
  for (; next < local.size(); ++next) add(local[next], "Missing on replicate");
  return differences;
}

int crc_check(Mirror& mirror, PartnerLink& link, const std::string& log_directory) {
  const MirrorPartner& partner = link.partner();
  if (int waiting = mirror.incoming->waiting_count(); waiting >= 1) {
    foundation::log_info("REPLICATE: [%s] NO CRC checking have %d data to add to database first", partner.tag.c_str(),
                         waiting);
    return -1;
  }
  std::vector<schema::DataChecksum> theirs;
  std::string refusal;
  if (!read_stats(link, "", theirs, refusal)) {
    foundation::log_info("REPLICATE: [%s] NO CRC checking target server (%s)", partner.tag.c_str(), refusal.c_str());
    return -1;
  }
  std::vector<schema::DataChecksum> taken;
  for (schema::DataChecksum& row : theirs) {
    if (row.name && dn_matches_pattern(*row.name, partner.dn_pattern)) taken.push_back(std::move(row));
  }
  store::DataAccess& access = mirror.shared->bank->access();
  LiveSources sources(link, access);
  std::vector<std::string> lines;
  int differences = compare_checksums(taken, sources.local_rows(""), partner.host, &partner.dn_pattern, sources, lines);

  const std::string dated =
      "CRC Log - Dated: " + foundation::time_format(foundation::time_now_display(), "dd/mm/yyyy (HR:MM:SSpm)") +
      "  (d/m/y)";
  std::string text = dated + "\r\n";
  for (const std::string& line : lines) {
    text += line + "\r\n";
    foundation::log_info("CRC: %s", line.c_str());
  }
  std::string path = foundation::path_join(log_directory, "crc-" + partner.tag + ".log");
  if (!foundation::safe_write_file(path, text)) {
    foundation::safe_write_file(foundation::path_join(log_directory, "crc.log"), text);
  }
  if (differences > 0) {
    std::vector<std::string> mail{"Replicate CRC Check Against: " + partner.host, dated};
    mail.insert(mail.end(), lines.begin(), lines.end());
    foundation::send_mail_report("Kestrune - Replicate CRC Check - " + partner.host, mail);
  }
  return differences;
}

}  // namespace kestrune::replication
