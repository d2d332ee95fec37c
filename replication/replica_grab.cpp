// The replica grab; see replica_grab.h.
#include "replication/replica_grab.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "exchange/archive.h"
#include "exchange/backup/backup_format.h"
#include "exchange/backup/backup_manager.h"
#include "exchange/backup/manifest.h"
#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/named_log.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "foundation/thread_start.h"
#include "ldap/service/ldap_setup.h"
#include "replication/mirror.h"
#include "replication/mirror_link.h"
#include "store/data_bank.h"

namespace kestrune::replication {
namespace {

namespace fs = std::filesystem;
namespace backup = exchange::backup;

// Replaces this server's data with a partner's copy, in two halves split by a restart. The first
// half runs in a detached thread, one grab at a time: it makes a backup, turns the store
// read-only, takes the partners' busy locks, fetches and tries the archives, and asks the backup
// manager to restore them. A failure before that request is accepted throws the download away and
// lets the old data serve on. A pending file carries the folder's path across the restart, where
// finish_replica_grab compares it with what was restored.
constexpr const char* kPendingFile = "grab.pending";
constexpr long kGrabPiece = 1024;
constexpr long kGrabLogSize = 1000000;

std::atomic<bool> g_running{false};

bool starts_with(std::string_view text, char c) { return !text.empty() && text.front() == c; }

// One archive: "<command>" answered "+<size> <name>", the octets, "+done".
bool fetch_archive(PartnerLink& link, const char* command, const char* name, const std::string& folder,
                   std::string& error, bool may_be_empty = false) {
  foundation::thread_set_status("Sending: %s", command);
  if (!link.write_line(command)) {
    error = std::string("Failed to send '") + command + "'";
    return false;
  }
  auto head = link.read_line();
  if (!head || !starts_with(*head, '+')) {
    error = std::string("Failed to get: ") + name + " (" + head.value_or("") + ")";
    return false;
  }
  long long size = -1;
  // Skips the plus sign and reads the number: "+2048 name" gives 2048. A partner that lacks an
  // archive announces 0, which passes only for the stamps; the upper bound is 1099511627776.
  if (std::sscanf(head->c_str() + 1, "%lld", &size) != 1 || size < (may_be_empty ? 0 : 1) || size > (1LL << 40)) {
    error = std::string("Failed to get: ") + name + " (no size: " + *head + ")";
    return false;
  }
  foundation::log_info("RGRAB: %s size=%lld", name, size);
  std::string bytes;
  if (!link.read_octets(size, bytes, kGrabPiece, error)) {
    error = std::string(name) + " Failed to get data: " + error + " (size=" + std::to_string(size) + ")";
    return false;
  }
  // The closing line shows that the announced size and the octets sent agree; only then is the
  // file written, so a broken transfer leaves none behind.
  auto done = link.read_line();
  if (!done || !starts_with(*done, '+')) {
    error = std::string(name) + ": Failed to locate: +done";
    return false;
  }
  std::string path = foundation::path_join(folder, name);
  if (!foundation::safe_write_file(path, bytes, &error)) {
    error = "Failed to create: " + path + " (" + error + ")";
    return false;
  }
  return true;
}

// Each archive is what was announced and unpacks whole.
bool check_archive(const std::string& folder, const char* name, std::string& error) {
  const std::string path = foundation::path_join(folder, name);
  if (exchange::is_archive(path) != 1) {
    error = std::string(name) + " Failed compress check";
    return false;
  }
  // Unpacks into a folder of its own beside the archive and removes it whatever the outcome, so
  // the trial adds nothing to what will be restored.
  const std::string trial = foundation::path_join(folder, std::string("check-") + name);
  std::string message;
  int unpacked = exchange::unpack(path, trial, message);
  std::error_code ignored;
  fs::remove_all(trial, ignored);
  if (unpacked < 0) {
    error = std::string("Failed to uncompress File: ") + name + " {" + message + "}";
    return false;
  }
  return true;
}

struct GrabRun {
  std::string tag;
  foundation::NamedLog log;

