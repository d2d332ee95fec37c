// The spine of the server process. One run reads the options, the settings
// and the log set-up afresh, so a reload picks up every changed setting; the
// accept loop on the main thread also flushes the main log once per pass.
#include "core/run_loop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/command_line.h"
#include "core/console/console_client.h"
#include "core/crash_report.h"
#include "core/spawn_self_test.h"
#include "core/pid_file.h"
#include "core/run_state.h"
#include "core/server_control.h"
#include "exchange/backup/backup_manager.h"
#include "exchange/backup/point_in_time.h"
#include "exchange/crc_check.h"
#include "foundation/settings_file.h"
#include "foundation/date_time.h"
#include "foundation/ini_store.h"
#include "exchange/database_reset.h"
#include "exchange/fast_import.h"
#include "exchange/mail_report.h"
#include "foundation/log.h"
#include "foundation/mail_hook.h"
#include "foundation/spawn.h"
#include "foundation/named_locks.h"
#include "foundation/server_stop.h"
#include "foundation/thread_registry.h"
#include "foundation/translations.h"
#include "net/socket_trace.h"
#include "net/tls.h"
#include "platform/service.h"
#include "web/template/spawn_program_runner.h"
#include "platform/signals.h"
#include "platform/system_info.h"
#include "platform/terminal.h"
#include "store/database_log.h"

