// The seam through which the template function `do` runs a program. The one
// idea: `do` never builds a command line for a shell; it hands an argument
// vector (program confined to `do_base_dir`, then its arguments) to a runner,
// and the process-spawning helper fills this slot when it exists. Until a
// factory is installed `do` answers that spawning is not available.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::web {

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Starts argv[0] with argv[1..] as its arguments (no shell) in `directory`.
  virtual bool start(const std::vector<std::string>& argv, const std::string& directory) = 0;
  // Up to `size` bytes of the program's output: the count read, 0 when
  // nothing arrived within the runner's own short wait, -1 when the output
  // ended or reading failed.
  virtual long read(char* buffer, std::size_t size) = 0;
  // Ends the program (when still running) and releases it.
  virtual void close() = 0;
};

using ProgramRunnerFactory = std::function<std::unique_ptr<ProgramRunner>()>;

// Process-wide; an empty factory means spawning is not available.
void set_program_runner_factory(ProgramRunnerFactory factory);
std::unique_ptr<ProgramRunner> make_program_runner();

}  // namespace kestrune::web
