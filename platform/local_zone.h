// The machine's clock and time zone: the local offset from UTC and the CPU
// time of the calling thread. These are the only clock facts the server needs
// from the operating system; everything else is computed from UTC seconds.
#pragma once

#include <cstdint>

namespace kestrune::platform {

// Seconds east of UTC of the machine's local zone at `instant` (seconds since
// 1970 UTC), from localtime_r's tm_gmtoff; 0 when the zone cannot be read.
int local_offset_seconds(std::int64_t instant);

// CPU seconds used so far by the calling thread (CLOCK_THREAD_CPUTIME_ID).
double thread_cpu_seconds();

}  // namespace kestrune::platform
