// Point-in-time recovery; see point_in_time.h.
#include "exchange/backup/point_in_time.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "exchange/archive.h"
#include "exchange/backup/backup_format.h"
#include "exchange/backup/backup_manager.h"
#include "exchange/backup/manifest.h"
#include "exchange/backup/replay.h"
#include "exchange/ldif_reader.h"
#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "ldap/service/ldap_setup.h"
#include "store/data_bank.h"

namespace kestrune::exchange::backup {
namespace fs = std::filesystem;

namespace {

// Restores a backup and replays the changes recorded after it, up to a chosen second.
// restore_to_point selects the backup, gathers later changes from newer backups and the loose day
// files, and only then restores, loads the store and replays. Gathering comes first so that an
// unreadable change file stops the run while the data is still untouched. Records travel as
// TimedRecord, sorted by the instant that instant_of reads from their comments.
constexpr const char* kUnpackFolder = "restore_to.unpacking";
constexpr int kBarWidth = 40;

struct TimedRecord {
  std::int64_t instant_ms = 0;
  LdifChangeRecord record;
};

// The first comment with the instant prefix decides, and a malformed one gives nothing rather than
// trying the next. "1700000000.005" gives 1700000000005; the digits after the dot are a count of
// milliseconds, and without a dot the count is 0.
std::optional<std::int64_t> instant_of(const LdifChangeRecord& record) {
  for (const std::string& comment : record.comments) {
    if (comment.rfind(kInstantComment, 0) != 0) continue;
    const std::string text = comment.substr(std::string(kInstantComment).size());
    char* end = nullptr;
    const long long seconds = std::strtoll(text.c_str(), &end, 10);
    long long milliseconds = 0;
    if (end != nullptr && *end == '.') milliseconds = std::strtoll(end + 1, &end, 10);
    if (end == nullptr || *end != '\0' || seconds < 0 || milliseconds < 0 || milliseconds > 999) return std::nullopt;
    return seconds * 1000 + milliseconds;
  }
  return std::nullopt;
}

// Appends to `records`, so files can be read one after another into the same list. On failure,
// records read before the error stay in it.
bool read_change_file(const std::string& path, std::vector<TimedRecord>& records, std::string& error) {
  std::string text;
  if (!foundation::read_file(path, text)) {
    error = "cannot read " + path;
    return false;
  }
  std::istringstream input(text);
  LdifReader reader(input);
  LdifRecord read;
  std::string why;
  while (reader.next(read, why)) {
    auto instant = instant_of(read.change);
    if (!instant) {
      error = path + ": the record at line " + std::to_string(read.line) + " has no instant";
      return false;
    }
    records.push_back({*instant, std::move(read.change)});
  }
  // next() returns false both at the end and on an error; only a filled `why` tells them apart.
  if (!why.empty()) {
    error = path + ": " + why;
    return false;
  }
  return true;
}

// Every change record made after the backup of `instant`: the day files
// packed by later backups, then today's.
bool collect_later_changes(const BackupManager& manager, std::int64_t instant, std::vector<TimedRecord>& records,
                           std::string& error) {
  const std::string scratch = foundation::path_join(manager.backup_directory(), kUnpackFolder);
  std::vector<BackupFolder> folders = manager.list();
  std::reverse(folders.begin(), folders.end());  // oldest first
  for (const BackupFolder& later : folders) {
    // The chosen backup and older ones are passed over: their changes are already part of the data
    // being restored.
    if (later.instant <= instant) continue;
    // The folder is emptied before each unpacking, or day files left from the previous backup or a
    // broken-off run would be read as well.
    fs::remove_all(scratch);
    std::string message;
    if (unpack(foundation::path_join(later.path, kLdifArchive), scratch, message) < 0) {
      error = later.name + ": " + message;
      fs::remove_all(scratch);
      return false;
    }
    for (const std::string& file : foundation::list_files(scratch, kDayFileGlob)) {
      if (!read_change_file(file, records, error)) {
        fs::remove_all(scratch);
        return false;
      }
    }
  }
  fs::remove_all(scratch);
  for (const std::string& file : foundation::list_files(manager.backup_directory(), kDayFileGlob)) {
    if (!read_change_file(file, records, error)) return false;
  }
  // The sort is stable so that records of the same millisecond keep the order they were read in;
  // an add followed at once by a modify of that entry must not swap.
  std::stable_sort(records.begin(), records.end(),
                   [](const TimedRecord& a, const TimedRecord& b) { return a.instant_ms < b.instant_ms; });
  return true;
}

void show_progress(std::FILE* out, std::size_t done, std::size_t total) {
  // Multiplying before dividing keeps the fraction: 3 of 8 gives 3 * 40 / 8 = 15 marks. A total of
  // 0 shows a full bar instead of dividing by zero.
  const int filled = total == 0 ? kBarWidth : static_cast<int>(done * kBarWidth / total);
  std::fprintf(out, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(), std::string(kBarWidth - filled, '.').c_str(),
               done, total);
  std::fflush(out);
}

std::string resolve_folder(const BackupManager& manager, std::string_view folder) {
  const std::string given(folder);
  // An existing directory wins as given; otherwise the text is taken as a name inside the backup
  // directory, without a check that it exists.
  if (foundation::is_directory(given)) return given;
  return foundation::path_join(manager.backup_directory(), given);
}

void replay_all(store::DataBank& bank, const std::vector<TimedRecord>& records, std::int64_t target, std::FILE* out,
                PointInTimeSummary& summary) {
  // The target second counts in full: for target 100 the limit is 100999, so a record at 100.999
  // is applied and one at 101.000 skipped.
  const std::int64_t last_ms = target * 1000 + 999;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TimedRecord& timed = records[i];
    if (timed.instant_ms > last_ms) {
      ++summary.skipped;
    } else {
      std::string message;
      const int code = replay_change(bank, timed.record, message);
      if (code == 0) {
        ++summary.applied;
      } else {
        // A failed change doesn't end the replay; it is counted and listed, and the next record is
        // tried.
        ++summary.failed;
        const std::string when =
            foundation::time_format({timed.instant_ms / 1000, foundation::display_zone_offset()}, "yyyy-mm-dd HH:MM:SS");
        summary.failures.push_back(when + " " + timed.record.dn + ": (" + std::to_string(code) + ") " + message);
      }
    }
    show_progress(out, i + 1, records.size());
  }
  std::fputc('\n', out);
}

}  // namespace

