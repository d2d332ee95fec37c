// The pid file (kestrune.pid in the work area): names the running server so
// a second start notices it, and is removed only by the process it names.
#pragma once

#include <string>

namespace kestrune::core {

enum class PidFileResult {
  kWritten,      // this process's id is in the file
  kOtherRunning, // a live process holds the file and -force was not given
  kFailed,       // the file could not be written
};

// The number on the file's first line, or 0 when there is none.
int pid_file_read(const std::string& path);

// Reports a previous pid, refuses to take over from a live process unless
// `force`, and writes the current pid ("%d", no line end). `program_path`
// goes into the hint "To override enter: %s -force".
PidFileResult pid_file_write(const std::string& path, bool force, const std::string& program_path);

// Removes the file when its first line holds the current process id.
void pid_file_remove(const std::string& path);

}  // namespace kestrune::core
