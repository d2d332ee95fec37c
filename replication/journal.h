// The change journal: one change file per record change for every partner
// whose DN pattern accepts it, fed by the store's two-phase journal seam.
//
// The one idea: a change's files are written (and fsynced) under a pending
// name when the store offers the change, before any bin changes, and become
// visible to the sender - renamed to their final ".dat" name - only once the
// store says it committed; an aborted change deletes them. So a partner never
// receives a change this directory does not hold, and a journal that cannot
// write refuses the change instead of losing it.
//
// Every file takes the next stamp of this server's journal clock: a
// persisted sequence number and a time that never goes backwards
// (max(now, last + 1 ms)), so names of one origin sort in change order even
// within one millisecond or across a clock step back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "replication/change_file.h"
#include "replication/settings.h"
#include "replication/write_stamps.h"
#include "store/change_hooks.h"

namespace kestrune::replication {

// The wall clock in milliseconds; tests give their own.
using MillisClock = std::function<JournalMillis()>;
JournalMillis wall_clock_millis();

// The journal's sequence and time, persisted in B/"journal.state" through
// the durable-write helper before a stamp is handed out.
class JournalClock {
 public:
  struct Stamp {
    JournalMillis when = 0;
    std::uint64_t sequence = 0;
  };
  JournalClock(std::string state_path, MillisClock clock);
  // Reads the last stamp (none: starts at 0).
  void load();
  // The next stamp, later than `floor` too (the last writer of the DN it
  // is for); nothing when it could not be made durable.
  std::optional<Stamp> next(JournalMillis floor = 0);

 private:
  std::mutex guard_;
  std::string path_;
  MillisClock clock_;
  Stamp last_;
};

class Journal : public store::ChangeListener {
 public:
  // `bins_root` is where value files named by records are read from.
  Journal(MirrorSettings settings, std::string bins_root, MillisClock clock = wall_clock_millis);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Creates B, B/"in" and every partner directory, loads the clock and
  // removes pending files a crash left (their change's outcome is unknown;
  // a missed change is found by the checksum comparison, a phantom is not).
  bool open(std::string& error);
  // Off: every change passes without files (mirror clear).
  void set_active(bool active);

  store::ChangeListener* listener() { return this; }
  foundation::Result offer(const store::ChangeEvent& change) override;
  void finish(const store::ChangeEvent& change, bool committed) override;

  // The last writers of DNs: a local change takes a stamp later than its
  // DN's and records it on commit. May stay unset (no ordering kept).
  void set_write_stamps(WriteStamps* stamps) { stamps_ = stamps; }

  // A blank change file for `partner`, written and made final at once.
  bool write_blank(const MirrorPartner& partner);

  // Files made final per partner tag since the last take (the sender's
  // pending count).
  int take_written(const std::string& tag);

  const MirrorSettings& settings() const { return settings_; }
  std::string partner_directory(const MirrorPartner& partner) const;

 private:
  struct PendingFile {
    std::string tag;
    std::string pending_path;
    std::string final_path;
    std::string dn;  // empty for a blank
    JournalMillis when = 0;
  };
  // Writes `contents` under a pending name in the partner's hour directory.
  std::optional<PendingFile> write_pending(const MirrorPartner& partner, std::string_view contents,
                                          const JournalClock::Stamp& stamp);
  bool make_final(const PendingFile& file);
  std::optional<std::string> contents_of(const store::RecordChange& record, const MirrorPartner& partner);

  MirrorSettings settings_;
  std::string bins_root_;
  JournalClock clock_;
  std::mutex guard_;
  bool active_ = true;
  std::map<const store::ChangeEvent*, std::vector<PendingFile>> pending_;
  std::map<std::string, int> written_;
  WriteStamps* stamps_ = nullptr;
};

// Whether `dn` (any spelling) matches a partner's or a `replicate_in` glob:
// the glob is matched case-sensitively against the DN's normal form.
bool dn_matches_pattern(std::string_view dn, std::string_view pattern);

}  // namespace kestrune::replication
