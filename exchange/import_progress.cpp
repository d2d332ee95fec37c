// The import's shared counts and the text of its progress bar; see
// import_progress.h.
#include "exchange/import_progress.h"

#include <algorithm>
#include <cstdio>

namespace kestrune::exchange {

// Keeps the running totals of an import behind a mutex and turns copies of them into rate,
// remaining time, percentage and a line of text. The feed calls start(), then update() after its
// records, then finish(); a watcher calls snapshot() at any time and computes from its copy
// without the lock.
double ImportSnapshot::entries_per_second() const {
  // Under a millisecond of work says nothing about the rate yet.
  return seconds < 0.001 ? 0.0 : records / seconds;
}

double ImportSnapshot::seconds_left() const {
  if (finished) return 0;
  if (size == 0 || position == 0) return -1;
  if (position >= size) return 0;
  // Assumes the rest is read at the pace so far: 250 of 1000 octets in 10 seconds leave 10 * 750 /
  // 250 = 30 seconds.
  return seconds * static_cast<double>(size - position) / static_cast<double>(position);
}

int ImportSnapshot::percent() const {
  if (size == 0) return finished ? 100 : 0;
  // Rounds down, and a position past the end still gives 100.
  return static_cast<int>(std::min<std::uint64_t>(position, size) * 100 / size);
}

void ImportProgress::start(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  // Clears the finished mark and counts of an earlier run, so one object can serve several
  // imports.
  counts_ = ImportSnapshot{};
  counts_.size = size;
  started_ = std::chrono::steady_clock::now();
}

void ImportProgress::update(std::uint64_t position, int records, int added, int deleted, int modified, int skipped,
                            int failed) {
  // The arguments are totals that replace the old ones, not increments.
  std::lock_guard lock(mutex_);
  counts_.position = position;
  counts_.records = records;
  counts_.added = added;
  counts_.deleted = deleted;
  counts_.modified = modified;
  counts_.skipped = skipped;
  counts_.failed = failed;
}

void ImportProgress::finish() {
  std::lock_guard lock(mutex_);
  counts_.finished = true;
  counts_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // Lifts the position to the end so that the bar closes at 100 percent.
  if (counts_.size > 0) counts_.position = std::max(counts_.position, counts_.size);
}

ImportSnapshot ImportProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  ImportSnapshot copy = counts_;
  // A running import gets its time at the moment of the copy; a finished one keeps the duration
  // frozen by finish().
  if (!copy.finished) copy.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return copy;
}

std::string progress_bar_text(const ImportSnapshot& snapshot) {
  char line[200];
  if (snapshot.size == 0) {
    std::snprintf(line, sizeof line, "[%d entries] %8.0f entries/s", snapshot.records, snapshot.entries_per_second());
    return line;
  }
  // At 25 percent this is 25 * 50 / 100 = 12 stars, followed by 38 dashes.
  const int stars = snapshot.percent() * kProgressBarWidth / 100;
  const double left = snapshot.seconds_left();
  char left_text[40] = "    ?s left";
  if (left >= 0) std::snprintf(left_text, sizeof left_text, "%5.0fs left", left);
  std::snprintf(line, sizeof line, "[%s%s] %3d%% %8.0f entries/s %s", std::string(stars, '*').c_str(),
                std::string(kProgressBarWidth - stars, '-').c_str(), snapshot.percent(),
                snapshot.entries_per_second(), left_text);
  return line;
}

}  // namespace kestrune::exchange
