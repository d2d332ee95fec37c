// MIRROR and GRAB: replication from the console. MIRROR lists each partner
// with its connection, the change files waiting for it and its last delivery
// pass; GRAB <tag> starts a replica grab from that partner (the server
// restarts with the copy, or keeps its data when the grab fails).
#include <ctime>
#include <string>

#include "core/console/console_commands.h"
#include "foundation/date_time.h"
#include "replication/mirror.h"
#include "replication/replica_grab.h"

namespace kestrune::core {

void console_mirror(ConsoleSession& session, const foundation::CommandWords&) {
  std::string reply;
  const auto partners = replication::mirror_status_snapshot();
  for (const replication::PartnerStatus& partner : partners) {
    std::string last = "never";
    if (partner.last_pass > 0) {
      foundation::TimeRecord when;
      foundation::time_set(when, partner.last_pass, {});
      last = foundation::time_format(when, foundation::kStatusDatePattern);
    }
    reply += "* " + partner.tag + " " + partner.host + ":" + std::to_string(partner.port) +
             (partner.connected ? " connected" : " not-connected") + " queued=" + std::to_string(partner.queued) +
             " sent=" + std::to_string(partner.sent) + " last-pass=" + last + "\r\n";
  }
  reply += "+OK " + std::to_string(partners.size()) + " partners" +
           (replication::replica_grab_running() ? " (a replica grab runs)" : "") + "\r\n";
  session.connection.write_text(reply);
}

void console_grab(ConsoleSession& session, const foundation::CommandWords& words) {
  std::string message;
  const bool started = replication::start_replica_grab(*words.word(0), message);
  for (char& c : message) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  session.connection.write_text((started ? "+OK " : "-ERR ") + message + "\r\n");
}

}  // namespace kestrune::core
