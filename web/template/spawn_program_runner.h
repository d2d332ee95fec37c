// The program runner that `do` uses in the server: the process-spawning
// helper behind the runner seam. Installed once at start-up; tests may
// install it themselves.
#pragma once

namespace kestrune::web {

// Makes every later `do` run its program through the spawn helper.
void install_spawn_program_runner();

}  // namespace kestrune::web
