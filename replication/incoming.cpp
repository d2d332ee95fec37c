// Delivered change files; see incoming.h.
#include "replication/incoming.h"

#include <algorithm>
#include <filesystem>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/thread_registry.h"
#include "replication/change_file_format.h"
#include "replication/journal.h"

namespace kestrune::replication {
namespace {

namespace fs = std::filesystem;

// Codes after which the same change may well succeed on a later pass.
bool retryable(int code) {
  // A code listed here makes apply_origin keep the file and stop the stream there. Other nonzero
  // codes, kSuperseded aside, count as final: the change is dropped and the stream goes on. Adding
  // or removing a code here therefore decides between waiting and dropping.
  return code == foundation::kLdapBusy || code == foundation::kLdapNoSuchObject ||
         code == foundation::kLdapUnavailable;
}

using Waiting = WaitingFile;

// Hour directories left empty; a directory still holding anything stays.
void remove_empty_hours(const std::string& origin_directory) {
  for (const std::string& hour : foundation::list_directories(origin_directory)) {
    std::error_code ignored;
    // fs::remove refuses a directory that still has entries, and the error_code overload reports
    // that without throwing, so no separate emptiness test is needed.
    fs::remove(foundation::path_strip_trailing_separator(hour), ignored);
  }
}

}  // namespace

// Files with other names (which no accept check let in) are left alone.
std::vector<WaitingFile> list_change_files(const std::string& directory) {
  std::vector<WaitingFile> out;
  for (const std::string& path : foundation::list_directory(directory, "*.dat", foundation::kListFiles, true)) {
    std::string hour = foundation::path_containing_directory(path, true);
    auto name = parse_change_file_name(foundation::path_base_name(path, true));
    // valid_hour has to pass before std::stoll below, which throws on text that is not a number or
    // is out of range.
    if (!name || !valid_hour(hour)) continue;
    name->hour = std::stoll(hour);
    out.push_back({path, hour, std::move(*name)});
  }
  // apply_origin depends on this order: it takes the last entry as the newest and, when it stops
  // at a failure, counts on the later changes still being behind it.
  std::sort(out.begin(), out.end(),
            [](const WaitingFile& a, const WaitingFile& b) { return change_file_before(a.name, b.name); });
  return out;
}

// An empty replicate_in list matches nothing. deliver then still passes changes on and stores
// blanks, but keeps no change for this server.
bool applies_here(const MirrorSettings& settings, std::string_view dn) {
  return std::any_of(settings.replicate_in.begin(), settings.replicate_in.end(),
                     [&](const std::string& pattern) { return dn_matches_pattern(dn, pattern); });
}

std::string refusal_text(const Acceptance& acceptance) {
  switch (acceptance.verdict) {
    case Verdict::kAccepted:
      return "";
    // accept also answers kBadName for a name that did not parse, so this text carries no file
    // name.
    case Verdict::kBadName:
      return "-ERR Bad change file name\r\n";
    case Verdict::kOwnTag:
      return "-ERR Our Tag {" + acceptance.file + "}\r\n";
    case Verdict::kWaiting:
      return "-ERR Already Received this Data {" + acceptance.file + "}\r\n";
    case Verdict::kTooOld:
      return "-ERR Older than the applied mark {" + acceptance.file + "}\r\n";
  }
  return "-ERR\r\n";
}

Incoming::Incoming(const MirrorSettings& settings, TagMarks& marks, WriteStamps* stamps)
    : settings_(settings), marks_(marks), stamps_(stamps) {}

std::optional<std::string> stream_origin(std::string_view stream) {
  std::size_t dot = stream.find('.');
  // Without a dot, find gives npos and substr takes the whole text, so "east" is its own origin.
  // "east.west" gives "east", but only if "west" is a valid tag too.
  std::string_view origin = stream.substr(0, dot);
  if (!valid_tag(origin)) return std::nullopt;
  if (dot != std::string_view::npos && !valid_tag(stream.substr(dot + 1))) return std::nullopt;
  return std::string(origin);
}

std::string Incoming::incoming_directory() const {
  return foundation::path_join(settings_.base_directory, change_file::kIncomingDirectory);
}

// The verdict starts as kBadName, so the early return for an unparsable name is already a refusal.
// The checks run from the name alone to the marks and then the disk, and no path is built before
// the name has parsed.
Acceptance Incoming::accept(std::string_view relative, std::string_view peer) {
  Acceptance result;
  auto name = parse_delivered_name(relative, result.hour, result.file);
  if (!name) {
    foundation::log_info("REPLICATE: Unexpecting Tag filename? {%.200s}", std::string(relative).c_str());
    return result;
  }
  result.name = *name;
  // A change written here can come back through another server. It is refused here whichever
  // partner brings it.
  if (foundation::equals_ignore_case(name->tag, settings_.tag)) {
    result.verdict = Verdict::kOwnTag;
    return result;
  }
  result.first_hand = peer.empty() || foundation::equals_ignore_case(peer, name->tag);
  // A file of "east" sent by "east" itself goes to stream "east"; the same file brought by "west"
  // goes to "east.west" and is measured against that stream's own mark.
  result.stream = result.first_hand ? name->tag : name->tag + "." + std::string(peer);
  auto mark = marks_.mark(result.stream);
  if (!mark) {
    // A new stream starts at 0.0; a mark that cannot be written refuses,
    // as the apply pass could not record its progress either.
    result.verdict = marks_.create(result.stream) ? Verdict::kAccepted : Verdict::kBadName;
    return result;
  }
  // The mark itself counts as done: with a mark of 5000, a file at 5000 is refused and one at 5001
  // goes on. apply_origin uses the same comparison, so both agree on what is old.
  if (name->millis() <= *mark) {
    result.verdict = Verdict::kTooOld;
    return result;
  }
  // This must be the path that deliver writes to, built from the same stream, hour and file name,
  // or a file still waiting would not be recognised.
  std::string waiting = foundation::path_join(
      foundation::path_join(foundation::path_join(incoming_directory(), result.stream), result.hour),
      result.file + change_file::kFinalExtension);
  result.verdict = foundation::file_exists(waiting) ? Verdict::kWaiting : Verdict::kAccepted;
  return result;
}

// Call this with an Acceptance that accept marked kAccepted: the verdict is not looked at again,
// and the target paths are built from its stream, hour and file.
foundation::Result Incoming::deliver(const Acceptance& accepted, std::string_view bytes) {
  std::string error;
  // The whole file is read before anything is kept: every size it declares
  // must agree with the octets that came.
  auto head = read_change_file(bytes, error);
  if (!head) return {foundation::kLdapProtocolError, "Bad change file: " + error};
  const std::string file_name = accepted.file + change_file::kFinalExtension;
  // Passed on before it is kept here: a copy that fails fails the delivery,
  // so the sender keeps the file and sends it again.
  for (const MirrorPartner& partner : settings_.partners) {
    if (!accepted.first_hand) break;
    if (foundation::equals_ignore_case(partner.tag, accepted.name.tag)) continue;
    // A blank has no DN to match, so it goes to the partners whatever their pattern. They need it
    // as the later file that lets the change before it be applied.
    if (!head->blank() && !dn_matches_pattern(head->dn, partner.dn_pattern)) continue;
    std::string target = foundation::path_join(
        foundation::path_join(foundation::path_join(settings_.base_directory, partner.tag), accepted.hour), file_name);
    // The copy lands in the directory where Journal puts this server's own changes for that
    // partner, but keeps the origin's file name. After a failure at a later partner, a resend aims
    // at the same paths again.
    if (foundation::create_directory(target, true) == 0 || !foundation::safe_write_file(target, bytes, &error)) {
      foundation::log_error("NMIRROR: [%s] Failed to copy File: {%s} {%s}", partner.tag.c_str(), file_name.c_str(),
                            target.c_str());
      return {foundation::kLdapOperationsError, "Failed to copy File: {" + accepted.file + "} {" + error + "}"};
    }
  }
  if (!head->blank() && !applies_here(settings_, head->dn)) {
    foundation::log_debug("REPLICATE: Not adding '%s' '%s' to this server", accepted.file.c_str(), head->dn.c_str());
    // This is a success although nothing is stored here: the copies for the partners are written
    // and no local pattern wants the change.
    return {0, "Passed Data On"};
  }
  std::string target = foundation::path_join(
      foundation::path_join(foundation::path_join(incoming_directory(), accepted.stream), accepted.hour), file_name);
  if (foundation::create_directory(target, true) == 0 || !foundation::safe_write_file(target, bytes, &error)) {
    foundation::log_error("NMIRROR: [%s] Failed to create file: (%s) (%s)", accepted.name.tag.c_str(),
                          target.c_str(), error.c_str());
    return {foundation::kLdapOperationsError, "Failed to create file: (" + accepted.file + ") (" + error + ")"};
  }
  if (head->blank()) {
    foundation::log_debug("NMIRROR: [%s] Adding '%s' - 'blank' to this server", accepted.name.tag.c_str(),
                          accepted.file.c_str());
    return {0, "Added Blank to server"};
  }
  foundation::log_debug("NMIRROR: [%s] Adding '%s' '%s' to this server", accepted.name.tag.c_str(),
                        accepted.file.c_str(), head->dn.c_str());
  return {0, "Added Data to server"};
}

int Incoming::waiting_count() const {
  // Changes still to be applied; blanks carry none, so a stream holding only
  // blanks (a keep-alive just arrived) is settled.
  for (const std::string& origin : foundation::list_directories(incoming_directory())) {
    int changes = 0;
    for (const std::string& path : foundation::list_directory(origin, "*.dat", foundation::kListFiles, true)) {
      std::string bytes, error;
      if (!foundation::read_file(path, bytes)) {
        // A file that cannot be read, or whose head does not parse below, counts as a change, so
        // doubt keeps the database unsettled.
        ++changes;
        continue;
      }
      auto head = read_change_head(bytes, error);
      if (!head || !head->blank()) ++changes;
    }
    // This is the count of one stream, not a sum: with streams holding two blanks, three changes
    // and five changes, in that order, the answer is 3.
    if (changes > 0) return changes;
  }
  return 0;
}

ApplyReport Incoming::apply_pending(ApplyTarget& target) {
  ApplyReport report;
  for (const std::string& origin : foundation::list_directories(incoming_directory())) {
    std::string stream = foundation::path_base_name(foundation::path_strip_trailing_separator(origin));
    // The directory name becomes the stream name that selects the mark, so a directory that is not
    // a valid stream is passed over.
    if (!stream_origin(stream)) continue;
    apply_origin(stream, target, report);
  }
  if (report.files > 0) {
    foundation::log_info("REPLICATE: Updated Local Database: %d Files, %d Sent, %d Failed, %d Blank (IN)",
                         report.files, report.applied, report.failed, report.blanks);
  }
  return report;
}

// Applies the files whose time is above old_mark and not above new_mark. With a mark of 1000 and
// files at 900, 1500 and 2000, new_mark is 1999: 900 is deleted as old, 1500 is applied, 2000
// stays, and the mark ends at 1999.
void Incoming::apply_origin(const std::string& stream, ApplyTarget& target, ApplyReport& report) {
  // For "east.west" this is "east", so a change gets the same stamp whichever way its copy came.
  const std::string tag = stream_origin(stream).value_or(stream);
  std::string directory = foundation::path_join(incoming_directory(), stream);
  std::vector<Waiting> files = list_change_files(directory);
  // The newest file of an origin waits for a later one (senders follow their
  // changes with a blank), so a file is never applied while its successor
  // may still be on the way.
  if (files.size() < 2) return;
  report.files += static_cast<int>(files.size());
  foundation::thread_set_status("Updating: %s (%d files)", tag.c_str(), static_cast<int>(files.size()));
  foundation::log_debug("REPLICATE: Processing: %s (%d files)", tag.c_str(), static_cast<int>(files.size()));
  const JournalMillis old_mark = marks_.mark(stream).value_or(0);
  // One millisecond below the newest time also holds back other files that share that time, not
  // just the last one in the list.
  JournalMillis new_mark = files.back().name.millis() - 1;
  foundation::log_debug("REPLICATE: OLDTIME: [time=%lld] [ms=%lld]", static_cast<long long>(old_mark / 1000),
                        static_cast<long long>(old_mark % 1000));
  for (const Waiting& file : files) {
    const JournalMillis when = file.name.millis();
    std::string shown = foundation::path_base_name(file.path);
    if (when <= old_mark) {
      foundation::log_debug("REPLICATE: [%s] %s <-- Old file ", tag.c_str(), shown.c_str());
      foundation::remove_file(file.path);
      continue;
    }
    if (when > new_mark) {
      foundation::log_debug("REPLICATE: [%s] %s <-- Next Cycle", tag.c_str(), shown.c_str());
      continue;
    }
    foundation::log_debug("REPLICATE: [%s] %s <-- Process Now", tag.c_str(), shown.c_str());
    std::string bytes, error;
    if (!foundation::read_file(file.path, bytes)) {
      // Unreadable now is not unreadable forever: keep it and the mark
      // before it, and come back on the next pass.
      foundation::log_error("REPLICATE: Failed to read file: %s", file.path.c_str());
      ++report.failed;
      ++report.retry;
      new_mark = when - 1;
      break;
    }
    auto change = read_change_file(bytes, error);
    // Unlike a failed read, bad contents do not get better by waiting. The file is dropped and
    // new_mark stays, so the stream moves past it.
    if (!change) {
      foundation::log_error("REPLICATE: Failed to read first line (%s): %s", file.path.c_str(), error.c_str());
      ++report.failed;
      foundation::remove_file(file.path);
      continue;
    }
    int code = 0;
    // The stamp carries the origin's time and tag, not the time of arrival. The gate below refers
    // to it and to the change by reference, so a target must be done with the gate before it
    // returns.
    const WriteStamp stamp{when, tag};
    // Checked and recorded inside the target's step, never around it.
    WriterGate gate{[&] { return !stamps_ || stamps_->newer(change->dn, stamp); },
                    [&] {
                      if (stamps_) stamps_->record(change->dn, stamp);
                    }};
    // A blank leaves code at 0 and never reaches the target; it falls through to the removal of
    // its file at the end of the loop.
    if (change->blank()) {
      foundation::log_debug("REPLICATE: [%s]       BLANK - %s", tag.c_str(), shown.c_str());
      ++report.blanks;
    } else if (change->command == change_file::kAdd) {
      foundation::log_debug("REPLICATE: [%s]       ADD - %s", tag.c_str(), change->dn.c_str());
      code = target.add(tag, *change, gate);
    } else {
      foundation::log_debug("REPLICATE: [%s]       REMOVE - %s", tag.c_str(), change->dn.c_str());
      code = target.remove(tag, change->dn, gate);
    }
    // This test must come before the general one for nonzero codes, or a superseded change would
    // be counted as failed.
    if (code == kSuperseded) {
      // A later change of this DN is in place already (from another
      // server, a local write, or this copy took a second way): last
      // writer wins.
      foundation::log_debug("REPLICATE: [%s] %s <-- Superseded (%s)", tag.c_str(), shown.c_str(), change->dn.c_str());
      ++report.superseded;
      foundation::remove_file(file.path);
      continue;
    }
    if (code != 0 && retryable(code)) {
      foundation::log_error("REPLICATE: [%s] %s failed with %d - retrying on the next pass", tag.c_str(),
                            change->dn.c_str(), code);
      ++report.failed;
      ++report.retry;
      // A failure at 1500 puts the mark at 1499, so the next pass finds the file above the mark
      // and tries it again before the later ones.
      new_mark = when - 1;
      break;
    }
    // Codes that reach this point are final. The failure is counted, and the file is removed just
    // like that of an applied change.
    if (code != 0) {
      ++report.failed;
    } else if (!change->blank()) {
      ++report.applied;
    }
    foundation::remove_file(file.path);
  }
  // The mark rises only after the loop: raised earlier, a crash would leave unapplied files at or
  // below it, and the next pass would delete them as old. The max keeps it from falling: with a
  // mark of 5000 and files at 3000 and 4000, new_mark is 3999 and the mark stays 5000.
  marks_.raise(stream, std::max(old_mark, new_mark));
  remove_empty_hours(directory);
}

}  // namespace kestrune::replication
