// The last writer of every replicated DN: the journal stamp (time in
// milliseconds, origin tag) of the change that last wrote or removed it.
// Concurrent changes of one DN on two servers converge because every server
// applies a change only when its stamp is later than the DN's - the same
// total order everywhere: time first, then the origin tag (without case).
//
// Kept in B/"stamps.log", one line "<millis> <tag> <normal DN>" appended
// (and fdatasync'ed) per change and compacted on load, so a restart keeps
// the order. A removed DN keeps its stamp, so a late older add cannot bring
// it back.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "replication/change_file.h"

namespace kestrune::replication {

inline constexpr const char* kStampsFile = "stamps.log";

struct WriteStamp {
  JournalMillis when = 0;
  std::string tag;
};

// The order of stamps: later time wins, equal times go to the greater tag
// (compared without case).
bool stamp_before(const WriteStamp& a, const WriteStamp& b);

// One line of the file: "<millis> <tag> <key>"; nothing when it is not one
// (a torn last line, or a partner's file that is out of form).
struct StampLine {
  WriteStamp stamp;
  std::string key;
};
std::optional<StampLine> parse_stamp_line(std::string_view line);

class WriteStamps {
 public:
  explicit WriteStamps(std::string path);
  ~WriteStamps();
  WriteStamps(const WriteStamps&) = delete;
  WriteStamps& operator=(const WriteStamps&) = delete;

  // Reads and compacts the file; false when it cannot be opened for appending.
  bool load(std::string& error);
  std::optional<WriteStamp> stamp_of(std::string_view dn) const;
  // Whether a change stamped `stamp` is later than the DN's last writer.
  bool newer(std::string_view dn, const WriteStamp& stamp) const;
  // Records `stamp` when it is later; false when it could not be kept.
  bool record(std::string_view dn, const WriteStamp& stamp);

 private:
  static std::string key_of(std::string_view dn);

  std::string path_;
  mutable std::mutex guard_;
  std::map<std::string, WriteStamp> stamps_;
  int fd_ = -1;
};

}  // namespace kestrune::replication
