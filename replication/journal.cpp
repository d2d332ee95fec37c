// The change journal; see journal.h.
#include "replication/journal.h"

#include <chrono>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "platform/files.h"
#include "replication/change_file_format.h"
#include "store/bin_record.h"
#include "store/dn.h"

namespace kestrune::replication {
namespace {

constexpr const char* kClockFile = "journal.state";
// With the pause below, a rename that keeps failing holds the calling thread for about 100 ms per
// file.
constexpr int kRenameAttempts = 10;
constexpr std::chrono::milliseconds kRetryPause{10};

const char* record_word(store::RecordChangeKind kind) {
  return kind == store::RecordChangeKind::Add ? change_file::kAdd : change_file::kRemove;
}

}  // namespace

// System time can be set back, so these values alone do not give an order; JournalClock::next sees
// to that.
JournalMillis wall_clock_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Matching on the normal form keeps differences in the spelling of a DN from deciding where a
// change goes. Text that has no normal form is matched as it stands.
bool dn_matches_pattern(std::string_view dn, std::string_view pattern) {
  auto normal = store::dn_normal_form(dn);
  return foundation::wildcard_match(normal ? std::string_view(*normal) : dn, pattern);
}

JournalClock::JournalClock(std::string state_path, MillisClock clock)
    : path_(std::move(state_path)), clock_(std::move(clock)) {}

void JournalClock::load() {
  std::lock_guard<std::mutex> hold(guard_);
  std::string text;
  unsigned long long sequence = 0;
  long long when = 0;
  // The file holds the sequence first and the time second, the reverse of Stamp: "42
  // 1700000000000" gives sequence 42. If the file is missing or does not hold both numbers, last_
  // stays as it was.
  if (foundation::read_file(path_, text) && std::sscanf(text.c_str(), "%llu %lld", &sequence, &when) == 2) {
    last_ = {when, sequence};
  }
}

// Gives a stamp later than the last one and later than `floor`, even when the system clock is
// behind. With the clock at 1000, the last stamp at 1500 and a floor of 1700, the time is 1701.
// The lock is held across the write, so stamps reach the file in the order they are given out.
std::optional<JournalClock::Stamp> JournalClock::next(JournalMillis floor) {
  std::lock_guard<std::mutex> hold(guard_);
  Stamp stamp{std::max({clock_(), last_.when + 1, floor + 1}), last_.sequence + 1};
  // Two 64-bit numbers need at most 20 characters each, so with the space, the newline and the
  // final zero the line fits in 43 bytes.
  char line[64];
  std::snprintf(line, sizeof line, "%llu %lld\n", static_cast<unsigned long long>(stamp.sequence),
                static_cast<long long>(stamp.when));
  std::string error;
  if (!foundation::safe_write_file(path_, line, &error)) {
    foundation::log_error("REPLICATE: Failed to keep the journal clock {%s}: %s", path_.c_str(), error.c_str());
    return std::nullopt;
  }
  // Moved only after the file is written: a stamp whose state could not be kept is not handed out,
  // and a restart does not fall behind one that was.
  last_ = stamp;
  return stamp;
}

// The clock path is read from the member settings_, as the parameter has been moved from by then.
// settings_ must therefore stay declared before clock_ in the class.
Journal::Journal(MirrorSettings settings, std::string bins_root, MillisClock clock)
    : settings_(std::move(settings)),
      bins_root_(std::move(bins_root)),
      clock_(foundation::path_join(settings_.base_directory, kClockFile), std::move(clock)) {}

std::string Journal::partner_directory(const MirrorPartner& partner) const {
  return foundation::path_join(settings_.base_directory, partner.tag);
}

// Run this before the first offer. The sweep below would also delete the pending files of a change
// in progress, and until the clock is loaded new stamps do not take the stored one into account.
bool Journal::open(std::string& error) {
  const std::string& base = settings_.base_directory;
  if (foundation::create_directory(base + "/", true) == 0 ||
      foundation::create_directory(foundation::path_join(base, change_file::kIncomingDirectory) + "/", true) == 0) {
    error = "Failed to create the replication directory " + base;
    return false;
  }
  for (const MirrorPartner& partner : settings_.partners) {
    std::string directory = partner_directory(partner);
    if (foundation::create_directory(directory + "/", true) == 0) {
      error = "Failed to create " + directory;
      return false;
    }
    for (const std::string& left : foundation::list_directory(directory, std::string("*") +
                                                              change_file::kPendingExtension,
                                                              foundation::kListFiles, true)) {
      foundation::log_info("REPLICATE: [%s] Removing a change left pending by a crash: %s", partner.tag.c_str(),
                           left.c_str());
      foundation::remove_file(left);
    }
  }
  clock_.load();
  return true;
}

// Switching off affects new offers only; finish does not look at the flag, so a change already
// offered is still completed or withdrawn.
void Journal::set_active(bool active) {
  std::lock_guard<std::mutex> hold(guard_);
  active_ = active;
}

// Builds the file contents for one record. A removal needs just the DN and the record's size,
// while an add also carries the bytes of values kept in separate files. Nothing is returned when
// the record does not parse or a value file cannot be read, and offer then fails the whole change.
// `partner` serves the log only.
std::optional<std::string> Journal::contents_of(const store::RecordChange& record, const MirrorPartner& partner) {
  if (record.kind == store::RecordChangeKind::Remove) return compose_remove(record.dn, record.record.size());
  auto parsed = store::parse_record(record.record, record.record.size(), 0);
  if (!parsed) return std::nullopt;
  std::vector<ChangeValue> values;
  for (const store::RecordAttribute& attribute : parsed->attributes) {
    for (const store::RecordValue& value : attribute.values) {
      if (!value.in_file) continue;
      // The path is the text before the first zero byte, or all of the data when there is none.
      std::string path(value.data.substr(0, value.data.find('\0')));
      auto bytes = store::read_record_value(value, bins_root_);
      if (!bytes) {
        foundation::log_error("REPLICATE: [%s] Failed to open value file: {%s}", partner.tag.c_str(), path.c_str());
        return std::nullopt;
      }
      values.push_back({path, std::move(*bytes)});
    }
  }
  return compose_add(record.dn, record.record, values);
}

std::optional<Journal::PendingFile> Journal::write_pending(const MirrorPartner& partner, std::string_view contents,
                                                           const JournalClock::Stamp& stamp_value) {
  const JournalClock::Stamp* stamp = &stamp_value;
  std::string directory = foundation::path_join(partner_directory(partner), change_file_hour(stamp->when));
  std::string base = change_file_base_name(settings_.tag, stamp->when, stamp->sequence);
  PendingFile file;
  file.tag = partner.tag;
  file.when = stamp->when;
  // Both names share one directory, so make_final only has to rename a complete file and a partial
  // one never carries the final name.
  file.pending_path = foundation::path_join(directory, base + change_file::kPendingExtension);
  file.final_path = foundation::path_join(directory, base + change_file::kWriterSuffix + change_file::kFinalExtension);
  if (foundation::create_directory(directory + "/", true) == 0) return std::nullopt;
  foundation::SafeFile out;
  if (!out.open(file.pending_path, 0600u) || !out.write(contents) || !out.commit()) {
    foundation::log_error("REPLICATE: [%s] Failed to create temp account {%s}", partner.tag.c_str(),
                          out.error().c_str());
    return std::nullopt;
  }
  return file;
}

bool Journal::make_final(const PendingFile& file) {
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    if (foundation::rename_file(file.pending_path, file.final_path)) {
      // Syncing the directory makes the new name itself last through a power failure, not just the
      // contents.
      platform::sync_directory(foundation::path_directory(file.final_path));
      std::lock_guard<std::mutex> hold(guard_);
      // The cap keeps the counter from overflowing when nobody calls take_written. Blanks are
      // counted too, since they also pass through here.
      if (written_[file.tag] < 1000000) ++written_[file.tag];
      return true;
    }
    foundation::log_error("Failed to renamed: {%.200s} to {%.200s}", file.pending_path.c_str(),
                          file.final_path.c_str());
    std::this_thread::sleep_for(kRetryPause);
  }
  foundation::remove_file(file.pending_path);
  foundation::log_error("REPLICATE: [%s] FILE Failed: {%.200s} to {%.200s}", file.tag.c_str(),
                        file.pending_path.c_str(), file.final_path.c_str());
  return false;
}

