// Thread identity from the kernel's process and thread ids.
#include "foundation/thread_identity.h"

#include <unistd.h>

#include <cstdio>

namespace kestrune::foundation {

ThreadIdentity current_thread_identity() {
  return ThreadIdentity{static_cast<int>(getpid()), static_cast<int>(gettid())};
}

std::string identity_text(const ThreadIdentity& identity) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%d", identity.process_id, identity.thread_id);
  return text;
}

}  // namespace kestrune::foundation
