// The process-wide slot for the program runner factory.
#include "web/template/program_runner.h"

#include <mutex>

namespace kestrune::web {

namespace {
std::mutex factory_mutex;
// Callers hold factory_mutex while they use the returned reference.
ProgramRunnerFactory& factory_slot() {
  static ProgramRunnerFactory factory;
  return factory;
}
}  // namespace

void set_program_runner_factory(ProgramRunnerFactory factory) {
  std::lock_guard<std::mutex> lock(factory_mutex);
  factory_slot() = std::move(factory);
}

std::unique_ptr<ProgramRunner> make_program_runner() {
  ProgramRunnerFactory factory;
  {
    std::lock_guard<std::mutex> lock(factory_mutex);
    // Copied under the lock and called after it, so a slow factory does not hold up other threads
    // and may itself use this slot.
    factory = factory_slot();
  }
  return factory ? factory() : nullptr;
}

}  // namespace kestrune::web
