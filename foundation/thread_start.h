// The one way this server starts a thread: create_thread names it (as far as
// the kernel's 15 characters allow), gives it a real stack, registers it with
// the thread registry under its title for the length of its body, and hands
// back a ThreadHandle through which it can be asked to stop and joined.
//
// Bodies check the stop request between units of work and sleep through
// StopRequest::wait_for, so a stop never waits out a long pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune::foundation {

// Large enough for template expansion and the BER decoder's recursion; the
// old 5000-byte request would not hold a single page buffer.
inline constexpr std::size_t kThreadStackSize = 1024 * 1024;

// Shared between a thread and its handle; outlives whichever ends first.
class StopRequest {
 public:
  void request();
  bool requested() const;
  // Sleeps up to `limit` or until a stop is requested; true when requested.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  mutable std::mutex guard_;
  std::condition_variable changed_;
  bool requested_ = false;
};

using ThreadBody = std::function<void(StopRequest& stop)>;

class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&& other) noexcept;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  // Asks the thread to stop and joins it, unless it was detached.
  ~ThreadHandle();

  // False when the thread could not be created (the body never runs).
  bool started() const { return state_ != nullptr; }
  void request_stop();
  bool stop_requested() const;
  // True once the body has returned.
  bool finished() const;
  // Waits up to `limit` for the body to return; true when it has.
  bool wait_finished(std::chrono::milliseconds limit) const;
  void join();
  // For threads that outlive their starter; the shared state stays alive.
  void detach();

  struct State;  // shared by the handle and the running thread (thread_start.cpp)

 private:
  friend ThreadHandle create_thread(std::string title, ThreadBody body, std::size_t stack_size);
  std::shared_ptr<State> state_;
  bool joined_or_detached_ = true;
};

// Logs "THREAD: Setting up New Thread: %s", starts the thread and logs
// "THREAD: Is Running: %s". The thread registers `title` before the body runs
// and unregisters when it returns.
ThreadHandle create_thread(std::string title, ThreadBody body, std::size_t stack_size = kThreadStackSize);

}  // namespace kestrune::foundation
