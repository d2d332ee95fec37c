// The thread registry. Records are kept in registration order, which is the
// order the console and the status pages list them in (main thread first).
#include "foundation/thread_registry.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "foundation/log.h"

namespace kestrune::foundation {

namespace {

// Keeps a mutex-guarded list of thread records and turns it into log or console lines. The free
// functions act for the calling thread on one process-wide registry, while the class methods take
// the identity they work on. Changes to the list are made under guard_, but lines are handed out
// from copies or removed records after it is released, so a writer or sink may call back into the
// registry without deadlock. A thread has to register first, since a status or title for an
// unknown identity is dropped.
std::string cut_status(std::string_view status) {
  return std::string(status.substr(0, std::min(status.size(), kThreadStatusMax)));
}

}  // namespace

ThreadRegistry::ThreadRegistry(Writer writer) : writer_(std::move(writer)) {}

void ThreadRegistry::write(int level, const std::string& line) const {
  if (writer_) {
    writer_(level, line);
  } else {
    // The line goes through "%s" because titles and statuses may hold percent signs, which would
    // otherwise be read as conversions.
    log_write(level, "%s", line.c_str());
  }
}

void ThreadRegistry::register_thread(std::string_view title, const ThreadIdentity& who) {
  std::lock_guard<std::mutex> lock(guard_);
  // No search for an earlier record is made, so an identity can be listed twice; later status and
  // title changes then reach the older record.
  records_.push_back(ThreadRecord{who, std::string(title), std::string()});
}

void ThreadRegistry::set_status(std::string_view status, const ThreadIdentity& who) {
  std::lock_guard<std::mutex> lock(guard_);
  for (ThreadRecord& record : records_) {
    if (record.identity == who) {
      record.status = cut_status(status);
      return;
    }
  }
}

void ThreadRegistry::set_title(std::string_view title, const ThreadIdentity& who) {
  std::lock_guard<std::mutex> lock(guard_);
  for (ThreadRecord& record : records_) {
    if (record.identity == who) {
      record.title = std::string(title);
      return;
    }
  }
}

void ThreadRegistry::unregister(const ThreadIdentity& who) {
  std::vector<ThreadRecord> removed;
  {
    std::lock_guard<std::mutex> lock(guard_);
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->identity == who) {
        removed.push_back(std::move(*it));
        // erase returns the record after the removed one, so the iterator moves on by itself here
        // and the rest keep their order.
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Written outside the guard: the log may itself be busy with a dump.
  for (const ThreadRecord& record : removed) {
    // snprintf cuts a line that is too long for the buffer, which a very long title can cause.
    char line[1200];
    std::snprintf(line, sizeof line, "THREAD_LIST: %s - %s - %s [EXIT]", identity_text(record.identity).c_str(),
                  record.title.c_str(), record.status.c_str());
    write(kLogDebug, line);
  }
}

void ThreadRegistry::dump(const std::function<void(const std::string&)>& line_sink) const {
  for (const ThreadRecord& record : snapshot()) {
    char line[1200];
    std::snprintf(line, sizeof line, "THREAD_LIST: %-10s - %s - %s", identity_text(record.identity).c_str(),
                  record.title.c_str(), record.status.c_str());
    line_sink(line);
  }
}

void ThreadRegistry::dump(int level) const {
  dump([&](const std::string& line) { write(level, line); });
}

std::vector<ThreadRecord> ThreadRegistry::snapshot() const {
  std::lock_guard<std::mutex> lock(guard_);
  return records_;
}

ThreadRegistry& thread_registry() {
  static ThreadRegistry* registry = new ThreadRegistry();
  return *registry;
}

void thread_register(std::string_view title) { thread_registry().register_thread(title); }

void thread_register_for_signals(std::string_view title) { thread_registry().register_thread(title); }

void thread_set_status(const char* format, ...) {
  // The extra byte holds the terminator, so vsnprintf cuts at the same 511 characters as
  // set_status. Formatting is done before the guard is taken.
  char status[kThreadStatusMax + 1];
  va_list values;
  va_start(values, format);
  std::vsnprintf(status, sizeof status, format, values);
  va_end(values);
  thread_registry().set_status(status);
}

void thread_set_title(std::string_view title) { thread_registry().set_title(title); }

bool thread_retitle_or_register(std::string_view title) {
  const ThreadIdentity self = current_thread_identity();
  for (const auto& record : thread_registry().snapshot()) {
    if (record.identity == self) {
      thread_set_title(title);
      return false;
    }
  }
  thread_register(title);
  return true;
}

void thread_unregister() { thread_registry().unregister(); }

void thread_dump(int level) { thread_registry().dump(level); }

}  // namespace kestrune::foundation
