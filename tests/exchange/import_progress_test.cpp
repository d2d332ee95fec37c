// The progress figures and the bar drawn from them: rate, time left and
// share from a snapshot, a pull without a known end, and a watcher on
// another thread reading counts while they are written.
#include "exchange/import_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrune::exchange {
namespace {

TEST(ImportProgress, FiguresAndBarFromASnapshot) {
  struct Case {
    ImportSnapshot snapshot;
    int percent;
    double left;  // negative: unknown
    const char* bar;
  };
  auto at = [](std::uint64_t size, std::uint64_t position, int records, double seconds, bool finished = false) {
    ImportSnapshot s;
    s.size = size;
    s.position = position;
    s.records = records;
    s.seconds = seconds;
    s.finished = finished;
    return s;
  };
  const Case cases[] = {
      {at(1000, 250, 100, 2.0), 25, 6.0,
       "[************--------------------------------------]  25%       50 entries/s     6s left"},
      {at(1000, 0, 0, 0.0), 0, -1,
       "[--------------------------------------------------]   0%        0 entries/s     ?s left"},
      {at(1000, 1000, 400, 4.0, true), 100, 0,
       "[**************************************************] 100%      100 entries/s     0s left"},
      // A file that grew under the reader never shows more than all of it.
      {at(1000, 1500, 10, 1.0), 100, 0,
       "[**************************************************] 100%       10 entries/s     0s left"},
      // A pull: no size, so no share and no time left, only the count and rate.
      {at(0, 0, 300, 3.0), 0, -1, "[300 entries]      100 entries/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.snapshot.percent(), c.percent) << c.bar;
    EXPECT_DOUBLE_EQ(c.snapshot.seconds_left(), c.left) << c.bar;
    EXPECT_EQ(progress_bar_text(c.snapshot), c.bar);
  }
}

TEST(ImportProgress, AWatcherSeesConsistentCountsWhileTheyChange) {
  ImportProgress progress;
  progress.start(10000);
  std::atomic<bool> done{false};
  std::thread feed([&] {
    for (int i = 1; i <= 10000; ++i) progress.update(static_cast<std::uint64_t>(i), i, i, 0, 0, 0, 0);
    progress.finish();
    done = true;
  });
  // Every copy is of one update: added always equals records and position.
  int last = 0;
  while (!done) {
    ImportSnapshot seen = progress.snapshot();
    ASSERT_EQ(seen.added, seen.records);
    ASSERT_EQ(seen.position, static_cast<std::uint64_t>(seen.records));
    ASSERT_GE(seen.records, last);
    last = seen.records;
  }
  feed.join();
  ImportSnapshot end = progress.snapshot();
  EXPECT_TRUE(end.finished);
  EXPECT_EQ(end.added, 10000);
  EXPECT_EQ(end.percent(), 100);
  // A finished run's clock stops: two snapshots agree on its length.
  EXPECT_DOUBLE_EQ(progress.snapshot().seconds, end.seconds);
}

}  // namespace
}  // namespace kestrune::exchange