// First of two steps: writes pending files for the partners whose pattern matches, which finish
// later renames or deletes. If one cannot be written, those already made for this event are
// removed and an error is returned. An inactive journal or a no_journal change gives success with
// nothing written.
foundation::Result Journal::offer(const store::ChangeEvent& change) {
  {
    std::lock_guard<std::mutex> hold(guard_);
    if (!active_ || change.no_journal) return {};
  }
  std::vector<PendingFile> files;
  auto give_up = [&](const MirrorPartner& partner, const store::RecordChange& record) -> foundation::Result {
    for (const PendingFile& file : files) foundation::remove_file(file.pending_path);
    foundation::log_error("REPLICATE: [%s] FILE Failed (%s) (%s)", partner.tag.c_str(), record.dn.c_str(),
                          record_word(record.kind));
    return {foundation::kLdapOther, "Failed to write the replication change of '" + record.dn + "'"};
  };
  for (const store::RecordChange& record : change.records) {
    // One stamp per record, the same in every partner's copy, so every
    // server orders this change against others of its DN alike.
    std::optional<JournalClock::Stamp> stamp;
    for (const MirrorPartner& partner : settings_.partners) {
      if (!dn_matches_pattern(record.dn, partner.dn_pattern)) continue;
      foundation::log_edebug("MIRROR: Mirroring data 'dn=%s'", record.dn.c_str());
      auto contents = contents_of(record, partner);
      if (!contents) return give_up(partner, record);
      // The stamp is drawn at the first partner that matches, so a record no partner takes uses
      // none. Two records that each go to two partners make four files with two stamps.
      if (!stamp) {
        JournalMillis floor = 0;
        if (stamps_) {
          // The DN's last writer may be another server whose clock runs ahead. Its time as the
          // floor makes this local change the later one.
          if (auto last = stamps_->stamp_of(record.dn)) floor = last->when;
        }
        stamp = clock_.next(floor);
        if (!stamp) return give_up(partner, record);
      }
      auto file = write_pending(partner, *contents, *stamp);
      if (!file) return give_up(partner, record);
      file->dn = record.dn;
      files.push_back(std::move(*file));
      foundation::log_debug("REPLICATE: [%s] %s : %s", partner.tag.c_str(),
                            record.kind == store::RecordChangeKind::Add ? "Add" : "Del", record.dn.c_str());
    }
  }
  if (files.empty()) return {};
  std::lock_guard<std::mutex> hold(guard_);
  // The key is the event's address, so finish must be given the same object, still alive, and not
  // a copy.
  pending_[&change] = std::move(files);
  return {};
}

