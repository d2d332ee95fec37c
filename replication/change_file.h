// Change file names and contents (layout in change_file_format.h): the one
// writer and the one reader of the format, shared by the journal, the
// mirror server and the receiver. The reader trusts nothing: every size is
// checked against the octets actually present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::replication {

// A journal instant in milliseconds since 1970.
using JournalMillis = std::int64_t;

struct ChangeFileName {
  std::int64_t hour = 0;  // time DIV 3600
  int seconds = 0;        // time MOD 3600
  int milliseconds = 0;
  std::string tag;              // the origin
  std::string unique;           // the sequence text (or a peer's unique part)
  std::uint64_t sequence = 0;   // `unique` read as a number (0 when not digits)
  std::string suffix;           // "-N" of a writer's name, or ""

  std::int64_t time() const { return hour * 3600 + seconds; }
  JournalMillis millis() const { return time() * 1000 + milliseconds; }
};

// Tags as partners and origins may have them: [A-Za-z0-9-]+, not "in".
bool valid_tag(std::string_view tag);
// A decimal hour directory name.
bool valid_hour(std::string_view hour);

// "<seconds>.<ms>_<tag>_mirror_<sequence>" for `when`; `tag` must be valid.
std::string change_file_base_name(std::string_view tag, JournalMillis when, std::uint64_t sequence);
// The hour directory of `when` ("%lld").
std::string change_file_hour(JournalMillis when);
// Reads a file name without ".dat" (a "-N" suffix allowed); nothing unless
// it has exactly the form above with a valid tag.
std::optional<ChangeFileName> parse_change_file_name(std::string_view name);
// A peer's SEND name "<hour>/<name>" ("\\" accepted too), checked whole;
// the hour must agree with the name's own time.
std::optional<ChangeFileName> parse_delivered_name(std::string_view relative, std::string& hour,
                                                   std::string& name);
// Receiver's order: origin tag without case, then journal time, then the
// sequence, then the rest of the name.
bool change_file_before(const ChangeFileName& a, const ChangeFileName& b);

// One value kept in a value file on the writer.
struct ChangeValue {
  std::string path;   // the path on the writing server (informative only)
  std::string bytes;  // the value file's contents
};

struct ChangeFile {
  std::int64_t size = 0;
  std::string command;  // "add", "remove" or "BLANK"
  std::string dn;
  std::string record;  // add: the whole record image
  std::vector<ChangeValue> values;
  bool blank() const;
};

std::string compose_add(std::string_view dn, std::string_view record, const std::vector<ChangeValue>& values);
std::string compose_remove(std::string_view dn, std::size_t record_extent);
std::string compose_blank();

// The first line only: size, command and DN (enough to route a delivered
// file). Nothing when there is no complete, well-formed first line.
std::optional<ChangeFile> read_change_head(std::string_view bytes, std::string& error);
// The whole file. Nothing, with `error` set, when anything is short, too
// long, out of form or of an unknown command.
std::optional<ChangeFile> read_change_file(std::string_view bytes, std::string& error);

}  // namespace kestrune::replication
