// `do` over the spawn helper: no shell, the listed environment only, the
// program ended and reaped when the page has its output.
#include "web/template/spawn_program_runner.h"

#include "foundation/spawn.h"
#include "web/template/program_runner.h"

namespace kestrune::web {
namespace {

class SpawnProgramRunner : public ProgramRunner {
 public:
  bool start(const std::vector<std::string>& argv, const std::string& directory) override {
    foundation::SpawnOptions options;
    options.working_directory = directory;
    process_ = foundation::sp_open_arguments(argv, options);
    if (!process_) return false;
    // The page sends no input: the program sees its end at once.
    foundation::sp_end_input(process_.get());
    return true;
  }
  long read(char* buffer, std::size_t size) override {
    if (!process_ || size < 2) return -1;
    return foundation::sp_read(process_.get(), buffer, size);
  }
  void close() override {
    if (process_) foundation::sp_close(process_);
  }

 private:
  std::unique_ptr<foundation::SpawnedProcess> process_;
};

}  // namespace

void install_spawn_program_runner() {
  foundation::sp_init_with_log();
  set_program_runner_factory([] { return std::make_unique<SpawnProgramRunner>(); });
}

}  // namespace kestrune::web
