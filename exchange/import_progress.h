// How far a running import has come, for whoever watches it: the progress
// bar of the command-line and console imports, and the web status page that
// another thread renders while the feed runs.
//
// The one idea: the feed writes its counts into one ImportProgress under a
// small lock and every watcher takes a copy (a snapshot) of them, so no
// watcher ever reads counts that are being written, and none holds up the
// feed for longer than a copy. The rate and the time left are computed from
// a snapshot, never stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace kestrune::exchange {

struct ImportSnapshot {
  std::uint64_t size = 0;      // octets of the LDIF file; 0 for a pull (no end known)
  std::uint64_t position = 0;  // octets read so far
  int records = 0;             // records (or pulled entries) handled
  int added = 0;
  int deleted = 0;
  int modified = 0;
  int skipped = 0;
  int failed = 0;
  double seconds = 0;  // since the start
  bool finished = false;

  double entries_per_second() const;
  // Estimated from the share of the file read; negative when unknown.
  double seconds_left() const;
  // Of the file read, 0..100; 0 when the size is unknown.
  int percent() const;
};

class ImportProgress {
 public:
  void start(std::uint64_t size);
  // The feed's counts after a record.
  void update(std::uint64_t position, int records, int added, int deleted, int modified, int skipped, int failed);
  void finish();
  ImportSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  ImportSnapshot counts_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

inline constexpr int kProgressBarWidth = 50;

// "[*****-------...]  10%     1234 entries/s     45s left" (with a size), or
// "[...]  1234 entries     1234 entries/s" for a pull, whose end is unknown.
std::string progress_bar_text(const ImportSnapshot& snapshot);

}  // namespace kestrune::exchange
