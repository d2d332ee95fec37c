// The replication state of a run: the settings, the journal that the store
// feeds, the origin marks, the delivered files and the receiving thread that
// applies them. Set up by the "replicate" module type (after an "ldap"
// module loaded the store) and cleared with it.
//
// The one idea: the state is one `Mirror` behind a shared pointer; each
// mirror connection takes its own reference when it starts, so a clear never
// pulls the journal or the store from under a SEND still being answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/thread_start.h"
#include "replication/incoming.h"
#include "replication/journal.h"
#include "replication/mirror_sender.h"
#include "replication/settings.h"
#include "replication/tag_marks.h"
#include "replication/write_stamps.h"

namespace kestrune::foundation {
class IniStore;
}
namespace kestrune::ldap {
struct LdapShared;
}

namespace kestrune::replication {

struct Mirror {
  MirrorSettings settings;
  std::shared_ptr<ldap::LdapShared> shared;  // the store the changes come from and go to
  std::shared_ptr<Journal> journal;
  std::unique_ptr<TagMarks> marks;
  std::unique_ptr<WriteStamps> stamps;  // last writer per DN: conflicts converge
  std::unique_ptr<Incoming> incoming;
  std::unique_ptr<MirrorSender> sender;  // null without partners
  // Deliveries of every connection, one at a time (the LDAP_NMIRROR lock's
  // job): the accept check and the store of a file are one step.
  std::mutex deliveries;
  // The receiving thread's figures for the status pages (it alone writes
  // them): changes applied, files that failed to apply, and the time of the
  // last pass that found files (seconds since 1970; 0: none yet).
  std::atomic<long> in_applied{0};
  std::atomic<long> in_failed{0};
  std::atomic<std::int64_t> in_last_found{0};
  foundation::ThreadHandle receiver;
  foundation::ThreadHandle sending;
};

// mirror set-up: reads the settings, opens the journal on the store's journal
// seam, loads the marks and starts the receiving thread. Always true: a
// server without replication settings still serves (replication is off).
bool mirror_setup(const foundation::IniStore& settings);
// mirror clear: stops the receiving thread and the journal.
void mirror_clear();
// The state in force, or null when replication is off.
std::shared_ptr<Mirror> mirror_current();
// The partners as the status pages show them (empty when replication is
// off or has no partners).
std::vector<PartnerStatus> mirror_status_snapshot();

}  // namespace kestrune::replication
