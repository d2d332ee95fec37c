// A full disk under the work area, told apart from other write faults: the
// writes of an operation note it here (per thread, as each operation runs on
// one thread), and the operation answers 80 with the reason instead of a
// bare operations error.
#pragma once

namespace kestrune::store {

inline constexpr const char* kNoSpaceMessage = "no space left in the work area";

// Records the error number of a failed write (a full disk or quota only).
void note_write_failure(int error_number);
// True when a write of this thread met a full disk since the last call;
// clears the mark.
bool take_disk_full();

}  // namespace kestrune::store
