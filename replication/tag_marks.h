// The applied-up-to mark of every origin tag: B/<tag>.dat, one line
// "%d.%d" (seconds since 1970, milliseconds). A mark only grows, so a
// change delivered twice is applied at most once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "replication/change_file.h"

namespace kestrune::replication {

class TagMarks {
 public:
  explicit TagMarks(std::string base_directory);
  // Reads every B/*.dat whose name is a valid tag; one that cannot be read
  // gives 0.0.
  void load();
  std::optional<JournalMillis> mark(const std::string& tag) const;
  // Raises the mark (never lowers it) and writes it through the
  // durable-write helper. False when the file could not be written.
  bool raise(const std::string& tag, JournalMillis mark);
  // The mark of a new origin: 0.0, written.
  bool create(const std::string& tag);

 private:
  bool write_locked(const std::string& tag, JournalMillis mark);

  std::string base_;
  mutable std::mutex guard_;  // the LDAP_MIRROR lock's job: marks are read by SEND threads
  std::map<std::string, JournalMillis> marks_;  // by lower-case tag
};

}  // namespace kestrune::replication
