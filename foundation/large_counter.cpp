// LargeCounter arithmetic and texts.
#include "foundation/large_counter.h"

#include <cstdio>

namespace kestrune::foundation {

namespace {
constexpr std::int64_t kMillion = 1000000;
constexpr std::int64_t kTopLimit = 1000000000;
}  // namespace

void LargeCounter::add(std::int64_t n) {
  if (overflow != 0 || n <= 0) return;
  // Carry by division: the parts stay exact for any amount, and a huge one
  // cannot spin a subtract-one-million loop.
  std::int64_t u = units + n % kMillion;
  // Units carry first, so this sum already includes them: adding 2500000 to 700000 units makes u
  // 1200000, hence 3 millions and 200000 units.
  std::int64_t m = millions + (n / kMillion) % kMillion + u / kMillion;
  std::int64_t t = top + n / (kMillion * kMillion) + m / kMillion;
  units = static_cast<int>(u % kMillion);
  millions = static_cast<int>(m % kMillion);
  // The 64-bit sum is tested before narrowing to int; a top of exactly kTopLimit still counts, and
  // one past it pins top at 1000000001.
  if (t > kTopLimit) {
    top = static_cast<int>(kTopLimit) + 1;
    overflow = 1;
    return;
  }
  top = static_cast<int>(t);
}

void LargeCounter::add(const LargeCounter& other) {
  if (overflow != 0) return;
  // Overflow is contagious: the flag passes on and this counter's parts keep their last values.
  if (other.overflow != 0) {
    overflow = 1;
    return;
  }
  std::int64_t u = static_cast<std::int64_t>(units) + other.units;
  // Both operands hold parts below a million, so each carry is at most 1.
  std::int64_t m = static_cast<std::int64_t>(millions) + other.millions + u / kMillion;
  std::int64_t t = static_cast<std::int64_t>(top) + other.top + m / kMillion;
  units = static_cast<int>(u % kMillion);
  millions = static_cast<int>(m % kMillion);
  if (t > kTopLimit) {
    top = static_cast<int>(kTopLimit) + 1;
    overflow = 1;
    return;
  }
  top = static_cast<int>(t);
}

std::string LargeCounter::text() const {
  char buffer[48];
  // Lower parts are zero-padded to six digits to keep place value: top 1, millions 2, units 3
  // gives "1000002000003".
  if (top != 0) std::snprintf(buffer, sizeof buffer, "%d%06d%06d", top, millions, units);
  else if (millions != 0) std::snprintf(buffer, sizeof buffer, "%d%06d", millions, units);
  else std::snprintf(buffer, sizeof buffer, "%d", units);
  return buffer;
}

std::string LargeCounter::short_text() const {
  char buffer[32];
  // Division truncates and the largest non-zero part wins: 1999 gives "1k", 12999999 gives "12M",
  // while exactly 1000 stays "1000".
  if (top != 0) std::snprintf(buffer, sizeof buffer, "%dT", top);
  else if (millions != 0) std::snprintf(buffer, sizeof buffer, "%dM", millions);
  else if (units > 1000) std::snprintf(buffer, sizeof buffer, "%dk", units / 1000);
  else std::snprintf(buffer, sizeof buffer, "%d", units);
  return buffer;
}

}  // namespace kestrune::foundation