void Journal::finish(const store::ChangeEvent& change, bool committed) {
  std::vector<PendingFile> files;
  {
    std::lock_guard<std::mutex> hold(guard_);
    auto found = pending_.find(&change);
    if (found == pending_.end()) return;
    // The list is moved out so that the lock is free before the loop: make_final locks guard_
    // itself, and a std::mutex locked twice by one thread would hang.
    files = std::move(found->second);
    pending_.erase(found);
  }
  for (const PendingFile& file : files) {
    if (!committed) {
      foundation::remove_file(file.pending_path);
      continue;
    }
    if (!make_final(file)) {
      foundation::log_error("REPLICATE: [%s] FILE Rename Failed (%s) (%s)", file.tag.c_str(), change.dn.c_str(),
                            "commit");
    }
    // The stamp is recorded under this server's tag after the commit, so a withdrawn change does
    // not count as the DN's last writer. Copies for several partners record the same stamp again.
    if (stamps_ && !file.dn.empty()) stamps_->record(file.dn, {file.when, settings_.tag});
  }
}

// A blank belongs to no store change, so it skips pending_ and is made final at once. It draws on
// the same clock as real changes, which places it after those stamped before it.
bool Journal::write_blank(const MirrorPartner& partner) {
  auto stamp = clock_.next();
  std::optional<PendingFile> file;
  if (stamp) file = write_pending(partner, compose_blank(), *stamp);
  if (!file) {
    foundation::log_error("REPLICATE: [%s] FILE Failed (BLANK)", partner.tag.c_str());
    return false;
  }
  if (!make_final(*file)) {
    foundation::log_error("REPLICATE: [%s] FILE Rename Failed (BLANK)", partner.tag.c_str());
    return false;
  }
  return true;
}

// Reads and resets in one locked step, so a file finished meanwhile counts towards the next call.
// After three files the answer is 3, and then 0 until another is written.
int Journal::take_written(const std::string& tag) {
  std::lock_guard<std::mutex> hold(guard_);
  auto found = written_.find(tag);
  if (found == written_.end()) return 0;
  int count = found->second;
  written_.erase(found);
  return count;
}

}  // namespace kestrune::replication
