// The sending thread: one client connection of the mirror protocol per
// partner, kept open; logs in, proves schema equality, delivers the
// partner's change files in order (each removed only after the partner's
// "+OK"), follows every batch with a blank so the last change is applied,
// keeps idle connections alive and compares checksums now and then.
//
// The one idea: a partner is used by one thread at a time, through its busy
// lock: the sending thread, or a replica grab that holds every partner's
// lock while it runs. Times are taken from the steady clock, so a wall
// clock stepped back never stalls sending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/thread_start.h"
#include "replication/mirror_link.h"

namespace kestrune::replication {

struct Mirror;

// What the status pages show of a partner.
struct PartnerStatus {
  std::string tag;
  std::string host;
  int port = 0;
  bool connected = false;
  int queued = 0;                // change files waiting in its directory at the last look
  std::int64_t last_pass = 0;    // seconds since 1970 of the last delivery pass (0: none)
  int sent = 0;                  // files delivered since start
  int failures = 0;              // consecutive send failures
  bool locked = false;           // the busy flag was held (a pass or a grab runs)
};

struct PartnerState {
  explicit PartnerState(const MirrorSettings& settings, const MirrorPartner& configured)
      : partner(configured), link(settings, configured) {}
  MirrorPartner partner;
  PartnerLink link;
  std::mutex busy;
  bool blank_due = false;
  std::int64_t next_send = 0;
  // Atomic: the checksum page sets it to 0 from a web thread to ask for a
  // comparison at the sending thread's next step.
  std::atomic<std::int64_t> next_crc{0};
  int connect_failures = 0;
  int send_failures = 0;
  int backoff = 0;
  std::atomic<int> queued{0};
  std::atomic<std::int64_t> last_pass{0};
  std::atomic<int> sent{0};
  int last_crc_differences = -1;
};

class MirrorSender {
 public:
  explicit MirrorSender(Mirror& mirror);
  void run(foundation::StopRequest& stop);
  std::vector<PartnerStatus> snapshot() const;
  // The partner of `tag` (without case), or null.
  PartnerState* partner(const std::string& tag);
  std::vector<std::unique_ptr<PartnerState>>& partners() { return partners_; }
  // One delivery pass: -1 failed, 1 the last file sent was a blank, 0 not.
  int delivery_pass(PartnerState& state);

 private:
  bool connect(PartnerState& state);
  bool send_file(PartnerState& state, const std::string& path, const std::string& hour, bool& blank,
                 std::string& failure);
  bool idle_check(PartnerState& state);
  void step(PartnerState& state, std::int64_t now, int& idle_steps);
  std::int64_t now_seconds() const;

  Mirror& mirror_;
  schema::SchemaChecksums sums_;
  std::vector<std::unique_ptr<PartnerState>> partners_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A failure text with its consecutive count: written to the partner log and
// at level 0 on the 1st, 61st, 121st ... time.
void report_failure(PartnerLink& link, int& count, const std::string& text);

}  // namespace kestrune::replication
