// CPU time used by the calling thread, for the timing lines and status pages.
#pragma once

namespace kestrune::platform {

// Seconds of CPU time (user and system) the calling thread has used.
double thread_cpu_seconds();

}  // namespace kestrune::platform
