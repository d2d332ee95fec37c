// LargeCounter: the three-part counter behind byte and connection totals,
// kept in parts of a million so its texts ("%d%06d%06d", "12M") are exact
// decimal numbers on every platform the status pages were written for.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::foundation {

struct LargeCounter {
  int overflow = 0;  // set once the top part passes 1000000000; then frozen
  int units = 0;     // 0..999999
  int millions = 0;  // 0..999999
  int top = 0;       // millions of millions

  void reset() { *this = LargeCounter{}; }
  // Negative amounts are ignored: the counters only count up.
  void add(std::int64_t n);
  void add(const LargeCounter& other);

  // The exact decimal number.
  std::string text() const;
  // "%dT", "%dM", "%dk" (units/1000 when units exceed 1000) or "%d".
  std::string short_text() const;
};

}  // namespace kestrune::foundation
