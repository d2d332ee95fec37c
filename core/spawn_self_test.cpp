// The spawn self-test; see spawn_self_test.h.
#include "core/spawn_self_test.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/run_loop.h"
#include "foundation/spawn.h"

namespace kestrune::core {

// Starts the installed server with "-version" and copies its lines to standard output until the
// finish line, the end of the child's output or too many empty reads. The status tells only
// whether the child started: a suspected runaway is printed but still gives 0.
int run_spawn_self_test() {
  char command[300];
  std::snprintf(command, sizeof command, "/usr/local/%s/%s -version", kServerFileName, kServerFileName);
  foundation::sp_init_with_log();
  std::printf("* Spawning process {%s}\r\n", command);
  std::fflush(stdout);
  std::unique_ptr<foundation::SpawnedProcess> child = foundation::sp_open(command);
  if (!child) {
    std::printf("-ERR Failed to spawn Process off {%s}\r\n", command);
    return 1;
  }
  std::printf("* Sending Data 1\r\n* Reading Data 2\r\n");
  const std::string stars(64, '*');
  std::printf("%s\r\n", stars.c_str());
  foundation::SpawnLineBuffer pending;
  std::string line;
  int empty_reads = 0;
  // Counts consecutive empty reads, since a line resets the count: 99 empty reads, a line and 99
  // more do not stop the loop.
  while (empty_reads < 100) {
    if (foundation::sp_gets(child.get(), line, 1024, pending) <= 0) {
      if (foundation::sp_at_end(child.get())) break;
      ++empty_reads;
      std::this_thread::yield();
      continue;
    }
    empty_reads = 0;
    std::fputs(line.c_str(), stdout);
    // Searching backwards from position 0 can match only at the start of the line.
    if (line.rfind("...FINISHE", 0) == 0) break;
  }
  std::printf("%s\r\n", stars.c_str());
  if (empty_reads >= 100) std::printf("* Possible runaway spawn process {%s}\r\n", command);
  foundation::sp_close(child);
  std::printf("* Finished Reading Data\r\n+OK Finished\r\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace kestrune::core
