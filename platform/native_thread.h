// Kernel threads with a chosen stack size and a visible name. The standard
// thread type can set neither, and the server's threads need both: a stack
// that holds page buffers and deep decoders, and names in ps/top/gdb.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::platform {

struct NativeThread {
  unsigned long id = 0;  // the pthread_t, opaque
  bool valid = false;
};

// Starts entry(argument) on a new thread with at least `stack_size` bytes of
// stack. False (with errno's value in *error) when it cannot be created.
bool start_native_thread(std::size_t stack_size, void (*entry)(void*), void* argument,
                         NativeThread& thread, int* error);
bool join_native_thread(NativeThread& thread);
bool detach_native_thread(NativeThread& thread);

// True when `thread` is the calling thread (joining it would deadlock).
bool is_current_native_thread(const NativeThread& thread);

// Names the calling thread; the kernel keeps the first 15 octets.
void set_current_thread_name(std::string_view name);

}  // namespace kestrune::platform
