// The spawn self-test of "-spawn" and the console's SPAWN: the installed
// server started as a child with "-version", its output copied to the
// server's own standard output.
#pragma once

namespace kestrune::core {

// 0 when the child could be started and read, 1 otherwise.
int run_spawn_self_test();

}  // namespace kestrune::core