namespace kestrune::core {

using foundation::IniStore;
using foundation::log_debug;
using foundation::log_error;
using foundation::log_flush;
using foundation::log_info;

namespace {

constexpr long kInitialLogSize = 100000;
constexpr int kInitialLogFiles = 4;
constexpr int kWaitMilliseconds = 1000;
constexpr int kExitFilePasses = 10;
constexpr int kIdlePassesBeforeRetry = 5;
constexpr int kDumpPasses = 60;
const std::string kRule(73, '=');

void pause_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

ModuleList wait_or_pause(const ModuleList& modules, int timeout_ms) { return modules_wait_ready(modules, timeout_ms); }

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// "./" and ".\" name the current folder, where the fallback is no news.
bool names_current_folder(const std::string& path) { return path.empty() || path == "./" || path == ".\\" || path == "."; }

std::string exit_file_name() { return std::string(kServerFileName) + ".exit"; }


// Opens the main log as the settings ask (step "main log set-up"); false
// when it can be opened neither in log_path nor in the work area.
bool set_up_main_log(foundation::LogFile& log, const IniStore& settings, const FirstPass& first,
                     const std::string& base_name) {
  if (auto level = settings.get("log_level")) log.set_level_by_name(*level);
  log.set_limits(settings.get_int("log_size", kInitialLogSize), static_cast<int>(settings.get_int("log_num", kInitialLogFiles)));
  std::string name = base_name + ".log";
  std::string log_path = settings.get_or("log_path", "", true);
  std::string workarea = settings.get_or("workarea", "");
  if (!log.open(log_path, name, true)) {
    if (!log.open(workarea, name, true)) {
      std::printf("Can't initialize log file\n");
      std::printf("Current Workarea: %s\n", workarea.empty() ? "(unknown)" : workarea.c_str());
      return false;
    }
    log.set_file_level(foundation::kLogInfo);
    char message[300];
    if (!names_current_folder(log_path))
      std::snprintf(message, sizeof message, "Failed to create log in {%.200s} defaulted to workarea directory", log_path.c_str());
    else
      std::snprintf(message, sizeof message, "Failed to create log in {cgi-bin} defaulted to template directory");
    std::printf("%s\n", message);
    log_error("%s\n", message);
  }
  log_error("\n");
  if (first.level_given) {
    // The command line's level is applied below.
  } else if (settings.get_bool("debug") > 0) {
    log.set_level_by_name("debug");
  }
  if (first.edebug || settings.get_bool("edebug") > 0) log.set_level_by_name("ext_debug");
  log.rotate();
  if (auto trace = settings.get("debug_socket"); trace && !trace->empty()) {
    if (!net::open_trace(log_path, *trace, true)) log_error("Failed to open socket trace {%s}\n", trace->c_str());
  }
  // A level in the settings decides when no level option was given.
  if (first.level_given || first.edebug) log.set_file_level(first.file_level);
  log.set_echo_level(first.echo_level);
  return true;
}

// "-schema": loads schema and store as the first "ldap" module would, with
// no background thread, so the whole-database check runs at once and its
// report lands in "schema.log".
bool check_schema(IniStore& settings) {
  settings.set("nothreads", "true");
  if (module_type_check(settings, "ldap")) {
    const std::string stars(27, '*');
    log_info("%s", stars.c_str());
    log_info("Databank and Schema are OK.");
    log_info("%s", stars.c_str());
    return true;
  }
  const std::string stars(70, '*');
  log_info("%s", stars.c_str());
  log_info("Databank and Schema are NOT OK, double check any error messages above.");
  log_info("%s", stars.c_str());
  return false;
}

// "-restore_to <folder> <time>": the work area must be free of a running
// server, which the pid file proves; it is held for the whole restore so no
// server starts on data being rebuilt.
bool restore_to(const SecondAction& action, const std::string& program_path, IniStore& settings) {
  if (!action.value || !action.second_value) {
    std::fputs(usage_text().c_str(), stdout);
    return false;
  }
  const auto target = exchange::backup::parse_point_in_time(*action.second_value, settings.get_or("timezone", ""));
  if (!target) {
    std::printf("Not a time of the form \"yyyy-mm-dd HH:MM:SS\": %s\n", action.second_value->c_str());
    return false;
  }
  const std::string pid_path = join(settings.get_or("workarea", ""), std::string(kServerFileName) + ".pid");
  if (pid_file_write(pid_path, false, program_path) != PidFileResult::kWritten) {
    std::printf("%s is running on this work area (or its pid file cannot be written): stop it first\n", kServerName);
    return false;
  }
  foundation::set_display_zone(settings.get_or("timezone", ""));
  exchange::backup::PointInTimeSummary summary;
  std::string error;
  const bool ok = exchange::backup::restore_to_point(settings, *action.value, *target, stdout, summary, error);
  if (!ok) std::printf("Restore failed: %s\n", error.c_str());
  pid_file_remove(pid_path);
  return ok && summary.failed == 0;
}

bool start_service(const platform::ServiceCommand& service) {
  std::string error;
  if (platform::service_start(kServerName, service, error)) return true;
  std::printf("Unable to start service (%.500s) (%.500s)\n", kServerName, error.c_str());
  return false;
}

// What -emptydb and -fastimport ask, stop and start with.
exchange::MaintenanceOptions maintenance_options(const SecondPass& second, const platform::ServiceCommand& service) {
  exchange::MaintenanceOptions options;
  options.yes = second.yes;
  options.no_start = second.no_start;
  options.keep_backup = !second.no_backup;
  options.ask = [] { return platform::ask_yes_no("Continue?\n[y/N] ?"); };
  options.stop_server = [&service] { return platform::service_stop(service.pid_file); };
  options.start_server = [&service] { return start_service(service); };
  return options;
}

// Runs the commands of the second pass. Returns false when one failed.
// `service` starts this server detached on the same settings; `force`
// (-force) lets a fast import write bins although records failed.
bool run_commands(const SecondPass& second, const std::string& program_path, IniStore& settings,
                  const platform::ServiceCommand& service, bool force) {
  bool ok = true;
  for (const auto& action : second.actions) {
    switch (action.option) {
      case SecondOption::kVersion:
        std::fputs(version_text(platform::operating_system_name()).c_str(), stdout);
        break;
      case SecondOption::kShutdown:
        if (!platform::service_stop(service.pid_file)) {
          std::printf("Unable to stop service (%.500s) (%.500s)\n", "kestrune", "still running after 60 seconds");
          ok = false;
        }
        break;
      case SecondOption::kStart:
        if (!start_service(service)) ok = false;
        break;
      case SecondOption::kReload:
        // Through the console the process stays (same pid) and only runs its
        // start-up again; without one it is stopped and started.
        if (console_configured(settings)) {
          ConsoleClientResult reload = console_client(settings, "RELOAD\r\n", stdout);
          if (reload == ConsoleClientResult::kDone) break;
          if (reload != ConsoleClientResult::kUnreachable) {
            ok = false;
            break;
          }
        }
        [[fallthrough]];
      case SecondOption::kRestart:
        if (!platform::service_stop(service.pid_file)) {
          std::printf("Unable to stop service (%.500s) (%.500s)\n", "kestrune", "still running after 60 seconds");
          ok = false;
          break;
        }
        if (!start_service(service)) ok = false;
        break;
      case SecondOption::kSchema:
        if (!check_schema(settings)) ok = false;
        break;
      case SecondOption::kCrcCheck:
        if (!exchange::crc_check(settings, stdout)) ok = false;
        break;
      case SecondOption::kImport:
        if (!action.value) {
          std::fputs(usage_text().c_str(), stdout);
          ok = false;
          break;
        }
        if (console_client(settings, "IMPORT " + *action.value + "\r\n", stdout) != ConsoleClientResult::kDone)
          ok = false;
        break;
      case SecondOption::kFastImport:
        if (!action.value) {
          std::fputs(usage_text().c_str(), stdout);
          ok = false;
          break;
        }
        {
          exchange::FastImportOptions options;
          options.maintenance = maintenance_options(second, service);
          options.force = force;
          // The import holds the work area as a server does, in the pid file.
          options.hold_work_area = [&service, &program_path] {
            return pid_file_write(service.pid_file, false, program_path) == PidFileResult::kWritten;
          };
          options.free_work_area = [&service] { pid_file_remove(service.pid_file); };
          if (!exchange::fast_import(settings, stdout, *action.value, options)) ok = false;
        }
        break;
      case SecondOption::kEmptyDb: {
        if (!exchange::empty_database(settings, stdout, maintenance_options(second, service))) ok = false;
        break;
      }
      case SecondOption::kHelp:
      case SecondOption::kQuestion:
        std::fputs(usage_text().c_str(), stdout);
        break;
      case SecondOption::kUpdate:
      case SecondOption::kUpdateForce:
      case SecondOption::kQuickUninstall:
        std::printf("The installer is not part of %s: copy dist/ to a work area instead\n", program_path.c_str());
        ok = false;
        break;
      case SecondOption::kRestoreTo:
        if (!restore_to(action, program_path, settings)) ok = false;
        break;
      case SecondOption::kNoStart:
      case SecondOption::kYes:
      case SecondOption::kNoBackup:
        break;
    }
  }
  std::fflush(stdout);
  return ok;
}

// Commands that only print ("-h", "-?", "-version" and the two answers
// that go with others) need no settings: they work from any folder and
// leave nothing behind.
bool prints_only(const SecondPass& second) {
  if (second.actions.empty()) return false;
  return std::all_of(second.actions.begin(), second.actions.end(), [](const SecondAction& action) {
    return action.option == SecondOption::kHelp || action.option == SecondOption::kQuestion ||
           action.option == SecondOption::kVersion || action.option == SecondOption::kNoStart ||
           action.option == SecondOption::kYes;
  });
}

void print_texts(const SecondPass& second) {
  for (const SecondAction& action : second.actions) {
    if (action.option == SecondOption::kVersion) {
      std::fputs(version_text(platform::operating_system_name()).c_str(), stdout);
    } else if (action.option == SecondOption::kHelp || action.option == SecondOption::kQuestion) {
      std::fputs(usage_text().c_str(), stdout);
    }
  }
  std::fflush(stdout);
}

bool is_command(const SecondPass& second) {
  return !second.actions.empty() &&
         (second.command_done || std::any_of(second.actions.begin(), second.actions.end(), [](const auto& a) {
            return a.option == SecondOption::kShutdown || a.option == SecondOption::kStart ||
                   a.option == SecondOption::kRestart || a.option == SecondOption::kReload;
          }));
}

// A one-shot command may run beside a live server in the same work area:
// it logs to standard error (its output stays on standard output) at the
// level the settings or options choose, and keeps the store from opening
// (and so rotating) "database.log".
void set_up_command_log(foundation::LogFile& log, IniStore& settings, const FirstPass& first) {
  if (auto level = settings.get("log_level")) log.set_level_by_name(*level);
  if (!first.level_given && settings.get_bool("debug") > 0) log.set_level_by_name("debug");
  if (first.edebug || settings.get_bool("edebug") > 0) log.set_level_by_name("ext_debug");
  if (first.level_given || first.edebug) log.set_file_level(first.file_level);
  store::keep_database_log_closed();
}

// After serving, with the modules closed and the store released, and
// before the next run reads its settings: the staged restore either puts
// the whole backup in place or leaves the old data, so the next run starts
// on data that is whole. Done inside the run so its lines reach the main log.
void restore_selected_backup() {
  std::string error;
  if (!exchange::backup::backup_manager().restore(error)) {
    log_error("BACKUP:RESTORE: The old data keeps serving: %s", error.c_str());
    std::fprintf(stderr, "%s: restore failed, serving the old data: %s\n", kServerName, error.c_str());
  }
}

}  // namespace

const ModuleCalls& default_module_calls() {
  static const ModuleCalls calls{modules_setup,        modules_snapshot, wait_or_pause, modules_accept,
                                 modules_retry_failed, modules_close,    module_set_has_ldap, pause_ms};
  return calls;
}

void serve(IniStore& settings, int run_mode, const ModuleCalls& calls) {
  RunState& state = run_state();
  char title[64];
  std::snprintf(title, sizeof title, "%s - Main Thread", kServerName);
  foundation::thread_register_for_signals(title);
  foundation::thread_set_status("Starting");
  log_info("%s\n", kRule.c_str());
  log_info("%s (Build %s) is running on %s\n", kProductVersion, kSystemBuild, platform::operating_system_name().c_str());
  foundation::set_display_zone(settings.get_or("timezone", ""));

  // Templates run their `do` programs through the spawn helper.
  web::install_spawn_program_runner();

  ModuleSet modules;
  // Pages, backups and grabs reach the run through this while it serves.
  ScopedServerControl control(modules);
  if (!foundation::mutex_define_all()) {
    calls.close(modules);
    foundation::mutex_free_all();
    foundation::thread_unregister();
    return;
  }
  calls.setup(settings, modules);
  if (run_mode == kRunNormal && !calls.has_ldap(modules)) state.stop.store(1);

  log_error("\n");
  log_info("Server Now Listening for Connections....\n");

  bool lists_empty;
  {
    foundation::NamedLockGuard guard(foundation::kLockActiveModule);
    lists_empty = modules.active.empty() && modules.failed.empty();
  }
  if (state.stop.load() != 0) {
    log_error("No LDAP server running\n");
  } else if (lists_empty) {
    log_error("No Modules have been setup\n");
  } else {
    // The listeners are bound and their threads started: connections are
    // served from the first pass on, with no settling pause before it (a
    // restart would otherwise leave clients unanswered for seconds).
    log_flush();
    foundation::thread_dump(foundation::kLogInfo);
    // The supervisor learns the server is up once connections are served.
    platform::service_notify("READY=1");
    int pass = 0;
    int exit_counter = 0;
    int idle = 0;
    ModuleList active = calls.snapshot(modules);
    while (state.stop.load() == 0) {
      active = calls.snapshot(modules);
      if (pass == kDumpPasses) {
        foundation::thread_dump(foundation::kLogInfo);
        foundation::mutex_dump(foundation::kDumpInfo);
        pass = 0;
      } else {
        ++pass;
      }
      log_flush();
      foundation::thread_set_status("Listerning");
      ModuleList ready = calls.wait_ready(active, kWaitMilliseconds);
      if (++exit_counter >= kExitFilePasses) {
        exit_counter = 0;
        if (file_exists(exit_file_name())) {
          state.stop.store(1);
          break;
        }
      }
      if (active.empty()) {
        foundation::thread_set_status("Waiting");
        log_flush();
        calls.pause(kWaitMilliseconds);
        log_flush();
      }
      if (!ready.empty()) {
        foundation::thread_set_status("Accepting Connections");
        log_debug("Accepting Connections\n");
        for (const auto& module : ready) {
          if (module) calls.accept(*module);
          log_flush();
        }
        log_debug("Finish Accepting Connections\n");
      } else {
        // Also with no active module at all: a server whose only lines
        // failed to bind must keep retrying them, or it never recovers.
        std::size_t failed;
        {
          foundation::NamedLockGuard guard(foundation::kLockActiveModule);
          failed = modules.failed.size();
        }
        if (failed > 0 && ++idle >= kIdlePassesBeforeRetry) {
          foundation::thread_set_status("Checking Missing Modules");
          log_debug("Checking Failed Modules - %d\n", static_cast<int>(failed));
          calls.retry_failed(settings, modules);
          log_flush();
          idle = 0;
        }
      }
    }
    foundation::thread_set_status("Exiting");
    log_info("Exiting LDAP Server\n");
    platform::service_notify(state.restart.load() == kRestartNone ? "STOPPING=1" : "RELOADING=1");
    std::remove(exit_file_name().c_str());
  }

  foundation::thread_dump(foundation::kLogInfo);
  calls.close(modules);
  log_info("%s\n", kRule.c_str());
  // The dump written here is the last picture of the locks before they go.
  foundation::mutex_free_all();
  foundation::thread_unregister();
  foundation::thread_dump(foundation::kLogError);
  log_flush();
}

void handle_stop_signal(int signal_number) {
  RunState& state = run_state();
  // A hang-up asks a Unix daemon to read its settings again. It is not one
  // of the signals an operator repeats to force an end, so it is not
  // counted, and it never turns a stop already asked for into a reload.
  if (signal_number == SIGHUP) {
    log_info("Detected Hang-up Signal... Reloading server please wait\n");
    if (!stop_requested()) request_stop(kRestartReload);
    log_flush();
    return;
  }
  int count = state.signal_count.fetch_add(1) + 1;
  log_error("Detected Signal '%d'... PID=%s\n", signal_number,
            foundation::identity_text(foundation::current_thread_identity()).c_str());
  if (count >= 4 && count <= 6) std::_Exit(0);  // the operator insists: no clean-up
  if (count >= 7) {
    log_flush();
    return;
  }
  // Stop signals always arrive on the signal thread here, never on the main
  // thread, so the run loop is left to clean up.
  foundation::thread_dump(foundation::kLogError);
  if (signal_number == SIGINT) {
    log_info("Detected control-break... Closing server down please wait\n");
    request_stop(kRestartNone);
    foundation::mutex_dump(foundation::kDumpDebug);
  } else {
    log_info("Detected Kill Signal... Closing server down please wait\n");
    request_stop(kRestartNone);
    foundation::mutex_dump(foundation::kDumpError);
  }
  log_flush();
}

int run_once(const std::vector<std::string>& arguments, const std::string& program_path) {
  FirstPass first;
  if (!arguments.empty()) {
    first = parse_first_pass(arguments);
    if (first.version) {
      std::fputs(version_text(platform::operating_system_name()).c_str(), stdout);
      return 0;
    }
    if (first.path_missing) {
      std::printf("-path requires parameter 'path'\n");
      return 1;
    }
    if (first.installer) {
      std::printf("The installer is not part of %s: copy dist/ to a work area instead\n", program_path.c_str());
      return 1;
    }
  }

  SecondPass second;
  if (!arguments.empty()) second = parse_second_pass(arguments);
  if (prints_only(second)) {
    print_texts(second);
    return 0;
  }
  const bool command_done = is_command(second);

  set_main_identity(foundation::current_thread_identity());
  // Fatal conditions found below core (a bin that failed its check after a
  // change) reach the stop flag through this hook; the loop then closes the
  // modules as for any other stop.
  foundation::set_server_stop_handler([](std::string_view reason) {
    const std::string text(reason);
    log_error("%s - Closing server down please wait\n", text.c_str());
    request_stop(kRestartNone);
  });
  auto log = std::make_shared<foundation::LogFile>(main_identity());
  log->set_limits(kInitialLogSize, kInitialLogFiles);
  if (command_done) log->open_stream(stderr);
  foundation::log_make_current(log);

  auto settings = std::make_shared<IniStore>(foundation::log_error, foundation::log_debug);
  if (!settings->load_table(true)) {
    log_error("Failed to Setup INI\n");
    log->close();
    foundation::log_make_current(nullptr);
    return 1;
  }
  settings->allow_blank(true);

  std::string base_name = platform::program_base_name(program_path);
  if (auto dot = base_name.find('.'); dot != std::string::npos) base_name.resize(dot);
  std::string directory = first.settings_directory.value_or(".");
  int result = 0;
  if (!settings->load_file(directory, base_name, "vhost")) {
    log_error("Failed to locate ini file (defaulting) {%s}\n", join(directory, base_name + ".ini").c_str());
    if (!settings->load_file(platform::kSystemSettingsDirectory, "kestrune.ini", "vhost")) {
      std::string cwd = platform::current_directory();
      log_error("Failed to locate default ini file\n");
      log_error("Current Directory: %s\n", cwd.empty() ? "(unknown)" : cwd.c_str());
      std::fprintf(stderr, "Failed to locate default ini file (see init.log)\n");
      log->close();
      foundation::log_make_current(nullptr);
      return 1;
    }
  }

  // The web setup pages write their changes back to this file.
  foundation::remember_settings_file(settings->loaded_path());
  std::string workarea = settings->get_or("workarea", "");
  if (file_exists(join(workarea, "replicate.ini"))) settings->load_file(workarea, "replicate.ini");
  settings->set("argv[0]", program_path);

  if (settings->get_bool("no_log") > 0) {
    foundation::log_make_current(nullptr);
  } else if (command_done) {
    set_up_command_log(*log, *settings, first);
  } else if (!set_up_main_log(*log, *settings, first, base_name)) {
    log_error("Can't initialize log file\n");
    log->close();
    foundation::log_make_current(nullptr);
    return 1;
  }

  // The web pages' word list, from the work area; without one every text
  // translates to itself.
  auto translations = std::make_shared<foundation::TranslationTable>();
  if (auto lang_file = settings->get("lang_file"); lang_file && !lang_file->empty()) {
    translations->load(workarea, *lang_file);
    log_info("Lang Setup\n");
  }
  foundation::lang_make_current(translations);

  const std::string pid_path = join(workarea, std::string(kServerFileName) + ".pid");
  if (command_done) {
    const platform::ServiceCommand service{program_path, {"-path", directory}, pid_path};
    if (!run_commands(second, program_path, *settings, service, first.force)) result = 1;
  }
  foundation::TimingMarks timing;
  timing.start(foundation::log_debug);

  if (!command_done) {
    if (first.run_mode == kRunSpawnTest) {
      log_flush();
      std::exit(run_spawn_self_test());
    }
    PidFileResult pid = pid_file_write(pid_path, first.force, program_path);
    if (pid == PidFileResult::kWritten) {
      platform::set_fatal_pid_file(pid_path);
      std::string tls_error;
      if (!net::tls_client_setup(net::tls_peer_check_from(*settings), tls_error))
        foundation::log_error("TLS: Outgoing TLS refused until this is mended: %s", tls_error.c_str());
      exchange::mail_setup(exchange::mail_settings(*settings));
      foundation::set_mail_reporter(exchange::mail_report);
      send_crash_report(*settings, pid_path);
      foundation::set_current_settings(settings);
      if (!first.attached) log->set_echo_level(-1);
      serve(*settings, first.run_mode);
      if (run_state().restart.load() == kRestartRestore) restore_selected_backup();
      foundation::set_current_settings(nullptr);
      foundation::set_mail_reporter(nullptr);
      platform::set_fatal_pid_file({});
      pid_file_remove(pid_path);
    } else {
      std::fprintf(stderr, "%s: not started, see the log (pid file %s)\n", kServerName, pid_path.c_str());
      result = 1;
    }
  }

  std::fflush(stdout);
  log_flush();
  timing.mark();
  net::close_trace();
  if (!command_done) {
    foundation::mutex_dump(foundation::kDumpInfo);
    log_info("...Finished...\n");
  }
  log_flush();
  foundation::log_make_current(nullptr);
  log->close();
  run_state().stop.store(0);
  // A hang-up that reached a one-shot command (-shutdown waiting for the
  // server) must not run the command again.
  if (command_done) run_state().restart.store(kRestartNone);
  return result;
}

int service_main(const std::vector<std::string>& arguments, const std::string& program_path) {
  RunState& state = run_state();
  int result = 0;
  do {
    state.restart.store(kRestartNone);
    state.stop.store(0);
    result = run_once(arguments, program_path);
  } while (state.restart.load() != kRestartNone);
  return result;
}

}  // namespace kestrune::core
