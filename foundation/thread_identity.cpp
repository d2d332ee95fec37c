// Thread identity from the kernel's process and thread ids.
#include "foundation/thread_identity.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace kestrune::foundation {

namespace {

// Every lock, log line and status change asks for the identity; the two
// system calls behind it were a measurable share of each request. A thread's
// ids never change, except in the child of a fork, which starts a new
// generation so that its one thread asks the kernel again.
std::atomic<unsigned> g_fork_generation{0};
const int g_fork_hook = pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });

struct CachedIdentity {
  ThreadIdentity identity;
  unsigned generation = 0;
  bool known = false;
};
thread_local CachedIdentity t_identity;

}  // namespace

ThreadIdentity current_thread_identity() {
  (void)g_fork_hook;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (!t_identity.known || t_identity.generation != generation) {
    t_identity.identity = ThreadIdentity{static_cast<int>(getpid()), static_cast<int>(gettid())};
    t_identity.generation = generation;
    t_identity.known = true;
  }
  return t_identity.identity;
}

std::string identity_text(const ThreadIdentity& identity) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%d", identity.process_id, identity.thread_id);
  return text;
}

}  // namespace kestrune::foundation
