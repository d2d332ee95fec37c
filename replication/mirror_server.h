// The mirror protocol server: the "replicate" module's connection thread, a
// line protocol through which a partner logs in, proves its schema equals
// ours, delivers change files, asks for data checksums and takes a whole
// copy for a replica grab.
//
// The one idea: the commands are one table of rows (name, parameters, the
// state bits of which one must be set, handler) and one dispatcher checks
// the row before any handler runs, so no handler repeats a login check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "schema/checksum.h"

namespace kestrune::foundation {
class IniStore;
struct CommandWords;
}
namespace kestrune::net {
struct Connection;
}

namespace kestrune::replication {

struct Mirror;

// Connection state bits.
enum MirrorState : unsigned {
  kStateSalt = 1,
  kStateLoggedIn = 2,
  kStateSchema = 4,
  kStateGrab = 8,
};

struct MirrorSession {
  MirrorSession(net::Connection& on, std::shared_ptr<Mirror> state) : connection(on), mirror(std::move(state)) {}
  net::Connection& connection;
  std::shared_ptr<Mirror> mirror;  // null: replication is off
  unsigned state = 0;
  std::string server_nonce;
  std::string partner_tag;  // the tag the login proved
  schema::SchemaChecksums sums;
  std::optional<std::string> grab_directory;
  std::string grab_stamps;  // the last writers as GRAB found them
  bool end = false;  // QUIT, a failed login or a broken delivery
};

struct MirrorCommand {
  const char* name;
  int parameters;
  unsigned needs;  // 0: none; else one of these bits must be set
  void (*handler)(MirrorSession& session, const foundation::CommandWords& words);
};

// Runs one command line.
void mirror_dispatch(MirrorSession& session, std::string_view line);

// The module type's operations.
bool mirror_module_setup(const foundation::IniStore& settings);
void mirror_module_clear();
void mirror_connection_thread(net::Connection& connection);

}  // namespace kestrune::replication
