// Change files that partners deliver: the accept check, the storing (and
// passing on) of a delivered file, and the receiving thread's pass that
// applies them to the local store in order.
//
// The one idea: a peer's name is parsed and checked whole before any path is
// built from it, and a delivered file becomes visible under B/"in" only once
// it is complete and fsynced. The apply pass stops at the first change that
// failed for a reason that may pass (busy, missing parent, unavailable),
// keeps its origin's mark just before it and tries again on the next pass,
// so a change is never skipped because the store was briefly unable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "replication/change_file.h"
#include "replication/settings.h"
#include "replication/tag_marks.h"
#include "replication/write_stamps.h"

namespace kestrune::replication {

// The last-writer step of one received change. A target runs `admit`, the
// change and then `applied` as one step under the DN's write lock - the lock
// a local write of the DN holds while it takes its stamp and records it - so
// no local write falls between the check and the apply (it would be
// overwritten by an older change) or between the apply and the recording
// (it would take a stamp older than the change it overwrote).
struct WriterGate {
  std::function<bool()> admit;    // false: a later writer is in place
  std::function<void()> applied;  // the DN is now as the change asks
};

// A target's answer when the gate did not admit the change.
inline constexpr int kSuperseded = -1;

// Where the apply pass sends changes: the store, or a test's own.
class ApplyTarget {
 public:
  virtual ~ApplyTarget() = default;
  // LDAP result codes or kSuperseded; neither may journal the change again.
  // `origin` is the tag the change came from (for the log).
  virtual int add(const std::string& origin, const ChangeFile& file, const WriterGate& gate) = 0;
  virtual int remove(const std::string& origin, const std::string& dn, const WriterGate& gate) = 0;
};

enum class Verdict { kAccepted, kBadName, kOwnTag, kWaiting, kTooOld };

struct Acceptance {
  Verdict verdict = Verdict::kBadName;
  ChangeFileName name;
  // Where the file waits and whose mark it is measured against: the origin
  // tag for a file the origin sent itself, "<origin>.<peer>" for one a
  // third server passed on. Each stream arrives in its sender's order, so
  // a mark per stream never refuses a change that took the longer way.
  std::string stream;
  bool first_hand = true;  // only these are passed on, so copies never circle
  std::string hour;  // checked digits
  std::string file;  // checked name (without ".dat")
};

// The "-ERR ..." text of a refusal (distinct per reason, so a sender can
// tell "too old" and "already here" from a real failure).
std::string refusal_text(const Acceptance& acceptance);

struct ApplyReport {
  int files = 0;     // files listed
  int applied = 0;   // changes applied
  int failed = 0;
  int blanks = 0;
  int retry = 0;     // passes stopped at a retryable failure
  int superseded = 0;  // changes older than their DN's last writer, skipped
};

class Incoming {
 public:
  // With `stamps`, a change is applied only when it is later than its DN's
  // last writer (see write_stamps.h), and the applied ones are recorded.
  Incoming(const MirrorSettings& settings, TagMarks& marks, WriteStamps* stamps = nullptr);

  // The accept check of a SEND name relative to the sender's partner
  // directory; `peer` is the tag the sender's login proved (empty: unknown,
  // taken as the origin).
  Acceptance accept(std::string_view relative, std::string_view peer = {});
  // Stores a complete delivered file (the accepted name), passes it on to the
  // other partners whose patterns match, and keeps it for applying when a
  // `replicate_in` pattern takes it. The message is the SEND answer's text.
  foundation::Result deliver(const Acceptance& accepted, std::string_view bytes);
  // One pass over every origin directory.
  ApplyReport apply_pending(ApplyTarget& target);
  // The changes (not blanks) waiting in the first stream that holds any
  // (0: none): checksums are compared only on a settled database.
  int waiting_count() const;

 private:
  void apply_origin(const std::string& stream, ApplyTarget& target, ApplyReport& report);
  std::string incoming_directory() const;

  const MirrorSettings& settings_;
  TagMarks& marks_;
  WriteStamps* stamps_;
};

// The origin tag of a stream directory or mark name ("<origin>[.<peer>]"),
// or nothing when it is not one.
std::optional<std::string> stream_origin(std::string_view stream);

// The change files (".dat", names that parse, in hour directories) below
// `directory`, in the receivers' order.
struct WaitingFile {
  std::string path;
  std::string hour;
  ChangeFileName name;
};
std::vector<WaitingFile> list_change_files(const std::string& directory);

// Whether a change to `dn` is applied here (a `replicate_in` glob on its
// normal form matches).
bool applies_here(const MirrorSettings& settings, std::string_view dn);

}  // namespace kestrune::replication
