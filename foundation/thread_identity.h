// Thread identity: the process id and thread id of a thread, printed "%d:%d".
// It prefixes every log line and names the holder of every lock, so it must be
// cheap and callable from any thread.
#pragma once

#include <string>

namespace kestrune::foundation {

struct ThreadIdentity {
  int process_id = 0;
  int thread_id = 0;

  bool operator==(const ThreadIdentity&) const = default;
};

ThreadIdentity current_thread_identity();

// "%d:%d" with the process id and the thread id.
std::string identity_text(const ThreadIdentity& identity);

}  // namespace kestrune::foundation
