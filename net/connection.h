// The records every protocol thread shares with the listener: `Module` (one
// bound listener with its connections and per-address statistics) and
// `Connection` (one accepted connection, owned by its thread). They sit in
// net/ so the LDAP, HTTP, mirror and console handlers can use them without
// reaching into the core, which holds the module type table and the run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/thread_identity.h"
#include "foundation/thread_start.h"
#include "net/channel.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::net {

struct Connection;

enum class PasswordOutcome { kSuccess, kFailure };

// Per-address admission limits; implemented by the core's admission table.
// Shared by the accept thread and every connection thread, so implementations
// guard their own state.
class AdmissionLimits {
 public:
  struct Admission {
    bool admitted = true;
    // False when no rule applied (allow list, no rule): such a connection is
    // never released, so a count is never taken away that was not added.
    bool counted = false;
  };
  virtual ~AdmissionLimits() = default;
  virtual Admission admit_connection(std::string_view identifier, std::string_view address) = 0;
  virtual void release_connection(std::string_view identifier, std::string_view address) = 0;
  // kFailure counts an attempt; kSuccess only checks.
  virtual bool check_password(std::string_view identifier, std::string_view address, PasswordOutcome outcome) = 0;
};

// The operations one module type supplies; any may be null.
struct ModuleOps {
  // Called once per module line of the type after its socket is bound.
  bool (*setup)(const foundation::IniStore& settings) = nullptr;
  // Called when a module of the type is closed.
  void (*clear)() = nullptr;
  // The connection's thread body.
  void (*connection_thread)(Connection& connection) = nullptr;
  // Asks that connection's thread to end; false when it had been asked already.
  bool (*close)(Connection& connection) = nullptr;
  // An administrator command from the console for the target connection.
  int (*process)(Connection& target, Connection& console, std::string_view command) = nullptr;
  // Consulted before the module is bound.
  bool (*ready)() = nullptr;
};

// Per-address statistics of one module, most recently seen first.
struct AddressStats {
  std::string address;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t connections = 0;
  std::time_t last_seen = 0;
};

// A started connection thread with the record it serves; reaped by the
// accept thread once finished, joined when the module closes.
struct ConnectionThread {
  foundation::ThreadHandle thread;
  std::shared_ptr<Connection> connection;
};

struct Module : std::enable_shared_from_this<Module> {
  std::string type;
  std::string address;
  int port = 0;
  int timeout_seconds = 3600;
  // Also the listen backlog. Set to 0 while closing: no new connections.
  std::atomic<int> max_connections{0};
  std::string name;
  std::optional<std::string> allow_list;
  int pass_conn_count = 100;
  Channel listener;
  // The store the module was made from; outlives the module (run loop).
  const foundation::IniStore* settings = nullptr;
  ModuleOps ops;
  std::time_t start_time = 0;
  std::atomic<std::uint64_t> accepted{0};
  // Null admits everything.
  std::shared_ptr<AdmissionLimits> admission;

  // `connections` and `address_stats` of every module are guarded by the
  // LDAP_S_MODULE named lock (foundation/named_locks.h).
  std::vector<std::shared_ptr<Connection>> connections;
  std::deque<AddressStats> address_stats;
  // Touched only by the thread that accepts and closes.
  std::vector<ConnectionThread> threads;

  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::size_t connection_count() const;
  std::vector<std::shared_ptr<Connection>> connection_snapshot() const;
  std::deque<AddressStats> address_snapshot() const;
};

// Status texts are kept at most this long, in upper case.
inline constexpr std::size_t kStatusLength = 511;

struct Connection {
  std::string module_name;
  foundation::ThreadIdentity thread_identity;
  std::string identity;  // "%d:%d" of thread_identity
  std::time_t start_time = 0;
  const foundation::IniStore* settings = nullptr;
  std::unique_ptr<Channel> channel;
  // Set by the module type's thread: the state its close operation uses.
  std::atomic<void*> private_data{nullptr};
  std::atomic<int> running{0};
  // 1 when the module is being closed.
  std::atomic<int> stop_request{0};
  // The acknowledged stop handshake of the console and mirror types.
  std::atomic<int> stop_word{0};

  // The module serving this connection; kept alive while the thread runs.
  std::shared_ptr<Module> module;
  std::string remote;  // remote address taken at accept, for release and statistics
  bool admission_counted = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Status "Starting Up", start time, thread identity, running 1.
  void mark_started();
  // Status "Shuting Down", running 0, off the module's list with its
  // statistics updated, admission count released, channel closed. Later calls
  // do nothing, so a thread body and its starter may both call it.
  void mark_shut_down();

  void set_status(std::string_view text);
  std::string status() const;

  std::optional<std::string> setting(std::string_view name) const;

  // Forwarders to the channel; on a record without one they log
  // "XModule has not Connection setup???" and fail.
  std::string remote_address();
  std::string local_address();
  std::string last_error();
  int write(const void* bytes, long length);
  int write_text(std::string_view text) { return write(text.data(), static_cast<long>(text.size())); }
  // Formats at most 1023 bytes and writes them.
  [[gnu::format(printf, 2, 3)]] int print(const char* format, ...);
  // A line of at most `maximum` bytes (longer ones are cut), or none.
  std::optional<std::string> read_line(std::size_t maximum);
  void set_read_timeout(int seconds, int microseconds);

  // The per-address password-guess limit of the module (true: go ahead).
  bool check_password(PasswordOutcome outcome);

 private:
  mutable std::mutex status_lock_;
  std::string status_;
  std::atomic<bool> shut_down_{false};
  // Thread id of the record's thread, readable by closers on other threads.
  std::atomic<int> owner_thread_id_{0};
  friend bool acknowledged_stop(Connection& connection);
};

// Close operation of the types that use the acknowledged stop: sets the stop
// word to 1 and waits (at most 10 s) for the thread to answer by setting it
// back to 0, then sets it to -1. False when it was already non-zero. Called
// on the connection's own thread it does not wait for itself.
bool acknowledged_stop(Connection& connection);

// Thread side of the acknowledged stop: true when a stop was asked for
// (answering it), so the thread should end.
bool stop_acknowledge(Connection& connection);
// Thread side at its end: answers a closer waiting in acknowledged_stop
// (word 1 -> 0) and waits, at most as long as the closer does, until it has
// finished (-1). A word no closer set needs no answer.
void answer_closer(Connection& connection);

}  // namespace kestrune::net
