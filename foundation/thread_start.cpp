// Thread start-up and shutdown. The new thread owns a reference to the shared
// state, so a detached thread, or one whose handle is gone, still has its
// stop request and title. create_thread returns only once the thread is in
// the registry, so a dump taken right after a start lists it.
#include "foundation/thread_start.h"

#include <exception>

#include "foundation/log.h"
#include "foundation/thread_registry.h"
#include "platform/native_thread.h"

namespace kestrune::foundation {

// Runs a body on its own native thread and lets the starter stop, watch and join it through shared
// state. create_thread fills a State, starts run_thread and waits until that thread has
// registered. run_thread then runs the body, drops it, unregisters and marks the state finished,
// in that order, so a finished thread has already left the registry. Stopping is cooperative: the
// handle sets a flag that the body has to check. No lock is held while the body runs or while a
// join waits.
void StopRequest::request() {
  {
    std::lock_guard<std::mutex> lock(guard_);
    requested_ = true;
  }
  changed_.notify_all();
}

bool StopRequest::requested() const {
  std::lock_guard<std::mutex> lock(guard_);
  return requested_;
}

bool StopRequest::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(guard_);
  // The condition is tested before sleeping and after each wake-up, so an earlier request returns
  // true at once and a spurious wake-up does not end the pause.
  return changed_.wait_for(lock, limit, [this] { return requested_; });
}

struct ThreadHandle::State {
  std::string title;
  ThreadBody body;
  StopRequest stop;
  platform::NativeThread native;
  mutable std::mutex guard;
  mutable std::condition_variable changed;
  bool registered = false;
  bool finished = false;

  void mark(bool State::*flag) {
    {
      std::lock_guard<std::mutex> lock(guard);
      this->*flag = true;
    }
    // The caller's own shared_ptr keeps the state alive here, even if a waiter sees the flag and
    // drops its reference first.
    changed.notify_all();
  }
};

namespace {

void run_thread(void* raw) {
  auto* held = static_cast<std::shared_ptr<ThreadHandle::State>*>(raw);
  // The heap-held pointer is taken over and freed first, leaving this local reference to keep the
  // state alive until the thread ends.
  std::shared_ptr<ThreadHandle::State> state = std::move(*held);
  delete held;
  platform::set_current_thread_name(state->title);
  thread_register(state->title);
  state->mark(&ThreadHandle::State::registered);
  // An exception leaving a thread's entry function would end the process. Caught here, it is
  // logged and the thread still unregisters and is marked finished.
  try {
    state->body(state->stop);
  } catch (const std::exception& error) {
    log_error("THREAD: %s ended by an exception: %s", state->title.c_str(), error.what());
  } catch (...) {
    log_error("THREAD: %s ended by an exception", state->title.c_str());
  }
  // Drop the body (and what it captured) before the thread is seen as done.
  state->body = nullptr;
  thread_unregister();
  state->mark(&ThreadHandle::State::finished);
}

}  // namespace

ThreadHandle create_thread(std::string title, ThreadBody body, std::size_t stack_size) {
  log_info("THREAD: Setting up New Thread: %s", title.c_str());
  auto state = std::make_shared<ThreadHandle::State>();
  state->title = std::move(title);
  state->body = std::move(body);
  // The native call passes a plain pointer, so the reference travels in a heap object. Exactly one
  // side deletes it: run_thread after a successful start, or the failure branch below.
  auto* held = new std::shared_ptr<ThreadHandle::State>(state);
  int error = 0;
  platform::NativeThread native;
  if (!platform::start_native_thread(stack_size, run_thread, held, native, &error)) {
    delete held;
    log_error("THREAD: Failed to create thread: %s (%d)", state->title.c_str(), error);
    return ThreadHandle();
  }
  {
    std::unique_lock<std::mutex> lock(state->guard);
    state->native = native;
    // The thread may have registered before this wait begins; the flag is tested first, so that
    // notification cannot be missed.
    state->changed.wait(lock, [&] { return state->registered; });
  }
  log_info("THREAD: Is Running: %s", state->title.c_str());
  ThreadHandle handle;
  handle.state_ = std::move(state);
  handle.joined_or_detached_ = false;
  return handle;
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept
    : state_(std::move(other.state_)), joined_or_detached_(other.joined_or_detached_) {
  other.joined_or_detached_ = true;
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    // The thread being replaced is stopped and joined first, so the assignment can block until its
    // body returns.
    if (!joined_or_detached_) {
      request_stop();
      join();
    }
    state_ = std::move(other.state_);
    joined_or_detached_ = other.joined_or_detached_;
    other.joined_or_detached_ = true;
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (!joined_or_detached_) {
    request_stop();
    join();
  }
}

void ThreadHandle::request_stop() {
  if (state_) state_->stop.request();
}

bool ThreadHandle::stop_requested() const { return state_ && state_->stop.requested(); }

bool ThreadHandle::finished() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lock(state_->guard);
  return state_->finished;
}

bool ThreadHandle::wait_finished(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock<std::mutex> lock(state_->guard);
  return state_->changed.wait_for(lock, limit, [this] { return state_->finished; });
}

void ThreadHandle::join() {
  if (joined_or_detached_ || !state_) return;
  joined_or_detached_ = true;
  platform::NativeThread native;
  {
    // The native handle is copied out and the guard released before joining, because the ending
    // thread needs this guard to mark itself finished; holding it would deadlock.
    std::lock_guard<std::mutex> lock(state_->guard);
    native = state_->native;
  }
  // A thread that drops its own handle cannot wait for itself.
  if (platform::is_current_native_thread(native)) {
    if (!platform::detach_native_thread(native)) log_error("THREAD: Thread close failed\n");
    return;
  }
  platform::join_native_thread(native);
}

void ThreadHandle::detach() {
  if (joined_or_detached_ || !state_) return;
  // state_ is kept, so request_stop and wait_finished still work on a detached thread, while a
  // later join or the destructor does nothing.
  joined_or_detached_ = true;
  platform::NativeThread native;
  {
    std::lock_guard<std::mutex> lock(state_->guard);
    native = state_->native;
  }
  if (!platform::detach_native_thread(native)) log_error("THREAD: Thread close failed\n");
}

}  // namespace kestrune::foundation
