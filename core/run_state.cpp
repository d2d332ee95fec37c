// The run state words. Plain atomics: they are set by any thread and read by
// the run loop, and no lock is ever needed to read them.
#include "core/run_state.h"

namespace kestrune::core {

RunState& run_state() {
  static RunState state;
  return state;
}

void request_stop(int restart_code) {
  run_state().restart.store(restart_code);
  run_state().stop.store(1);
}

bool stop_requested() { return run_state().stop.load() != 0; }

void set_main_identity(const foundation::ThreadIdentity& identity) {
  run_state().main_process_id.store(identity.process_id);
  run_state().main_thread_id.store(identity.thread_id);
}

foundation::ThreadIdentity main_identity() {
  return {run_state().main_process_id.load(), run_state().main_thread_id.load()};
}

}  // namespace kestrune::core
