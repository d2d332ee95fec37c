// Listener modules: turning "module" lines into bound listeners, accepting
// with the per-module connection limit, allow lists and admission limits,
// one thread per connection, retrying failed binds, and closing so that no
// connection thread outlives the module, settings and log it uses.
#include "core/modules.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "core/admission.h"
#include "core/module_types.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/metrics.h"
#include "foundation/named_locks.h"
#include "foundation/strings.h"
#include "foundation/thread_start.h"
#include "platform/sockets.h"

namespace kestrune::core {
namespace {

constexpr int kDefaultModuleTimeout = 3600;
constexpr int kDefaultPassConnCount = 100;
constexpr int kThreadFailureLimit = 4;
constexpr std::chrono::milliseconds kCloseStep{5};
constexpr std::chrono::milliseconds kFirstCloseWait{5000};
constexpr std::chrono::milliseconds kCloseWait{10000};

// Failed thread starts in a row, over all modules; one successful start sets it back to 0. It is a
// plain int with no lock, so modules_accept must be called from one thread only.
int thread_failures = 0;

// Console threads read it; every one of them is joined by modules_close
// before the set goes away.
std::atomic<ModuleSet*> serving_set{nullptr};

// The two failures are kept apart because only kBindFailed puts a line on the retry list; a
// kRejected line is dropped.
enum SetupResult : int { kRejected = 0, kBound = 1, kBindFailed = -1 };

std::vector<std::string> module_tokens(std::string_view line) {
  std::vector<std::string> tokens;
  foundation::TokenCursor cursor(line);
  while (auto token = foundation::split_token(cursor, " \t")) tokens.emplace_back(*token);
  return tokens;
}

// The default serves only for a missing token. A token that is there but is not a number gives 0
// from atoi, so a port of "abc" becomes 0 and setup_one rejects the line.
int token_number(const std::vector<std::string>& tokens, std::size_t index, int otherwise) {
  if (index >= tokens.size()) return otherwise;
  return std::atoi(tokens[index].c_str());
}

// Joins only threads that have already finished, so the accept path is not held up by a connection
// still at work. Each call of modules_accept starts with this, which keeps the thread list from
// growing with every past client.
void reap_finished_threads(Module& module) {
  auto& threads = module.threads;
  for (auto item = threads.begin(); item != threads.end();) {
    if (item->thread.finished()) {
      item->thread.join();
      item = threads.erase(item);
    } else {
      ++item;
    }
  }
}

// Returns true as soon as no module has a connection, without sleeping if that holds at the start.
// Time is counted in sleep steps and not by a clock: 5000 ms is 1000 sleeps of 5 ms, so the real
// wait can run somewhat longer.
bool wait_until_empty(const ModuleList& modules, std::chrono::milliseconds limit) {
  auto waited = std::chrono::milliseconds(0);
  for (;;) {
    bool empty = std::all_of(modules.begin(), modules.end(),
                             [](const auto& module) { return module->connection_count() == 0; });
    if (empty || waited >= limit) return empty;
    std::this_thread::sleep_for(kCloseStep);
    waited += kCloseStep;
  }
}

void ask_connections_to_stop(Module& module) {
  // A limit of 0 makes modules_accept turn away every new client, so the connection count can only
  // fall from here on.
  module.max_connections = 0;
  // The walk uses a copy, so LDAP_S_MODULE is not held while a close operation waits for a thread
  // that needs that lock to end.
  for (const auto& connection : module.connection_snapshot()) {
    connection->stop_request = 1;
    if (module.ops.close != nullptr) module.ops.close(*connection);
  }
}

// Ends one module whose connections were asked to stop. Connection threads
// use the module, the settings and the log, which the caller frees next, so
// every thread is joined here: one that ignores the stop past the wait has
// its channel shut, which fails its blocked read or write at once.
void finish_module(Module& module) {
  foundation::log_debug("Closing Server Module {%s}{%s:%d}", module.type.c_str(), module.address.c_str(),
                        module.port);
  // wait_until_empty takes a list, so the module is wrapped in a list of one.
  auto self = std::vector<std::shared_ptr<Module>>{module.shared_from_this()};
  if (!wait_until_empty(self, kCloseWait)) {
    foundation::log_debug("After 10 seconds - %d Modules are still active.",
                          static_cast<int>(module.connection_count()));
    // The guard ends with this block, before the joins below: an ending thread needs this lock to
    // leave the list, and joining it with the lock held would hang.
    foundation::NamedLockGuard guard(foundation::kLockSessionModule);
    for (const auto& connection : module.connections) {
      if (connection->channel) connection->channel->interrupt();
    }
  }
  for (auto& item : module.threads) item.thread.join();
  module.threads.clear();
  // Runs after the last join, because connection threads use what the type's setup loaded. It
  // undoes one setup call, so it must run once for each module on the active list.
  if (module.ops.clear != nullptr) module.ops.clear();
  foundation::log_debug("Module Closed {%s}", module.type.c_str());
  module.listener.close();
}

// Every module is asked to stop before any is waited for, so their connections wind down side by
// side. The waits then add up: with first_wait and three modules that ignore the stop, 5 + 3 * 10
// = 35 seconds pass before the last one has its channels shut.
void close_modules(const ModuleList& modules, bool first_wait) {
  for (const auto& module : modules) ask_connections_to_stop(*module);
  // Give every thread the chance to end on its own before each module's
  // bounded wait; an idle server does not wait at all.
  if (first_wait) wait_until_empty(modules, kFirstCloseWait);
  for (const auto& module : modules) finish_module(*module);
}

// Turns one "module" line into a bound module on `set.active` (caller holds
// LDAP_A_MODULE).
int setup_one(const std::string& line, foundation::IniStore& settings, ModuleSet& set) {
  std::vector<std::string> tokens = module_tokens(line);
  int port = token_number(tokens, 2, 0);
  if (tokens.size() < 3 || port <= 0 || tokens[0].empty() || tokens[1].empty()) {
    foundation::log_error("MODULE: Incomplete module line {%s}", line.c_str());
    return kRejected;
  }
  auto module = std::make_shared<Module>();
  module->type = tokens[0];
  module->address = tokens[1];
  module->port = port;
  module->timeout_seconds = token_number(tokens, 3, kDefaultModuleTimeout);
  // A line without this token gets the limit 0, and such a module binds but turns every client
  // away.
  module->max_connections = token_number(tokens, 4, 0);
  // With "Module - " in front, 511 characters still fit the 600-byte thread title in
  // modules_accept.
  if (tokens.size() > 5) module->name = tokens[5].substr(0, 511);
  if (tokens.size() > 6) module->allow_list = tokens[6];
  module->start_time = std::time(nullptr);

  const ModuleType* type = find_module_type(module->type);
  if (type == nullptr) {
    foundation::log_error("MODULE: Unknown Module type {%s}", module->type.c_str());
    return kRejected;
  }
  // For "replicate" this asks whether an LDAP module has been set up already, so the order of the
  // lines matters: the LDAP line must come first. A line refused here is not retried.
  if (type->ops.ready != nullptr && !type->ops.ready()) {
    foundation::log_error("MODULE: Failed to verify all required Settings. Expected LDAP module failed");
    return kRejected;
  }
  if (type->ops.connection_thread == nullptr) {
    foundation::log_error("MODULE: '%s' Module not fully supported", module->type.c_str());
    return kRejected;
  }
  std::string pass_conn_count = settings.get_or("pass_conn_count", "");
  module->pass_conn_count = pass_conn_count.empty() ? kDefaultPassConnCount : std::atoi(pass_conn_count.c_str());

  // The bind comes before the type's setup, so a port in use leaves nothing to undo and the line
  // can be tried again later.
  if (!module->listener.listen(module->address, module->port, module->max_connections)) {
    foundation::log_info("MODULE: '%s' Failed to Bind to '%s:%d' {%s} ", module->type.c_str(),
                         module->address.c_str(), module->port, module->listener.last_error().c_str());
    return kBindFailed;
  }
  // Only the address is kept, so the settings must outlive the module and its threads.
  module->settings = &settings;
  module->ops = type->ops;
  module->admission = set.admission;
  if (module->ops.setup != nullptr && !module->ops.setup(settings)) {
    foundation::log_error("MODULE: '%s' Failed to setup correctly", module->type.c_str());
    module->listener.close();
    return kRejected;
  }
  foundation::log_info("MODULE: '%s' Bind to '%s:%d'", module->type.c_str(), module->address.c_str(), module->port);
  set.active.push_back(std::move(module));
  return kBound;
}

// An allow list decides alone: the admission table is not asked and `counted` stays false. With
// neither list nor table everyone is let in. `counted` travels on in the connection's
// admission_counted.
bool admitted(Module& module, const std::string& remote, bool& counted) {
  counted = false;
  if (module.allow_list) return foundation::pattern_list_match(*module.allow_list, foundation::lower_copy(remote));
  if (!module.admission) return true;
  net::AdmissionLimits::Admission admission = module.admission->admit_connection(module.name, remote);
  counted = admission.counted;
  return admission.admitted;
}

}  // namespace

void modules_setup(foundation::IniStore& settings, ModuleSet& set) {
  foundation::NamedLockGuard guard(foundation::kLockActiveModule);
  if (!set.active.empty()) {
    foundation::log_info("Closing Current Active Modules");
    close_modules(set.active, false);
    set.active.clear();
  }
  // Published before any line is set up, because a console thread fetches the set through
  // modules_serving when it starts.
  serving_set.store(&set);
  // A new run forgets every block and count.
  set.admission = std::make_shared<AdmissionTable>(settings);
  foundation::log_info("Setting up Active Modules");
  for (const std::string& line : settings.values("module")) {
    if (setup_one(line, settings, set) == kBindFailed) set.failed.push_back(line);
  }
}

ModuleList modules_snapshot(ModuleSet& set) {
  foundation::NamedLockGuard guard(foundation::kLockActiveModule);
  return set.active;
}

// Returns the modules with a client waiting. A time-out and a poll error both give an empty list.
// With no modules it returns at once, without using up timeout_ms, so a caller that loops must
// pace itself.
ModuleList modules_wait_ready(const ModuleList& modules, int timeout_ms) {
  ModuleList ready;
  if (modules.empty()) return ready;
  std::vector<int> sockets;
  sockets.reserve(modules.size());
  for (const auto& module : modules) sockets.push_back(module->listener.socket());
  std::vector<std::size_t> positions;
  int error = 0;
  if (platform::socket_poll_many(sockets, timeout_ms, positions, error) <= 0) return ready;
  // The sockets were gathered in the order of `modules`, so a position in one list is valid in the
  // other.
  for (std::size_t position : positions) ready.push_back(modules[position]);
  return ready;
}

bool modules_accept(Module& module) {
  reap_finished_threads(module);
  if (module.listener.wait_readable(0, 0) != 1) return false;
  std::unique_ptr<net::Channel> channel = module.listener.accept();
  if (!channel) return false;
  std::string remote = channel->remote_address();
  // Cached now, while only this thread has the channel: the status pages read
  // it from other threads later.
  channel->local_address();
  // Over the limit or refused: accepted and closed at once, without a reply.
  if (static_cast<int>(module.connection_count()) >= module.max_connections.load()) {
    foundation::metrics().count_refusal(foundation::MetricRefusal::kModuleLimit);
    channel->close();
    return false;
  }
  bool counted = false;
  if (!admitted(module, remote, counted)) {
    foundation::metrics().count_refusal(foundation::MetricRefusal::kAddressRule);
    channel->close();
    return false;
  }

  auto connection = std::make_shared<net::Connection>();
  connection->module_name = module.name;
  connection->settings = module.settings;
  connection->channel = std::move(channel);
  connection->module = module.shared_from_this();
  connection->remote = remote;
  connection->admission_counted = counted;
  {
    // On the list before the thread runs, so its end always finds itself.
    foundation::NamedLockGuard guard(foundation::kLockSessionModule);
    module.connections.push_back(connection);
  }
  auto body = module.ops.connection_thread;
  // The protocol retitles its thread once it runs ("ORVN LDAP Thread", ...).
  char title[600];
  std::snprintf(title, sizeof title, "Module - %s", module.name.c_str());
  foundation::ThreadHandle thread = foundation::create_thread(title, [connection, body](foundation::StopRequest&) {
    body(*connection);
    connection->mark_shut_down();
  });
  if (!thread.started()) {
    thread_failures += 1;
    foundation::log_error("MODULE: '%s - %s:%d' Failed to create Thread, possibly fatal problem", module.type.c_str(),
                          module.address.c_str(), module.port);
    connection->mark_shut_down();
    if (thread_failures >= kThreadFailureLimit) {
      foundation::log_error(
          "Shutting down so server can restart, probably bad threads library - upgrade kernal and library");
      std::exit(3);
    }
    return false;
  }
  module.threads.push_back(net::ConnectionThread{std::move(thread), connection});
  module.accepted += 1;
  thread_failures = 0;
  return true;
}

// Each line is parsed and set up afresh, so one whose port has become free moves to set.active.
// The lines that still fail go to a separate list, since set.failed is being walked.
void modules_retry_failed(foundation::IniStore& settings, ModuleSet& set) {
  foundation::NamedLockGuard guard(foundation::kLockActiveModule);
  std::vector<std::string> still_failed;
  for (const std::string& line : set.failed) {
    // A line rejected outright is dropped for this run, like at set-up.
    if (setup_one(line, settings, set) == kBindFailed) still_failed.push_back(line);
  }
  set.failed = std::move(still_failed);
}

void modules_close(ModuleSet& set) {
  // The closing works on a copy, without LDAP_A_MODULE: a console thread in PROCESS takes that
  // lock, and it has to finish before it can be joined.
  ModuleList modules = modules_snapshot(set);
  if (!modules.empty()) {
    foundation::log_info("Closing Current Active Modules");
    close_modules(modules, true);
  }
  foundation::NamedLockGuard guard(foundation::kLockActiveModule);
  set.active.clear();
  set.failed.clear();
  ModuleSet* expected = &set;
  // Withdraws the pointer only if it still names this set, so a set published since then stays in
  // place.
  serving_set.compare_exchange_strong(expected, nullptr);
}

// Null before the first set-up and after the serving set is closed, so callers must test it.
ModuleSet* modules_serving() { return serving_set.load(); }

// The whole name is compared, so a set with only an "ldaps" module gives false.
bool module_set_has_ldap(ModuleSet& set) {
  foundation::NamedLockGuard guard(foundation::kLockActiveModule);
  return std::any_of(set.active.begin(), set.active.end(),
                     [](const auto& module) { return foundation::equals_ignore_case(module->type, "ldap"); });
}

// Runs the type's real setup and, if that succeeds, undoes it with clear; no port is bound. As in
// setup_one, a failed setup is not followed by clear.
bool module_type_check(const foundation::IniStore& settings, std::string_view type) {
  const ModuleType* found = find_module_type(type);
  if (found == nullptr || found->ops.setup == nullptr) return false;
  if (!found->ops.setup(settings)) return false;
  if (found->ops.clear != nullptr) found->ops.clear();
  return true;
}

}  // namespace kestrune::core
