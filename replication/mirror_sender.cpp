// The sending thread; see mirror_sender.h.
#include "replication/mirror_sender.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "ldap/service/ldap_setup.h"
#include "replication/change_file_format.h"
#include "replication/crc_report.h"
#include "replication/incoming.h"
#include "replication/mirror.h"
#include "store/data_bank.h"

namespace kestrune::replication {
namespace {

namespace fs = std::filesystem;

// Delivers each partner's queued change files over a lasting link, removing a file only once the
// partner has confirmed it. `run` opens the links and then calls `step` for every partner about
// once a second; a step reconnects, sends, writes a blank, probes an idle link or compares
// checksums, in that order of priority. `PartnerState::busy` guards the link and is not recursive,
// so `step` must release it before calling `delivery_pass` or `idle_check`, which take it
// themselves. Failures leave files in place for a later pass.
constexpr std::chrono::milliseconds kStartDelay{4000};
constexpr std::chrono::milliseconds kTick{1000};
constexpr int kReportEvery = 60;
constexpr int kSchemaBackoff = 60;
constexpr int kIdleEvery = 30;
constexpr int kSlowSendFailures = 4;
constexpr long kFilePiece = 1024;
constexpr std::int64_t kCrcRetry = 10;

// A text shorter than `head` simply compares unequal.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// Answers by which a partner says it has the file already, or that the file
// is its own: the file is delivered either way.
bool already_there(std::string_view reply) {
  // Treating these as delivered lets the queue move on: a file whose confirmation was lost is
  // offered again, and this answer is what finally gets it removed.
  return starts_with(reply, "*") || starts_with(reply, "-ERR Already Received") ||
         starts_with(reply, "-ERR Older than the applied mark") || starts_with(reply, "-ERR Our Tag");
}

void remove_empty_hours(const std::string& directory) {
  for (const std::string& hour : foundation::list_directories(directory)) {
    std::error_code ignored;
    // `fs::remove` does not delete a directory that still has entries, so hours with waiting files
    // survive; that expected error is why the result is ignored.
    fs::remove(foundation::path_strip_trailing_separator(hour), ignored);
  }
}

}  // namespace

// Every failure goes to the partner's protocol log, but the server log gets only those with
// `count` 0, 60, 120 and so on. Callers reset the count on success, so the first failure of a new
// series is reported at once.
void report_failure(PartnerLink& link, int& count, const std::string& text) {
  link.log().write("%s (%d)", text.c_str(), count);
  if (count % kReportEvery == 0) {
    foundation::log_error("REPLICATE: [%s] %s (%d)", link.partner().tag.c_str(), text.c_str(), count);
  }
  ++count;
}

// The checksums are taken once here and used for every later connect. Needs `mirror.shared` and
// its bank, and `mirror.settings` must stay in place because each link keeps a reference to it.
MirrorSender::MirrorSender(Mirror& mirror) : mirror_(mirror) {
  sums_ = schema::schema_checksums(mirror.shared->bank->schema(), true, true);
  for (const MirrorPartner& partner : mirror.settings.partners) {
    // Held by pointer because the state contains a mutex and atomics, which cannot be moved, and
    // because `partner` hands out addresses that must stay valid.
    partners_.push_back(std::make_unique<PartnerState>(mirror.settings, partner));
  }
}

// Uses the steady clock, so a change of the wall clock neither hurries nor delays the schedule.
std::int64_t MirrorSender::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
}

// Tags compare without regard to case; null when none matches.
PartnerState* MirrorSender::partner(const std::string& tag) {
  for (auto& state : partners_) {
    if (foundation::equals_ignore_case(state->partner.tag, tag)) return state.get();
  }
  return nullptr;
}

