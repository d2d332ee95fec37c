// The replication state of a run; see mirror.h.
#include "replication/mirror.h"

#include <chrono>
#include <ctime>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/thread_identity.h"
#include "foundation/thread_registry.h"
#include "ldap/service/ldap_setup.h"
#include "replication/replica_grab.h"
#include "replication/store_target.h"
#include "store/data_access.h"
#include "store/data_bank.h"
#include "store/speed_index.h"

namespace kestrune::replication {
namespace {

// Builds, publishes and tears down the replication state that the rest of the server reaches
// through `g_mirror`. Set-up opens the journal, loads the marks and write stamps, and only then
// hooks the journal into the store and starts the threads, so an early failure leaves nothing to
// undo in the store. The receiving thread repeatedly applies delivered files to the store, while
// the sending thread runs the `MirrorSender`. Clearing takes the pointer out under `g_guard` and
// joins the threads after the lock is released.
std::mutex g_guard;
std::shared_ptr<Mirror> g_mirror;
int g_setups = 0;  // one state for every "replicate" line of the run

constexpr std::chrono::milliseconds kReceiverStartDelay{2000};
constexpr std::chrono::milliseconds kReceiverPause{1000};

// Works on a plain reference: `mirror_clear` joins this thread while still holding its own shared
// pointer, so the state outlives the loop.
void receiving_thread(Mirror& mirror, foundation::StopRequest& stop) {
  store::DATA_SPEED speed(foundation::current_thread_identity());
  store::sp_register(speed);
  StoreTarget target(mirror.shared->bank->access(), speed);
  // A stop during the delay skips the loop but still reaches the unregister call below, which
  // pairs with the register above.
  if (!stop.wait_for(kReceiverStartDelay)) {
    while (!stop.requested()) {
      const ApplyReport report = mirror.incoming->apply_pending(target);
      mirror.in_applied.fetch_add(report.applied);
      mirror.in_failed.fetch_add(report.failed);
      // A pass that finds nothing leaves the old time standing; a pass whose files all failed
      // still counts as having found some.
      if (report.files > 0) mirror.in_last_found.store(static_cast<std::int64_t>(std::time(nullptr)));
      foundation::thread_set_status("waiting - 1.0s");
      if (stop.wait_for(kReceiverPause)) break;
    }
  }
  store::sp_unregister(speed);
}

// Null means replication stays off for the run. A returned state may still have no sender and no
// threads, so users must test those members.
std::shared_ptr<Mirror> build_mirror(const foundation::IniStore& ini) {
  foundation::log_info("REPLICATE: Setting up Mirror Code");
  auto mirror = std::make_shared<Mirror>();
  mirror->settings = read_mirror_settings(ini);
  const MirrorSettings& settings = mirror->settings;
  if (!mirror_configured(settings)) {
    foundation::log_info("REPLICATE: Missing 'replicate_base_directory' or 'mirror_tag' - No Mirroring Has Been Setup");
    return nullptr;
  }
  mirror->shared = ldap::ldap_shared();
  if (!mirror->shared || !mirror->shared->bank) {
    foundation::log_error("REPLICATE: The directory is not loaded - No Mirroring Has Been Setup");
    return nullptr;
  }
  // Only reported, as set-up goes on: `PartnerLink::log_in` gives up before sending LOGIN when
  // there is no secret, so changes keep queueing for the partners.
  if (!settings.secret) {
    foundation::log_error("REPLICATE: No 'replicate_password' set - every mirror login is refused");
  }
  if (!settings.log_replicate.empty()) foundation::create_directory(settings.log_replicate + "/", true);
  finish_replica_grab(settings.base_directory);
  store::DataAccess& access = mirror->shared->bank->access();
  mirror->journal = std::make_shared<Journal>(settings, access.bins_directory());
  std::string error;
  // The store does not know the journal yet, so returning here drops the half-built state without
  // a listener left behind.
  if (!mirror->journal->open(error)) {
    foundation::log_error("REPLICATE: %s - No Mirroring Has Been Setup", error.c_str());
    return nullptr;
  }
  mirror->marks = std::make_unique<TagMarks>(settings.base_directory);
  mirror->marks->load();
  mirror->stamps = std::make_unique<WriteStamps>(foundation::path_join(settings.base_directory, kStampsFile));
  if (!mirror->stamps->load(error)) {
    foundation::log_error("REPLICATE: %s - No Mirroring Has Been Setup", error.c_str());
    return nullptr;
  }
  // Must come before the journal is registered as a listener, so that the first change offered is
  // already ordered after its DN's last writer.
  mirror->journal->set_write_stamps(mirror->stamps.get());
  mirror->incoming = std::make_unique<Incoming>(mirror->settings, *mirror->marks, mirror->stamps.get());
  if (settings.partners.empty() && settings.replicate_in.empty()) {
    foundation::log_info("REPLICATE: No Need to Setup Mirror Manager Thread - As No Mirroring Has Been Setup");
    return mirror;
  }
  if (!settings.partners.empty()) {
    // The listener shares the journal, so it stays valid after a clear
    // until the store itself is released; clear switches it off.
    std::shared_ptr<Journal> journal = mirror->journal;
    // The aliasing constructor yields a listener pointer that shares ownership of the whole
    // journal. A server without partners skips this and therefore writes no change files.
    access.journal().add_listener(std::shared_ptr<store::ChangeListener>(journal, journal->listener()));
  }
  foundation::log_info("REPLICATE: Setting up Mirror Manager Threads");
  // The threads capture a raw pointer because their handles are members of `Mirror`; a captured
  // shared pointer would form a cycle and keep the state alive forever.
  Mirror* raw = mirror.get();
  if (!settings.partners.empty()) {
    foundation::log_info("REPLICATE: Mirror - Sending Thread");
    // Created before its thread, which dereferences `raw->sender` as soon as it runs.
    mirror->sender = std::make_unique<MirrorSender>(*mirror);
    mirror->sending = foundation::create_thread("Mirror - mirror_start_sending", [raw](foundation::StopRequest& stop) {
      foundation::thread_set_status("Mirror - Sending Thread");
      raw->sender->run(stop);
    });
    if (!mirror->sending.started()) {
      foundation::log_error(
          "REPLICATE: Failed to create Thread for 'MIRROR_MANAGER' will attempt to continue (possibly fatal problem)");
    }
  }
  foundation::log_info("REPLICATE: Mirror - Receiving Thread");
  mirror->receiver = foundation::create_thread(
      "Mirror - mirror_start_recieving", [raw](foundation::StopRequest& stop) { receiving_thread(*raw, stop); });
  if (!mirror->receiver.started()) {
    foundation::log_error(
        "REPLICATE: Failed to create Thread for 'MIRROR_MANAGER' will attempt to continue (possibly fatal problem)");
  }
  foundation::log_info("REPLICATE: Mirror Manager Threads running");
  return mirror;
}

}  // namespace

// The first call builds; later ones only raise the count, and their `settings` are ignored. A
// build that returned null is counted too, so it is not tried again until the count has gone back
// to zero.
bool mirror_setup(const foundation::IniStore& settings) {
  std::lock_guard<std::mutex> hold(g_guard);
  if (g_setups++ > 0) return true;
  g_mirror = build_mirror(settings);
  return true;
}

void mirror_clear() {
  std::shared_ptr<Mirror> mirror;
  {
    std::lock_guard<std::mutex> hold(g_guard);
    // After two set-ups the first clear lowers the count to 1 and returns, and the second reaches
    // 0 and tears down. A clear without a set-up leaves the count at 0.
    if (g_setups == 0 || --g_setups > 0) return;
    // From here `mirror_current` returns null. The joins below run outside the lock, so callers of
    // `mirror_current` do not wait for the threads to end.
    mirror = std::move(g_mirror);
  }
  if (!mirror) return;
  // Switched off before the threads stop, so changes made during the joins pass without files.
  mirror->journal->set_active(false);
  if (mirror->sending.started()) {
    mirror->sending.request_stop();
    mirror->sending.join();
  }
  if (mirror->receiver.started()) {
    mirror->receiver.request_stop();
    mirror->receiver.join();
  }
}

std::shared_ptr<Mirror> mirror_current() {
  std::lock_guard<std::mutex> hold(g_guard);
  return g_mirror;
}

std::vector<PartnerStatus> mirror_status_snapshot() {
  // The local reference keeps the sender alive while its snapshot is taken, even if a clear runs
  // meanwhile.
  std::shared_ptr<Mirror> mirror = mirror_current();
  if (!mirror || !mirror->sender) return {};
  return mirror->sender->snapshot();
}

}  // namespace kestrune::replication
