// Entry point of the kestrune program. With arguments it runs the restart
// loop directly; without, it offers itself to the service dispatcher, which
// on Linux always refuses, so it runs as a console program.
#include <string>
#include <vector>

#include "core/run_loop.h"
#include "foundation/log.h"
#include "foundation/named_locks.h"
#include "platform/files.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/system_info.h"

namespace {

std::string g_program_path;

void dispatched_main(int argc, char** argv) {
  kestrune::core::service_main(std::vector<std::string>(argv + 1, argv + argc), g_program_path);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  // Before any thread starts, so every thread inherits the blocked mask and
  // stop signals reach only the signal thread.
  platform::restrict_new_files();
  platform::block_stop_signals();
  platform::start_signal_thread(core::handle_stop_signal);
  platform::install_fatal_handlers(foundation::log_fatal_descriptor);
  platform::set_fatal_dump(foundation::mutex_dump_fatal);

  g_program_path = platform::program_path(argc > 0 ? argv[0] : "kestrune");
  if (g_program_path.size() > 199) g_program_path.resize(199);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!arguments.empty()) return core::service_main(arguments, g_program_path);

  if (platform::service_dispatch(core::kServerName, dispatched_main)) return 0;
  return core::service_main(arguments, g_program_path);
}
