// Process-wide run state: the stop flag and restart code that any thread may
// set and the run loop reads once per pass, the main thread's identity, and
// the signal count.
#pragma once

#include <atomic>

#include "foundation/thread_identity.h"

namespace kestrune::core {

// Restart codes read after a run.
inline constexpr int kRestartNone = 0;     // end the process
inline constexpr int kRestartReload = 1;   // run start-up again
inline constexpr int kRestartRestore = 2;  // restore the prepared backup, then start again

// Run modes chosen on the command line.
inline constexpr int kRunNormal = 0;    // an "ldap" module is required
inline constexpr int kRunNoLdap = 1;    // -run, -ldap
inline constexpr int kRunSpawnTest = 2; // -spawn

struct RunState {
  std::atomic<int> stop{0};
  std::atomic<int> restart{kRestartNone};
  std::atomic<int> signal_count{0};
  std::atomic<int> main_process_id{0};
  std::atomic<int> main_thread_id{0};
};

RunState& run_state();

// Sets the stop flag with a restart code: the manager console, the web
// pages, a restore or a replica grab call this.
void request_stop(int restart_code);
bool stop_requested();

void set_main_identity(const foundation::ThreadIdentity& identity);
foundation::ThreadIdentity main_identity();

}  // namespace kestrune::core
