// The replica grab: replaces this server's whole database and schema with a
// copy taken from a replication partner over the mirror protocol (GRAB,
// GSCHEMA, GBIN, GDONE).
//
// The one idea: nothing of the running data is touched until the copy is
// here whole. The server first backs itself up (no backup, no grab), makes
// the store read-only and holds every partner's busy lock, then fetches the
// two archives into a new folder of the backup directory, checks each one's
// size and that it unpacks whole, and writes the folder's manifest (sizes
// and digests). Only then does it hand the folder to the staged restore of
// the backup manager, which sets the restart code, stops every module (ldap,
// ldaps, http, https, manager, replicate) and swaps the data in on the
// restart - or leaves the old data in place when anything fails. A failed
// fetch changes nothing: the store is writable again and keeps serving.
// "rgrab.log" in the log directory tells each step.
#pragma once

#include <string>

namespace kestrune::replication {

class PartnerLink;

// Starts a grab from the partner `tag` on its own thread. False, with the
// reason in `message`, when replication is off, `tag` is no configured
// partner, or a grab runs already.
bool start_replica_grab(const std::string& tag, std::string& message);
// Whether a grab is running.
bool replica_grab_running();

// The GRAB conversation on a logged-in `link`: the schema and bins archives
// into `folder`, each checked against the announced size. False with the
// reason in `error` (what was written is left for the caller to remove).
bool fetch_replica(PartnerLink& link, const std::string& folder, std::string& error);

// Called by the mirror set-up: after a grab's restart, the replication state
// of the old data (queues, streams, marks, last writers) is dropped when
// the grab's folder was restored, as it describes data no longer here.
void finish_replica_grab(const std::string& base_directory);

}  // namespace kestrune::replication
