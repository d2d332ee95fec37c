// Point-in-time recovery: a whole backup restored, then the change records
// made after it replayed through the store up to a chosen second. The one
// idea: every change record made after a backup is either in today's day
// files or in the LDIF archive of a later backup, each with its instant, so
// the directory of any moment since a backup can be rebuilt from them.
// Nothing is touched until every change file has been read and checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::exchange::backup {

struct PointInTimeSummary {
  int applied = 0;
  int skipped = 0;  // made after the chosen time
  int failed = 0;
  std::vector<std::string> failures;  // one line each: instant, DN, reason
};

// "yyyy-mm-dd HH:MM:SS" in the display zone of `zone_text` as seconds since
// 1970 UTC; nothing for anything else.
std::optional<std::int64_t> parse_point_in_time(std::string_view text, std::string_view zone_text);

// Restores `folder` (a backup folder's path, or its name inside the backup
// directory) and replays every change up to and including the second
// `target`. The server must not be running on the work area. Progress and
// the summary go to `out`. False (with `error`) when nothing was restored.
bool restore_to_point(foundation::IniStore& settings, std::string_view folder, std::int64_t target, std::FILE* out,
                      PointInTimeSummary& summary, std::string& error);

}  // namespace kestrune::exchange::backup
