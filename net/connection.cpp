// Connection record operations used by every protocol thread, and the
// listener-side statistics kept when a connection ends.
#include "net/connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/named_locks.h"

namespace kestrune::net {
namespace {

constexpr std::chrono::milliseconds kStopStep{10};
constexpr std::chrono::milliseconds kStopLimit{10000};

void no_channel() { foundation::log_error("XModule has not Connection setup???\n"); }

}  // namespace

std::size_t Module::connection_count() const {
  foundation::NamedLockGuard guard(foundation::kLockSessionModule);
  return connections.size();
}

// Copies the list while the lock is held. The shared pointers in the copy keep each record alive
// after mark_shut_down has taken it off the module, so a caller can go through it without the
// lock.
std::vector<std::shared_ptr<Connection>> Module::connection_snapshot() const {
  foundation::NamedLockGuard guard(foundation::kLockSessionModule);
  return connections;
}

std::deque<AddressStats> Module::address_snapshot() const {
  foundation::NamedLockGuard guard(foundation::kLockSessionModule);
  return address_stats;
}

// Has to run on the thread that serves the connection, because the identity stored is that of the
// calling thread and acknowledged_stop later compares against it.
void Connection::mark_started() {
  set_status("Starting Up");
  start_time = std::time(nullptr);
  thread_identity = foundation::current_thread_identity();
  identity = foundation::identity_text(thread_identity);
  owner_thread_id_ = thread_identity.thread_id;
  running = 1;
}

void Connection::mark_shut_down() {
  // The exchange lets just the first caller through, even when two threads arrive together, so
  // statistics and the admission count are settled once.
  if (shut_down_.exchange(true)) return;
  set_status("Shuting Down");
  running = 0;
  if (module) {
    foundation::NamedLockGuard guard(foundation::kLockSessionModule);
    auto& list = module->connections;
    auto found = std::find_if(list.begin(), list.end(), [this](const auto& item) { return item.get() == this; });
    if (found != list.end()) {
      list.erase(found);
      auto& stats = module->address_stats;
      auto same = std::find_if(stats.begin(), stats.end(), [this](const AddressStats& item) {
        // Sizes are compared first because std::equal with three iterators reads as many
        // characters from remote as the item has. Letter case is ignored, so FE80::1 and fe80::1
        // share one entry.
        return item.address.size() == remote.size() &&
               std::equal(item.address.begin(), item.address.end(), remote.begin(), [](char a, char b) {
                 return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
      });
      AddressStats record;
      if (same != stats.end()) {
        record = *same;
        stats.erase(same);
      } else {
        record.address = remote;
      }
      record.last_seen = std::time(nullptr);
      record.connections += 1;
      if (channel) {
        record.bytes_in += channel->bytes_in();
        record.bytes_out += channel->bytes_out();
      }
      // With pass_conn_count at 100, a 101st address pushes out the one at the back, seen longest
      // ago. Zero or a negative value empties the list, and the max keeps a negative from turning
      // into a huge unsigned size.
      stats.push_front(std::move(record));
      while (stats.size() > static_cast<std::size_t>(std::max(module->pass_conn_count, 0))) stats.pop_back();
    }
  }
  if (admission_counted && module && module->admission) {
    module->admission->release_connection(module_name, remote);
    admission_counted = false;
  }
  // Off the list first: a closer that found this record under the lock may
  // still interrupt its channel, never after it is closed here.
  if (channel) channel->close();
}

void Connection::set_status(std::string_view text) {
  std::string upper(text.substr(0, std::min(text.size(), kStatusLength)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::lock_guard guard(status_lock_);
  status_ = std::move(upper);
}

std::string Connection::status() const {
  std::lock_guard guard(status_lock_);
  return status_;
}

std::optional<std::string> Connection::setting(std::string_view name) const {
  // The store guards its own reads (the LDAP_INI lock of old), so none here.
  if (settings == nullptr) return std::nullopt;
  return settings->get(name);
}

std::string Connection::remote_address() {
  if (!channel) {
    no_channel();
    return {};
  }
  return channel->remote_address();
}

std::string Connection::local_address() {
  if (!channel) {
    no_channel();
    return {};
  }
  return channel->local_address();
}

std::string Connection::last_error() {
  if (!channel) {
    no_channel();
    return {};
  }
  return channel->last_error();
}

int Connection::write(const void* bytes, long length) {
  if (!channel) {
    no_channel();
    return -1;
  }
  return channel->write(bytes, length, true);
}

int Connection::print(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return 0;
  // vsnprintf returns the length the full text would have had, so a result of 2000 is brought down
  // to the 1023 bytes that are in the buffer, without the closing zero.
  return write(text, std::min<long>(length, static_cast<long>(sizeof text - 1)));
}

std::optional<std::string> Connection::read_line(std::size_t maximum) {
  if (!channel) {
    no_channel();
    return std::nullopt;
  }
  auto line = channel->read_line(true);
  // The rest of an overlong line is dropped, not kept for the next call: with a maximum of 10, a
  // 25-byte line loses its last 15 bytes.
  if (line && line->size() > maximum) line->resize(maximum);
  return line;
}

void Connection::set_read_timeout(int seconds, int microseconds) {
  if (!channel) {
    no_channel();
    return;
  }
  channel->set_timeout(seconds, microseconds);
}

bool Connection::check_password(PasswordOutcome outcome) {
  if (!module || !module->admission) return true;
  return module->admission->check_password(module_name, remote, outcome);
}

bool acknowledged_stop(Connection& connection) {
  int expected = 0;
  // Word 0 means no stop asked, 1 asked, -1 finished. The compare-exchange lets one closer move it
  // from 0 to 1; one that finds 1 or -1 returns at once.
  if (!connection.stop_word.compare_exchange_strong(expected, 1)) return false;
  // A thread that closes its own connection would wait for an answer only it
  // can give.
  bool own_thread = connection.owner_thread_id_.load() == foundation::current_thread_identity().thread_id;
  if (!own_thread) {
    auto waited = std::chrono::milliseconds(0);
    // Polls every 10 ms for up to 1000 rounds. It also ends when running drops to 0, since a
    // thread that has shut down may never answer.
    while (connection.stop_word.load() == 1 && connection.running.load() != 0 && waited < kStopLimit) {
      std::this_thread::sleep_for(kStopStep);
      waited += kStopStep;
    }
  }
  // Stored even after a time-out: it releases a thread waiting in answer_closer and makes later
  // stop_acknowledge calls return true.
  connection.stop_word = -1;
  return true;
}

void answer_closer(Connection& connection) {
  int asked = 1;
  if (!connection.stop_word.compare_exchange_strong(asked, 0)) return;
  auto waited = std::chrono::milliseconds(0);
  while (connection.stop_word.load() == 0 && waited < kStopLimit) {
    std::this_thread::sleep_for(kStopStep);
    waited += kStopStep;
  }
}

bool stop_acknowledge(Connection& connection) {
  int asked = 1;
  if (connection.stop_word.compare_exchange_strong(asked, 0)) return true;
  // A closer that gave up waiting has left -1, which still tells the thread to end; 0 lets it
  // carry on.
  return connection.stop_word.load() != 0;
}

}  // namespace kestrune::net