std::vector<PartnerStatus> MirrorSender::snapshot() const {
  std::vector<PartnerStatus> out;
  for (const auto& state : partners_) {
    PartnerStatus status;
    status.tag = state->partner.tag;
    status.host = state->partner.host;
    status.port = state->partner.port;
    status.queued = state->queued.load();
    status.last_pass = state->last_pass.load();
    status.sent = state->sent.load();
    {
      // Only tries the lock, so a status page does not wait for a long transfer. While another
      // thread holds it the link is shown as connected and locked, and `failures` keeps its
      // default.
      std::unique_lock<std::mutex> hold(state->busy, std::try_to_lock);
      status.connected = hold.owns_lock() ? state->link.connected() : true;
      if (hold.owns_lock()) status.failures = state->send_failures;
      status.locked = !hold.owns_lock();
    }
    out.push_back(std::move(status));
  }
  return out;
}

// The caller must hold `state.busy`, since this uses the link and the failure counters.
bool MirrorSender::connect(PartnerState& state) {
  // Counts calls, not seconds: after a schema refusal the next 60 calls return at once, roughly a
  // minute at one step per tick.
  if (state.backoff > 0) {
    --state.backoff;
    return false;
  }
  std::string failure;
  bool schema_refused = false;
  if (state.link.connect(&sums_, failure, schema_refused)) {
    state.connect_failures = 0;
    return true;
  }
  if (schema_refused) {
    // A partner with another schema would refuse every change: leave it
    // alone for a while, and say so every time.
    state.backoff = kSchemaBackoff;
    // Bypasses `report_failure`, whose counter would hide most repeats from the server log.
    state.link.log().write("%s", failure.c_str());
    foundation::log_error("REPLICATE: [%s] %s", state.partner.tag.c_str(), failure.c_str());
    return false;
  }
  report_failure(state.link, state.connect_failures, failure);
  return false;
}

// True means the file need not be offered again, either because it was stored now or because the
// partner had it or refused it as its own. `blank` is set as soon as the file has been read, from
// its first byte.
bool MirrorSender::send_file(PartnerState& state, const std::string& path, const std::string& hour, bool& blank,
                             std::string& failure) {
  PartnerLink& link = state.link;
  const std::string where = state.partner.host + ":" + std::to_string(state.partner.port);
  std::string bytes;
  if (!foundation::read_file(path, bytes)) {
    failure = "Failed to open File {" + path + "}";
    return false;
  }
  blank = !bytes.empty() && bytes.front() == '0';
  link.set_read_timeout(kTransferReadSeconds);
  // The partner is given the hour directory and the file name, not the local path.
  std::string remote = hour + "/" + foundation::path_base_name(path, true);
  if (!link.write_line("SEND " + std::to_string(bytes.size()) + " " + remote)) {
    failure = "Failed to Write  " + where + " : SEND";
    return false;
  }
  // The octets go out only after a "+", so a file the partner does not want costs a single line
  // each way.
  auto reply = link.read_line();
  if (reply && starts_with(*reply, "+")) {
    // `substr` shortens the last piece: 2500 bytes go out as 1024, 1024 and 452.
    for (std::size_t at = 0; at < bytes.size(); at += kFilePiece) {
      if (!link.write_octets(std::string_view(bytes).substr(at, kFilePiece))) {
        failure = "Failed to Write  " + where + " : SEND";
        return false;
      }
    }
    // This second "+" is the actual confirmation. Without it the file is kept and sent again
    // later, and a partner that did store it answers with one of the `already_there` replies.
    auto done = link.read_line();
    if (!done || !starts_with(*done, "+")) {
      failure = "Failed SEND Response " + where + " : " + done.value_or("");
      return false;
    }
    return true;
  }
  if (reply && already_there(*reply)) return true;
  failure = "Unexpected SEND Response " + where + " : " + reply.value_or("");
  return false;
}

