// One lock per rewritten file: every read-change-write of a settings file or
// of "user.dat" holds the lock of that file, so two saves (or a save and the
// password re-encoding of a users load) never interleave and lose a change.
#pragma once

#include <mutex>
#include <string_view>

namespace kestrune::foundation {

// The lock of `path` (the same mutex for every spelling of an existing
// file's path; a missing file is keyed by its path as given). Lives for the
// whole process.
std::mutex& file_rewrite_lock(std::string_view path);

}  // namespace kestrune::foundation