  void say(const std::string& text) {
    log.write("%s", text.c_str());
    foundation::log_info("RGRAB: %s", text.c_str());
  }
  void fail(const std::string& text) {
    log.write("%s", text.c_str());
    foundation::log_error("RGRAB: %s", text.c_str());
  }
};

// The grab body. True when the restore was requested (the server restarts).
bool run_grab(GrabRun& run) {
  // The shared pointer is kept for the whole run: the sender and partner pointers below reach into
  // the mirror and are valid only while it lives.
  std::shared_ptr<Mirror> mirror = mirror_current();
  MirrorSender* sender = mirror ? mirror->sender.get() : nullptr;
  PartnerState* partner = sender ? sender->partner(run.tag) : nullptr;
  if (!partner || !mirror->shared || !mirror->shared->bank) {
    run.fail("Failed to setup Replicate Grab {" + run.tag + "}.");
    return false;
  }
  backup::BackupManager& manager = backup::backup_manager();
  foundation::thread_set_status("Backing Up Database");
  run.say("Backing Up Whole Database");
  std::string error;
  // Made before anything changes; it is the way back, and its day files go into the grabbed copy
  // further down.
  auto saved = manager.backup_now(error);
  if (!saved) {
    run.fail("The backup before the grab failed, nothing was changed: " + error);
    return false;
  }
  store::DataBank& bank = *mirror->shared->bank;
  // From here on a failure must leave through give_up, which makes the store writable again.
  bank.set_read_only("Preforming Replica Grab");
  foundation::thread_set_status("Stop Mirroring");
  run.say("Stopping All Mirroring");
  std::vector<std::unique_lock<std::mutex>> held;
  // Waits for a delivery pass under way with a partner to finish, then holds the locks until this
  // function returns, on failure as well as on success.
  for (auto& state : sender->partners()) held.emplace_back(state->busy);

  const std::string folder = foundation::path_join(
      manager.backup_directory(),
      "grab-" + partner->partner.tag + "-" + foundation::time_format(foundation::time_now_display(), "yyyymmdd-HHMMSS"));
  auto give_up = [&](const std::string& why) {
    run.fail(why + " - the old data keeps serving");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    bank.clear_read_only();
    return false;
  };
  if (foundation::create_directory(folder + "/", true) == 0) return give_up("Failed to create " + folder);
  run.say("Grabing Schema + Bins from Replicate");
  PartnerLink link(mirror->settings, partner->partner);
  std::string failure;
  bool schema_refused = false;
  foundation::thread_set_status("Sending: LOGIN");
  if (!link.connect(nullptr, failure, schema_refused)) return give_up("Failed to login to Host? " + failure);
  foundation::thread_set_status("Sending: GRAB");
  if (!fetch_replica(link, folder, error)) return give_up(error);
  link.close();
  foundation::thread_set_status("Decompressing");
  // Tried before the restore is requested, so a damaged download is found while the old data is
  // still in place.
  for (const char* name : {backup::kSchemaArchive, backup::kBinsArchive}) {
    if (!check_archive(folder, name, error)) return give_up(error);
  }
  // The day files stay this server's own: the backup just made packed them.
  if (foundation::copy_file(foundation::path_join(*saved, backup::kLdifArchive),
                            foundation::path_join(folder, backup::kLdifArchive)) < 0) {
    return give_up("Failed to copy the day files of the backup " + *saved);
  }
  // The four files are in place by now, the stamps too, since an empty answer is still written as
  // a file.
  if (!backup::write_manifest(folder, {backup::kBinsArchive, backup::kSchemaArchive, backup::kLdifArchive, kStampsFile},
                              static_cast<std::int64_t>(std::time(nullptr)), error)) {
    return give_up(error);
  }
  // Written before the restore is requested, because the restart may come at any moment after that
  // and the next start needs the path.
  if (!foundation::safe_write_file(foundation::path_join(mirror->settings.base_directory, kPendingFile), folder,
                                   &error)) {
    return give_up(error);
  }
  foundation::thread_set_status("Restarting Kestrune");
  run.say("Restarting Kestrune with the copy of " + partner->partner.tag + " (" + folder + ")");
  // The restore sets the restart code and stops every module; the store
  // stays read-only until then, so nothing changes that the copy would undo.
  if (!manager.request_restore(folder, error)) {
    // No restore will happen, so the next start must not find a pending grab.
    foundation::remove_file(foundation::path_join(mirror->settings.base_directory, kPendingFile));
    return give_up(error);
  }
  return true;
}

}  // namespace

bool fetch_replica(PartnerLink& link, const std::string& folder, std::string& error) {
  // Set before GRAB, since the partner answers only once it has made a whole backup of its own.
  link.set_read_timeout(kTransferReadSeconds);
  if (!link.write_line("GRAB")) {
    error = "Failed to send 'GRAB'";
    return false;
  }
  auto ready = link.read_line();
  if (!ready || starts_with(*ready, '-')) {
    error = "Failed to switch into GRAB Mode (" + ready.value_or("") + ")";
    return false;
  }
  if (!fetch_archive(link, "GSCHEMA", backup::kSchemaArchive, folder, error)) return false;
  if (!fetch_archive(link, "GBIN", backup::kBinsArchive, folder, error)) return false;
  if (!fetch_archive(link, "GSTAMPS", kStampsFile, folder, error, true)) return false;
  foundation::thread_set_status("Sending: GDONE");
  // The archives are here already, so a GDONE that cannot be sent is passed over; one that is sent
  // must get an answer that does not start with a minus sign.
  if (link.write_line("GDONE")) {
    auto done = link.read_line();
    if (!done || starts_with(*done, '-')) {
      error = "Failed to disable GRAB mode";
      return false;
    }
  }
  return true;
}

bool replica_grab_running() { return g_running.load(); }

bool start_replica_grab(const std::string& tag, std::string& message) {
  std::shared_ptr<Mirror> mirror = mirror_current();
  // Checked here so the caller gets the reason at once; run_grab looks the partner up again in the
  // thread, as the current mirror may have changed by then.
  if (!mirror || !mirror->sender || !mirror->sender->partner(tag)) {
    message = "Failed to setup Replicate Grab {" + tag + "}.";
    return false;
  }
  if (backup::backup_manager().backup_directory().empty()) {
    message = "Backups are not set up (backup_ldif_file): a grab needs a backup first";
    return false;
  }
  bool idle = false;
  // One atomic step tests and claims the flag, so of two calls at the same moment only one starts
  // a thread.
  if (!g_running.compare_exchange_strong(idle, true)) {
    message = "Their is already a threaded replicate grab feed {" + tag + "}";
    return false;
  }
  // Shared with the thread, which outlives this call; the log directory is captured as a copy for
  // the same reason.
  auto run = std::make_shared<GrabRun>();
  run->tag = tag;
  const std::string directory = mirror->settings.log_directory;
  foundation::ThreadHandle thread =
      foundation::create_thread("Replicate Grab - rgrab_start", [run, directory](foundation::StopRequest&) {
        foundation::thread_set_status("Data Replicate Grab Thread");
        if (!run->log.open("RGRAB", directory, "rgrab.log", kGrabLogSize, 1)) {
          foundation::log_error("RGRAB: Failed to setup logfile {%s}",
                                foundation::path_join(directory, "rgrab.log").c_str());
        }
        run_grab(*run);
        run->log.close();
        // Cleared last, after the log is closed, so the next grab does not open the log while this
        // one still holds it.
        g_running = false;
      });
  if (!thread.started()) {
    // The thread that would clear the flag never ran; left set, it would refuse later grabs.
    g_running = false;
    message = "Failed to start the grab thread";
    return false;
  }
  thread.detach();
  message = "Replica grab from " + tag + " started (see rgrab.log)";
  return true;
}

void finish_replica_grab(const std::string& base_directory) {
  const std::string pending = foundation::path_join(base_directory, kPendingFile);
  std::string folder;
  if (!foundation::read_file(pending, folder)) return;
  const auto& restored = backup::backup_manager().last_restored();
  // Equal paths show that the restore took this very copy. After a failed restore, or one of
  // another folder, the replication state is not the copy's to replace and is kept.
  if (restored && *restored == folder) {
    foundation::log_info("RGRAB: The copy of %s is in place: the replication state of the old data is dropped",
                         folder.c_str());
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(base_directory, ignored)) {
      // The journal clock stays: this server's stamps must keep growing.
      if (entry.path().filename() == "journal.state") continue;
      // Entries go with what lies under them, an old stamps file included, which is why the copy's
      // stamps are written only after this loop.
      fs::remove_all(entry.path(), ignored);
    }
    // The copy's last writers come with it, so changes still on their way
    // are ordered against the copy as its server ordered them.
    std::string stamps;
    if (foundation::read_file(foundation::path_join(folder, kStampsFile), stamps)) {
      foundation::safe_write_file(foundation::path_join(base_directory, kStampsFile), stamps);
    }
  } else {
    foundation::log_error("RGRAB: The copy in %s was not restored - the old data serves", folder.c_str());
  }
  // Removed in both cases, so the outcome is reported once and not again at the next start.
  foundation::remove_file(pending);
}

}  // namespace kestrune::replication