std::optional<std::int64_t> parse_point_in_time(std::string_view text, std::string_view zone_text) {
  int year, month, day, hour, minute, second;
  char tail;
  const std::string copy(text);
  // The extra %c matches only if something follows the seconds, so exactly 6 conversions means
  // nothing trails.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6) {
    return std::nullopt;
  }
  // The length test refuses short fields such as "2024-1-5 1:2:3", which %2d would accept.
  if (copy.size() != 19 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59 || year < 1970) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC and normalises them in place, so 31 February 2023 comes back as
  // 3 March and the day no longer agrees.
  const std::int64_t local = static_cast<std::int64_t>(timegm(&parts));
  if (parts.tm_mday != day) return std::nullopt;  // 31 February and the like
  // The zone's offset is taken off to reach UTC: 01:00:00 on 1 January 1970 with an offset of 3600
  // gives 0.
  return local - foundation::zone_offset(zone_text);
}

bool restore_to_point(foundation::IniStore& settings, std::string_view folder, std::int64_t target, std::FILE* out,
                      PointInTimeSummary& summary, std::string& error) {
  BackupManager manager;
  if (!manager.set_up(settings, nullptr, false)) {
    error = "backups are not set up ('backup_ldif_file', 'workarea')";
    return false;
  }
  const std::string path = resolve_folder(manager, folder);
  if (!manager.select_restore(path, true, error)) return false;
  auto manifest = read_manifest(path, error);
  if (!manifest) return false;
  // Replay only moves forward from the backup, so an earlier moment can't be reached from it.
  if (target < manifest->instant) {
    error = "the time given is before the backup was made";
    return false;
  }
  std::vector<TimedRecord> records;
  if (!collect_later_changes(manager, manifest->instant, records, error)) return false;
  std::fprintf(out, "Restoring '%s' and replaying up to %lld: %zu change records after the backup\n", path.c_str(),
               static_cast<long long>(target), records.size());
  if (!manager.restore(error)) {
    error = "nothing was changed: " + error;
    return false;
  }
  manager.clear(false);

  // `settings` belongs to the caller, so this value stays set after the return.
  settings.set("nothreads", "true");
  const bool loaded = ldap::ldap_setup(settings);
  auto shared = ldap::ldap_shared();
  // The data has been replaced by now, so unlike the earlier failures this message must not say
  // that nothing changed.
  if (!loaded || !shared || !shared->bank) {
    ldap::ldap_clear();
    error = "the backup was restored, but its store does not load, so no change was replayed; see the log";
    return false;
  }
  replay_all(*shared->bank, records, target, out, summary);
  // Our own handle goes first; it would otherwise still refer to the shared state while
  // ldap_clear() takes it down.
  shared.reset();
  ldap::ldap_clear();
  std::fprintf(out, "Applied %d, skipped %d (after the time given), failed %d\n", summary.applied, summary.skipped,
               summary.failed);
  for (const std::string& failure : summary.failures) std::fprintf(out, "  failed: %s\n", failure.c_str());
  // True even if some changes failed to replay; the caller learns of those from summary.failed and
  // summary.failures.
  return true;
}

}  // namespace kestrune::exchange::backup