// Returns -1 when a file failed, 1 when the last file sent was a blank, and 0 when it was a change
// or nothing was waiting. Takes `state.busy` for the whole pass, so the caller must not hold it.
int MirrorSender::delivery_pass(PartnerState& state) {
  std::lock_guard<std::mutex> hold(state.busy);
  // Clears the count before listing: a file made final in between stays counted for the next step,
  // even if this pass already sends it.
  mirror_.journal->take_written(state.partner.tag);
  std::string directory = mirror_.journal->partner_directory(state.partner);
  std::vector<WaitingFile> files = list_change_files(directory);
  state.queued = static_cast<int>(files.size());
  state.last_pass = static_cast<std::int64_t>(std::time(nullptr));
  if (files.empty()) {
    foundation::log_info("REPLICATE: [%s] NO files to mirror to: %s", state.partner.tag.c_str(),
                         state.partner.host.c_str());
    return 0;
  }
  foundation::thread_set_status("%s : SENDING - %d", state.partner.tag.c_str(), static_cast<int>(files.size()));
  int sent = 0, blanks = 0;
  bool failed = false, last_blank = false;
  for (const WaitingFile& file : files) {
    bool blank = false;
    std::string failure;
    // Without a link `send_file` is not called and `failure` stays empty, hence the default text
    // below. The loop ends at the first failure, so no later file in the list is sent ahead of the
    // one that failed.
    if (!state.link.connected() || !send_file(state, file.path, file.hour, blank, failure)) {
      if (failure.empty()) failure = "Not connected";
      report_failure(state.link, state.send_failures, failure);
      failed = true;
      break;
    }
    state.send_failures = 0;
    // Removed only now: the partner has it (fsynced) or had it already.
    if (!foundation::remove_file(file.path)) {
      foundation::log_debug("REPLICATE: [%s] Failed to remove file: %s {%s}", state.partner.tag.c_str(),
                            file.path.c_str(), std::strerror(errno));
    }
    ++sent;
    // Kept from going below zero, as the figure is shown on the status pages.
    state.queued = std::max(0, state.queued.load() - 1);
    ++state.sent;
    blanks += blank ? 1 : 0;
    last_blank = blank;
  }
  foundation::log_info("REPLICATE: [%s] %s:%d - %d Sent, %d Failed, %d blank (last=%d) (%s)",
                       state.partner.tag.c_str(), state.partner.host.c_str(), state.partner.port, sent, failed ? 1 : 0,
                       blanks, last_blank ? 1 : 0, state.partner.tag.c_str());
  remove_empty_hours(directory);
  foundation::create_directory(directory + "/", true);
  if (failed) return -1;
  return last_blank ? 1 : 0;
}

// Sends IDLE to find out whether the link still works. A bad or missing answer closes it, so the
// next `step` reconnects; a failed write has already closed it.
bool MirrorSender::idle_check(PartnerState& state) {
  std::lock_guard<std::mutex> hold(state.busy);
  if (!state.link.write_line("IDLE")) return false;
  auto reply = state.link.read_line();
  if (!reply || !starts_with(*reply, "+")) {
    state.link.close();
    return false;
  }
  return true;
}

