// Local zone and thread CPU clock from POSIX: localtime_r/tm_gmtoff and
// clock_gettime(CLOCK_THREAD_CPUTIME_ID); both are safe on many threads.
#include "platform/local_zone.h"

#include <ctime>

namespace kestrune::platform {

int local_offset_seconds(std::int64_t instant) {
  std::time_t t = static_cast<std::time_t>(instant);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) return 0;
  return static_cast<int>(fields.tm_gmtoff);
}

double thread_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kestrune::platform
