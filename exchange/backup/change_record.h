// One stored change as the LDIF change record of the day files: the time
// comments of backup_format.h, then the RFC 2849 change record that replays
// it (add with every attribute; modify replacing every attribute the entry
// now has and deleting those it lost; delete; modrdn).
#pragma once

#include <cstdint>
#include <string>

#include "exchange/backup/change_feed.h"

namespace kestrune::exchange::backup {

// `instant_ms`: milliseconds since 1970 UTC; `zone_offset`: seconds east of
// UTC for the time-of-day comment.
std::string change_record_text(const StoredChange& change, std::int64_t instant_ms, int zone_offset);

}  // namespace kestrune::exchange::backup
