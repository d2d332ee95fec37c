// The record changes of one store operation, listed before any bin changes:
// what the intent record makes durable for crash recovery. A modify is the
// old record's removal and the new record's addition; a rename adds one
// removal and one addition per entry of the moved subtree.
#pragma once

#include <string>
#include <vector>

namespace kestrune::store {

enum class RecordChangeKind : char {
  Remove = 'R',  // `record` is the stored image that goes
  Add = 'A',     // `record` is the new image, its record id already taken
};

struct RecordChange {
  RecordChangeKind kind = RecordChangeKind::Add;
  std::string dn;      // the record's DN as stored
  std::string record;  // the whole image, length field included
};

using ChangeSet = std::vector<RecordChange>;

}  // namespace kestrune::store
