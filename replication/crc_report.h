// The checksum comparison with one partner: its data checksum rows (STATS)
// against ours, drilled down where the sums of a parent differ, written to
// "crc-<tag>.log" in the log directory and mailed when anything differs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "schema/checksum.h"

namespace kestrune::replication {

class PartnerLink;
struct Mirror;

// One STATS answer line `* "<name>" <count> <own sum> <subtree sum>`;
// nothing when it is not one.
std::optional<schema::DataChecksum> parse_checksum_row(const std::string& line);

// What a partner's STATS listing says; false when the first line refuses
// (or nothing came).
bool read_stats(PartnerLink& link, const std::string& dn, std::vector<schema::DataChecksum>& rows,
                std::string& refusal);

// The comparison lines of Part "comparing checksum lists": partner rows in
// order against local rows in order. `children` fetches both sides' rows
// below a name whose own sums differ (false: the partner refused, with its
// answer). Returns the number of differences.
struct CrcSources {
  virtual ~CrcSources() = default;
  virtual bool partner_rows(const std::string& name, std::vector<schema::DataChecksum>& rows, std::string& refusal) = 0;
  virtual std::vector<schema::DataChecksum> local_rows(const std::string& name) = 0;
};
int compare_checksums(const std::vector<schema::DataChecksum>& partner, std::vector<schema::DataChecksum> local,
                      const std::string& prefix, const std::string* top_pattern, CrcSources& sources,
                      std::vector<std::string>& lines);

// One checksum check against the partner on `link` (connected). -1 when it
// did not run (changes wait to be applied here or there), else the number
// of differences; the report is written either way it ran.
int crc_check(Mirror& mirror, PartnerLink& link, const std::string& log_directory);

}  // namespace kestrune::replication
