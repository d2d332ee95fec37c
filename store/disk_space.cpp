// The full-disk mark of the running operation; see disk_space.h.
#include "store/disk_space.h"

#include "platform/files.h"

namespace kestrune::store {

namespace {
thread_local bool disk_full = false;
}  // namespace

void note_write_failure(int error_number) {
  if (platform::is_no_space(error_number)) disk_full = true;
}

bool take_disk_full() {
  const bool was = disk_full;
  disk_full = false;
  return was;
}

}  // namespace kestrune::store
