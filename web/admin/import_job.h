// The web's import job: one LDIF upload or one pull from another LDAP server
// at a time, run on a thread of its own with the rights of the user
// "manager", while the status page reads its counts.
//
// The one idea: the feed thread owns everything it works on (the uploaded
// file, the connected client, the log file); the pages only ever see a copy
// of the counts, taken under the LDAP_SUCKING lock, so a page never waits for
// a record and a record never waits for a page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "exchange/ldif_feed.h"

namespace kestrune::ldap {
class LdapClient;
}

namespace kestrune::web {

// What the status page shows of the current (or the last) feed.
struct ImportJobStatus {
  bool current = false;  // a feed is running now
  bool pull = false;
  std::string ldif_path;  // LDIF: the file being read
  std::string title;      // LDIF: the uploaded file's name
  std::string server;     // pull: the remote server, port and base
  int port = 0;
  std::string base;
  int added = 0, deleted = 0, skipped = 0, failed = 0;
  std::uint64_t size = 0, position = 0;
};

struct LdifJob {
  std::string file;   // the feed's own copy of the upload; deleted when the run ends
  std::string title;  // the client's file name
  std::uint64_t content_offset = 0;  // where the LDIF text starts in `file`
};

struct PullJob {
  std::unique_ptr<ldap::LdapClient> client;  // connected and bound
  std::string server;
  int port = 389;
  std::string base;
};

// The feed log ("suck.log") of `log_directory`, and its predecessor.
std::string feed_log_path(const std::string& log_directory);
// Removes "suck2.log" and renames "suck.log" to it.
void rotate_feed_log(const std::string& log_directory);

// A copy of the current feed's status; when none runs, that of the last feed
// that ran (current false), or nothing when no feed ran in this process.
std::optional<ImportJobStatus> import_job_status();
bool import_job_running();

// Starts the feed thread; false when a feed is already current or the thread
// could not be made (the job is then dropped, its file deleted).
bool start_ldif_job(LdifJob job, const exchange::FeedOptions& options, const std::string& log_directory);
bool start_pull_job(PullJob job, const exchange::FeedOptions& options, const std::string& log_directory);

// Waits up to `milliseconds` for the current feed to end.
void wait_for_import_job(int milliseconds);

}  // namespace kestrune::web
