// The thread registry: every running thread with a title and a status text,
// so the log, the manager console and the status pages can show what each
// thread is doing. Threads started through create_thread (thread_start.h) are
// registered and unregistered for their body; a protocol retitles its thread
// with thread_set_title rather than registering a second time.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/thread_identity.h"

namespace kestrune::foundation {

inline constexpr std::size_t kThreadStatusMax = 511;

struct ThreadRecord {
  ThreadIdentity identity;
  std::string title;
  std::string status;
};

class ThreadRegistry {
 public:
  using Writer = std::function<void(int level, const std::string& line)>;
  // Without a writer the lines go to the main log.
  explicit ThreadRegistry(Writer writer = {});
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Adds a record for `who` (normally the calling thread).
  void register_thread(std::string_view title, const ThreadIdentity& who = current_thread_identity());
  // Sets the status (cut to 511 characters) / title of the first record of `who`.
  void set_status(std::string_view status, const ThreadIdentity& who = current_thread_identity());
  void set_title(std::string_view title, const ThreadIdentity& who = current_thread_identity());
  // Removes every record of `who`, logging (debug) each as it goes.
  void unregister(const ThreadIdentity& who = current_thread_identity());

  // One "THREAD_LIST: %-10s - %s - %s" line per record, in registration order.
  void dump(int level) const;
  void dump(const std::function<void(const std::string&)>& line_sink) const;

  std::vector<ThreadRecord> snapshot() const;

 private:
  void write(int level, const std::string& line) const;

  Writer writer_;
  mutable std::mutex guard_;  // plays the part of LDAP_THREAD_LIST
  std::vector<ThreadRecord> records_;
};

// The process's registry, created on first use and never destroyed.
ThreadRegistry& thread_registry();

void thread_register(std::string_view title);
// Signal handlers are process-wide here, installed once by start-up; this
// registers like thread_register.
void thread_register_for_signals(std::string_view title);
[[gnu::format(printf, 1, 2)]] void thread_set_status(const char* format, ...);
void thread_set_title(std::string_view title);
// A protocol's connection thread takes its title: threads started through
// create_thread are registered already and are retitled; any other (a test's)
// registers. True when it registered, so it unregisters when it ends.
bool thread_retitle_or_register(std::string_view title);
void thread_unregister();
void thread_dump(int level);

}  // namespace kestrune::foundation
