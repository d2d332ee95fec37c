// The status blocks of the running server: listener modules, connections
// open and past, admission limits and counters, threads and locks. Each
// takes a copy (server control snapshots, the registries' snapshots) and
// expands its body only after every lock is given back.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/named_locks.h"
#include "foundation/thread_registry.h"
#include "net/server_control.h"
#include "web/admin/status_blocks.h"
#include "web/admin/status_format.h"
#include "web/template/template_engine.h"
#include "web/template/variable_set.h"

namespace kestrune::web {
namespace {

std::vector<net::ModuleSnapshot> module_rows() {
  net::ServerControl* control = net::server_control();
  return control ? control->modules() : std::vector<net::ModuleSnapshot>{};
}

void set_number(VariableSet& variables, std::string_view name, long long value) {
  variables.set(name, std::to_string(value));
}

// The time of day and its distance from now of one admission time; both
// removed when the time is not set. `ahead` counts to the time (a block's
// end), otherwise from it (a period's start).
void set_admission_time(VariableSet& variables, std::string_view name, std::time_t when, std::time_t now,
                        bool ahead) {
  const std::string diff = std::string(name) + "_diff";
  if (when == 0) {
    variables.remove_exact(name);
    variables.remove_exact(diff);
    return;
  }
  variables.set(name, status_time_of_day(when));
  set_number(variables, diff, ahead ? when - now : now - when);
}

}  // namespace

void begin_module(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  for (const net::ModuleSnapshot& module : module_rows()) {
    variables.set("module_started", status_date(module.start_time));
    variables.set("module_type", module.type);
    variables.set("module_id", module.name);
    if (module.allow_list) {
      variables.set("module_allow", *module.allow_list);
    } else {
      variables.remove_exact("module_allow");
    }
    variables.set("module_ip", module.address);
    set_number(variables, "module_port", module.port);
    set_number(variables, "module_max", module.max_connections);
    variables.set("module_conn", counter_text(module.accepted));
    set_number(variables, "module_current", static_cast<long long>(module.connections.size()));
    set_number(variables, "module_timeout", module.timeout_seconds);
    expand_row(engine, call);
  }
}

void begin_failed_module(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  net::ServerControl* control = net::server_control();
  if (control == nullptr) return;
  for (const std::string& line : control->failed_modules()) {
    variables.set("module_failed", line);
    expand_row(engine, call);
  }
}

void begin_connection(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  for (const net::ModuleSnapshot& module : module_rows()) {
    for (const net::ConnectionSnapshot& connection : module.connections) {
      variables.set("conn_type", module.type);
      variables.set("conn_started", status_date(connection.start_time));
      variables.set("conn_in", counter_text(connection.bytes_in));
      variables.set("conn_out", counter_text(connection.bytes_out));
      variables.set("conn_tid", connection.identity);
      variables.set("conn_remote", connection.remote);
      variables.set("conn_local", connection.local);
      variables.set("conn_state", connection.status);
      expand_row(engine, call);
    }
  }
}

void begin_connection_past(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  for (const net::ModuleSnapshot& module : module_rows()) {
    for (const net::AddressStatsSnapshot& past : module.past) {
      variables.set("conn_type", module.type);
      variables.set("conn_started", status_date(module.start_time));
      variables.set("conn_touched", status_date(past.last_seen));
      variables.set("conn_in", counter_text(past.bytes_in));
      variables.set("conn_out", counter_text(past.bytes_out));
      variables.set("conn_remote", past.address);
      variables.set("conn_count", counter_text(past.connections));
      expand_row(engine, call);
    }
  }
}

void begin_ip_limit(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  net::ServerControl* control = net::server_control();
  if (control == nullptr) return;
  for (const net::AdmissionRule& rule : control->admission().rules) {
    variables.set("ip_id", rule.identifier);
    set_number(variables, "ip_max", rule.max_connections);
    set_number(variables, "ip_rate_num", rule.rate_count);
    set_number(variables, "ip_rate_time", rule.rate_window);
    set_number(variables, "ip_rate_block", rule.rate_block);
    set_number(variables, "ip_pass_num", rule.pass_count);
    set_number(variables, "ip_pass_time", rule.pass_window);
    set_number(variables, "ip_pass_block", rule.pass_block);
    expand_row(engine, call);
  }
}

void begin_ip_list(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  net::ServerControl* control = net::server_control();
  if (control == nullptr) return;
  const net::AdmissionSnapshot admission = control->admission();
  const std::time_t now = std::time(nullptr);
  for (const net::AdmissionAddressSnapshot& record : admission.addresses) {
    const net::AdmissionRule* rule = nullptr;
    for (const net::AdmissionRule& candidate : admission.rules) {
      if (candidate.identifier == record.identifier) rule = &candidate;
    }
    variables.set("ip_ip", record.address);
    variables.set("ip_id", record.identifier);
    set_number(variables, "ip_conn", record.current_connections);
    variables.set("ip_total", counter_text(record.accepted));
    variables.set("ip_failed", counter_text(record.refused));
    set_number(variables, "ip_rate_count", record.window_count);
    set_number(variables, "ip_rate_number", rule ? rule->rate_count : 0);
    set_number(variables, "ip_pass_count", record.pass_window_count);
    set_number(variables, "ip_pass_number", rule ? rule->pass_count : 0);
    set_admission_time(variables, "ip_rate_block", record.block_until, now, true);
    set_admission_time(variables, "ip_rate_time", record.window_start, now, false);
    set_admission_time(variables, "ip_pass_block", record.pass_block_until, now, true);
    set_admission_time(variables, "ip_pass_time", record.pass_window_start, now, false);
    expand_row(engine, call);
  }
}

void begin_threads(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  // The snapshot is taken under the registry's own lock and handed back
  // before the first row: a row's body may well register a thread.
  for (const foundation::ThreadRecord& record : foundation::thread_registry().snapshot()) {
    variables.set("thread_pid", foundation::identity_text(record.identity));
    variables.set("thread_title", record.title);
    variables.set("thread_message", record.status);
    expand_row(engine, call);
  }
}

void begin_mutex_main(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  for (const foundation::FixedLockState& lock : foundation::mutex_registry().fixed_snapshot()) {
    set_number(variables, "mutex_id", lock.number);
    variables.set("mutex_name", lock.name);
    set_number(variables, "mutex_count", lock.count);
    set_or_remove(variables, "mutex_pid", lock.count > 0 ? foundation::identity_text(lock.holder) : "");
    expand_row(engine, call);
  }
}

void begin_mutex_string(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  for (const foundation::TextLockState& lock : foundation::mutex_registry().text_locks().snapshot()) {
    set_number(variables, "mutex_id", lock.bucket);
    variables.set("mutex_name", lock.name);
    set_number(variables, "mutex_count", lock.count);
    set_or_remove(variables, "mutex_9write",
                  lock.holder == foundation::ThreadIdentity{} ? "" : foundation::identity_text(lock.holder));
    expand_row(engine, call);
  }
}

void begin_mutex_bin(TemplateEngine& engine, VariableSet& variables, const BlockCall& call) {
  std::vector<int> counts(foundation::kSlotLockCount, 0);
  for (const foundation::SlotLockState& slot : foundation::mutex_registry().slot_locks().snapshot()) {
    if (slot.slot >= 0 && slot.slot < foundation::kSlotLockCount) counts[static_cast<std::size_t>(slot.slot)] = slot.count;
  }
  for (int slot = 0; slot < foundation::kSlotLockCount; ++slot) {
    set_number(variables, "mutex_id", slot);
    variables.set("mutex_write", counts[static_cast<std::size_t>(slot)] != 0 ? "Yes" : "   ");
    expand_row(engine, call);
  }
}

}  // namespace kestrune::web
