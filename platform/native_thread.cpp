// POSIX threads with an explicit stack size and a kernel-visible name.
#include "platform/native_thread.h"

#include <pthread.h>

#include <string>

namespace kestrune::platform {

// Starts, joins, detaches and names pthreads behind an opaque handle, whose valid flag is set by a
// successful start and cleared by the first join or detach, so later ones return false. The id is
// a pthread_t cast to unsigned long and back, which this check keeps lossless.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the opaque id");

bool start_native_thread(std::size_t stack_size, void (*entry)(void*), void* argument, NativeThread& thread,
                         int* error) {
  struct Start {
    void (*entry)(void*);
    void* argument;
  };
  // On the heap because this function may return before the new thread reads it.
  auto* start = new Start{entry, argument};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int result = 0;
  if (stack_size > 0) result = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t id{};
  if (result == 0) {
    result = pthread_create(
        &id, &attributes,
        [](void* raw) -> void* {
          auto* s = static_cast<Start*>(raw);
          const Start copy = *s;
          // Freed before entry runs, so nothing leaks if entry never returns.
          delete s;
          copy.entry(copy.argument);
          return nullptr;
        },
        start);
  }
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    // The new thread never ran, so ownership is still here.
    delete start;
    if (error != nullptr) *error = result;
    thread = NativeThread{};
    return false;
  }
  thread.id = static_cast<unsigned long>(id);
  thread.valid = true;
  return true;
}

bool join_native_thread(NativeThread& thread) {
  if (!thread.valid) return false;
  const bool ok = pthread_join(static_cast<pthread_t>(thread.id), nullptr) == 0;
  thread.valid = false;
  return ok;
}

bool detach_native_thread(NativeThread& thread) {
  if (!thread.valid) return false;
  const bool ok = pthread_detach(static_cast<pthread_t>(thread.id)) == 0;
  thread.valid = false;
  return ok;
}

bool is_current_native_thread(const NativeThread& thread) {
  return thread.valid && pthread_equal(static_cast<pthread_t>(thread.id), pthread_self()) != 0;
}

void set_current_thread_name(std::string_view name) {
  // Linux rejects longer names outright, so "kestrune-worker-12" is cut to "kestrune-worker"
  // first.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kestrune::platform
