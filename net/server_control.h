// What code below core may ask of the running server: stop or restart it,
// look at its listener modules with their connections and at the admission
// table, and hold the store still while a backup copies it.
//
// The one idea: core owns the run loop, the module set and the admission
// table, and nothing may include core; so core installs one ServerControl
// here when it starts serving and takes it away when it stops, and the web
// pages, the backup manager and the replica grab call through it. Every
// answer is a copy: no caller holds a lock of the core or a pointer into it.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::net {

// Restart codes of a stop request.
inline constexpr int kStopEnd = 0;      // end the process
inline constexpr int kStopReload = 1;   // run start-up again
inline constexpr int kStopRestore = 2;  // restore the prepared backup, then start again

struct ConnectionSnapshot {
  std::string identity;  // thread identity "%d:%d"
  std::string remote;    // client address
  std::string local;     // the address it was accepted on
  std::string status;
  std::time_t start_time = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
};

// What one address did on a module over the run, from its closed connections.
struct AddressStatsSnapshot {
  std::string address;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t connections = 0;
  std::time_t last_seen = 0;
};

struct ModuleSnapshot {
  std::string type;
  std::string name;
  std::string address;
  int port = 0;
  int max_connections = 0;
  int timeout_seconds = 0;
  std::optional<std::string> allow_list;
  std::time_t start_time = 0;
  std::uint64_t accepted = 0;
  std::vector<ConnectionSnapshot> connections;
  std::vector<AddressStatsSnapshot> past;  // most recently seen first
};

// One admission rule per module identifier (the name token of a module
// line); zero or less means no limit. The core's admission table keeps its
// rules in this very form.
struct AdmissionRule {
  std::string identifier;
  int max_connections = 0;
  int rate_count = 0;
  int rate_window = 0;
  int rate_block = 0;
  int pass_count = 0;
  int pass_window = 0;
  int pass_block = 0;
};

// The counters of one address for one module identifier.
struct AdmissionAddressSnapshot {
  std::string address;
  std::string identifier;
  int current_connections = 0;
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
  std::time_t block_until = 0;
  std::time_t window_start = 0;
  int window_count = 0;
  std::time_t pass_block_until = 0;
  std::time_t pass_window_start = 0;
  int pass_window_count = 0;
};

struct AdmissionSnapshot {
  std::vector<AdmissionRule> rules;
  std::vector<AdmissionAddressSnapshot> addresses;
};

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Sets the run loop's stop flag with `restart_code` (kStop*); the loop
  // closes the modules and, for 1 and 2, starts again. `reason` is logged.
  virtual void request_stop(int restart_code, std::string_view reason) = 0;
  // The restart code asked for so far in this run (kStopEnd when none).
  virtual int restart_code() const = 0;
  virtual std::vector<ModuleSnapshot> modules() const = 0;
  // The module lines whose bind failed, as written.
  virtual std::vector<std::string> failed_modules() const = 0;
  // Asks every connection whose thread identity is `identity` to end through
  // its module type's close operation; the number asked. Returns at once.
  virtual int close_connection(std::string_view identity) = 0;
  virtual AdmissionSnapshot admission() const = 0;
  // Refuses every change to the store with 51 and `reason` ("Database is
  // currently READONLY - ..."), and returns once no change is running any
  // more. False when there is no store or it is held already (by another
  // backup, a restore or a grab): the caller must not unlock it then.
  virtual bool lock_store(std::string_view reason) = 0;
  // Lets changes in again after a lock_store that answered true.
  virtual void unlock_store() = 0;
};

// Installs `control` (null removes it) and returns the previous one. The
// installer keeps it live until it removes it again.
ServerControl* install_server_control(ServerControl* control);

// The control in force, or null when no server is running (one-shot
// commands, tests without a run loop).
ServerControl* server_control();

}  // namespace kestrune::net