// Each branch returns, so a lower one is reached only when nothing above it was due, and checksum
// comparisons run only when no files are waiting.
void MirrorSender::step(PartnerState& state, std::int64_t now, int& idle_steps) {
  const MirrorSettings& settings = mirror_.settings;
  const MirrorPartner& partner = state.partner;
  {
    std::unique_lock<std::mutex> hold(state.busy, std::try_to_lock);
    if (!hold.owns_lock()) return;  // a replica grab holds it
    if (!state.link.connected()) {
      // The blank gives the partner a successor to the newest file it already holds, which would
      // otherwise keep waiting there. It is sent by a later step.
      if (connect(state)) mirror_.journal->write_blank(partner);
      return;
    }
  }
  // Taking the count loses nothing if sending is not due yet: the file is still in the directory,
  // and the listing finds it next time.
  const bool pending = mirror_.journal->take_written(partner.tag) > 0 ||
                       !list_change_files(mirror_.journal->partner_directory(partner)).empty();
  if (pending && now >= state.next_send) {
    foundation::thread_set_status("%s : SEND", partner.tag.c_str());
    int result = delivery_pass(state);
    if (result == 0) {
      // The last file was a change: a blank follows at once, so the partner
      // can apply it (its newest file always waits for a successor).
      if (mirror_.journal->write_blank(partner)) result = delivery_pass(state);
    }
    // Still 0 if the blank could not be written, or if another change landed behind it; the blank
    // branch then makes up for it in a later step.
    state.blank_due = result == 0;
    // After a failed pass, checks whether the link itself is dead or only the file was refused.
    if (result < 0) idle_check(state);
    // From the fifth failure in a row the pause is six times as long: a `min_send` of 10 becomes
    // 60 seconds.
    state.next_send = now + (state.send_failures > kSlowSendFailures ? 6 * settings.min_send : settings.min_send);
    return;
  }
  // `next_send` already includes `min_send`, so the quiet time adds up to `max_check`. With 10 and
  // 60, a pass at 90 sets `next_send` to 100, and the blank is due at 150.
  if (state.blank_due || now >= state.next_send + (settings.max_check - settings.min_send)) {
    foundation::thread_set_status("%s : BLANK", partner.tag.c_str());
    if (mirror_.journal->write_blank(partner)) {
      state.blank_due = false;
      if (delivery_pass(state) >= 0) {
        // Lets a change that arrives now go out at the next step instead of waiting `min_send`
        // after a mere blank.
        state.next_send = now;
      } else {
        idle_check(state);
      }
    }
    return;
  }
  if (now < state.next_crc) {
    if (++idle_steps % kIdleEvery == 0) {
      foundation::thread_set_status("%s : IDLE", partner.tag.c_str());
      idle_check(state);
    }
    return;
  }
  foundation::thread_set_status("%s : CRC Checks", partner.tag.c_str());
  int result;
  {
    // Held for the whole comparison, so a replica grab cannot use the same link in the middle of
    // it.
    std::lock_guard<std::mutex> hold(state.busy);
    result = crc_check(mirror_, state.link, settings.log_directory);
  }
  state.last_crc_differences = result;
  // A check that could not run is tried again soon, never later than the
  // next regular one would be.
  state.next_crc = now + (result >= 0 ? settings.crc_check : std::min<std::int64_t>(kCrcRetry, settings.crc_check));
}

void MirrorSender::run(foundation::StopRequest& stop) {
  foundation::thread_set_status("Sleep 4.0s - Wait for code to catchup");
  // A stop during the delay returns before any link has been opened.
  if (stop.wait_for(kStartDelay)) return;
  const std::int64_t start = now_seconds();
  for (auto& state : partners_) {
    if (stop.requested()) break;
    state->blank_due = false;
    // The first checksum comparison waits one interval (but at least a
    // little while), so partners have exchanged what was queued.
    state->next_crc = start + std::max<long>(mirror_.settings.crc_check, 5);
    // Waits for the lock, unlike `step`, which skips a partner that is busy.
    std::lock_guard<std::mutex> hold(state->busy);
    if (connect(*state)) mirror_.journal->write_blank(state->partner);
  }
  foundation::thread_set_status("Starting");
  int idle_steps = 0;
  while (!stop.requested()) {
    const std::int64_t now = now_seconds();
    for (auto& state : partners_) {
      // Checked between partners, so a stop waits for the step in progress but not for the rest of
      // the round.
      if (stop.requested()) break;
      step(*state, now, idle_steps);
    }
    foundation::thread_set_status("waiting - 1.0s");
    // The pause comes after the work, so a round with slow partners makes the interval longer than
    // one second.
    if (stop.wait_for(kTick)) break;
  }
  for (auto& state : partners_) {
    // Waits for whoever is using the link to finish before closing it.
    std::lock_guard<std::mutex> hold(state->busy);
    state->link.close();
  }
}

}  // namespace kestrune::replication
