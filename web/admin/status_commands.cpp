// The status pages' commands: the server overview, closing a connection,
// the memory figures, reload and shutdown, dynamic entries, the schema
// checksums and the replication overview.
#include "web/admin/status_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include "exchange/backup/backup_manager.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/dynamic_entries.h"
#include "ldap/service/ldap_setup.h"
#include "net/connection.h"
#include "net/server_control.h"
#include "replication/mirror.h"
#include "replication/mirror_sender.h"
#include "schema/checksum.h"
#include "schema/schema.h"
#include "store/bin_status.h"
#include "store/data_bank.h"
#include "web/admin/commands.h"
#include "web/admin/dispatch.h"
#include "web/admin/status_format.h"
#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

std::string admin_template(const AdminRequest& request, std::string_view name) {
  return prefix_replacement(request.site, name);
}

// Null when the request has no directory, no bank, or a bank that is not ready, so callers test
// one pointer. The bank stays owned by request.ldap; the pointer must not be kept beyond the
// request.
store::DataBank* loaded_bank(const AdminRequest& request) {
  if (!request.ldap || !request.ldap->bank || !request.ldap->bank->ready()) return nullptr;
  return request.ldap->bank.get();
}

// Returns empty text both for an unset name and for a request without a connection; callers cannot
// tell the two apart.
std::string setting(const AdminRequest& request, std::string_view name) {
  if (request.connection == nullptr) return {};
  return request.connection->setting(name).value_or("");
}

// Shared by reload and shutdown, which differ in the stop code, the page and the word put into the
// reason.
std::string stop_server(AdminRequest& request, int code, std::string_view page, const char* what) {
  net::ServerControl* control = net::server_control();
  if (control == nullptr) return error_page(request, "Sorry the server cannot be controlled from here");
  char reason[200];
  // Gives text such as "HTTP:17: Reload requested from the web pages by 'anna'". snprintf cuts a
  // longer text to 199 characters and still ends it with a null, so long names cannot overrun the
  // buffer.
  std::snprintf(reason, sizeof reason, "HTTP:%s: %s requested from the web pages by '%s'", request.identity.c_str(),
                what, request.user ? request.user->name.c_str() : "");
  // The page is built after this call, so request_stop has to return before the answer can be
  // made.
  control->request_stop(code, reason);
  return admin_template(request, page);
}

void set_dynamic_variables(VariableSet& variables) {
  const std::int64_t next = ldap::dynamic_entries().next_expiry();
  // Zero means that no expiry is pending, and must be caught before the subtraction, which would
  // turn it into a huge negative number.
  if (next == 0) {
    variables.set("dyn_next_check", "--");
  } else {
    // Seconds from now: an expiry at 1000 seen at 940 shows 60. One already past shows a negative
    // number, such as -5 at 1005.
    variables.set("dyn_next_check", std::to_string(next - static_cast<std::int64_t>(std::time(nullptr))));
  }
}

}  // namespace

std::string cmd_status(AdminRequest& request, int) {
  // The page marks the connection it is answered on (and offers no button
  // to close it).
  request.variables.set("own_tid", request.identity);
  const std::size_t subtrees = ldap::dynamic_entries().subtrees().size();
  // The template gets the number of subtrees, not just a flag; with none the text is empty, the
  // case in which the variable is to be removed.
  set_or_remove(request.variables, "enable_dynamic", subtrees > 0 ? std::to_string(subtrees) : "");
  set_or_remove(request.variables, "enable_backup",
                exchange::backup::backup_manager().backup_directory().empty() ? "" : "true");
  return admin_template(request, "admin/status.tpl");
}

std::string cmd_conn_off(AdminRequest& request, int level) {
  const std::string given(request.variables.get("connection").value_or(""));
  // Pages show `error` and `msg` as markup: the echoed value is escaped.
  const std::string shown = html_escape(given, true);
  net::ServerControl* control = net::server_control();
  int closed = 0;
  // The text comes from the form, so its shape is checked before it is used to pick a connection.
  // With a bad identity or no server control, closed stays 0 and the error below is shown.
  if (identity_text_valid(given) && control != nullptr) closed = control->close_connection(given);
  // Each thread asked is given a moment to end before the page lists the
  // connections again.
  for (int i = 0; i < closed; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  // The wait above grows with the count: three threads asked to close hold this answer back for
  // three seconds.
  if (closed > 0) {
    request.variables.set("msg", "Thread ID (" + shown + ") has been shutdown");
  } else {
    request.variables.set("error", "Thread ID is not running {" + shown + "}");
  }
  // cmd_status only adds its own variables, so the message set here is still there when its
  // template is expanded.
  return cmd_status(request, level);
}

std::string cmd_memory(AdminRequest& request, int) {
  VariableSet& variables = request.variables;
  store::DataBank* bank = loaded_bank(request);
  if (bank == nullptr) return error_page(request, kNoDirectory);
  const std::vector<store::BinStatus> bins = store::bin_statuses(bank->access());
  std::size_t loaded = 0;
  std::uint64_t loaded_size = 0;
  std::uint64_t total_size = 0;
  for (const store::BinStatus& bin : bins) {
    // Added before the skip below, so the total covers bins that are not loaded while loaded_size
    // covers only those that are.
    total_size += bin.size;
    if (!bin.loaded) continue;
    ++loaded;
    loaded_size += bin.size;
  }
  variables.set("bank_num_bins", std::to_string(bins.size()));
  variables.set("bank_max_num_bins", std::to_string(bank->access().settings().bin_ksize));
  variables.set("bank_bins_loaded", std::to_string(loaded));
  // Bytes are summed first and divided once, so the rounding loss stays below one unit: two bins
  // of 1536 bytes show 3, where dividing each first would give 2.
  variables.set("bank_bins_size1", std::to_string(loaded_size / 1024));
  variables.set("bank_bins_size2", std::to_string(total_size / 1024));
  const schema::Schema& schema = bank->schema();
  variables.set("schema_struct", std::to_string(schema.structures().size()));
  variables.set("schema_field", std::to_string(schema.fields().size()));
  variables.set("schema_struct_id", schema.next_struct_id().printed());
  variables.set("schema_field_id", schema.next_field_id().printed());
  return admin_template(request, "admin/memory.tpl");
}

std::string cmd_reload(AdminRequest& request, int) {
  // The reload page watches the modules' start time (on /metrics) change.
  std::time_t started = 0;
  if (net::ServerControl* control = net::server_control()) {
    // Keeps the latest start among the modules, so a module started afterwards has a later time
    // than the page was given. Without a server control the value stays 0, and stop_server then
    // answers with an error page.
    for (const net::ModuleSnapshot& module : control->modules()) started = std::max(started, module.start_time);
  }
  // Has to be set before stop_server, which both requests the stop and builds the page.
  request.variables.set("run_started", std::to_string(started));
  return stop_server(request, net::kStopReload, "admin/reload.tpl", "Reload");
}

std::string cmd_shutdown(AdminRequest& request, int) {
  return stop_server(request, net::kStopEnd, "admin/shutdown.tpl", "Shutdown");
}

std::string cmd_dynamic(AdminRequest& request, int) {
  set_dynamic_variables(request.variables);
  return admin_template(request, "admin/dynamic.tpl");
}

std::string cmd_dynamic_check(AdminRequest& request, int level) {
  store::DataBank* bank = loaded_bank(request);
  if (bank == nullptr) return error_page(request, kNoDirectory);
  // Expired entries are removed from the bank through the callback, which gets one DN at a time.
  // The bank pointer is captured by value and is used only during this call.
  const int removed = ldap::dynamic_entries().time_out(
      static_cast<std::int64_t>(std::time(nullptr)), [bank](const std::string& dn) { return bank->remove(nullptr, dn); });
  request.variables.set("msg", "Dynamic entries checked: " + std::to_string(removed) + " removed");
  // Runs after the removal, so the next check time on the page is worked out from what is left.
  return cmd_dynamic(request, level);
}

std::string cmd_crc(AdminRequest& request, int) {
  store::DataBank* bank = loaded_bank(request);
  if (bank == nullptr) return error_page(request, kNoDirectory);
  const schema::SchemaChecksums sums = schema::schema_checksums(bank->schema(), true, true);
  // Room enough for a 64-bit unsigned number, which takes at most 20 digits and the closing null.
  // The casts make the arguments match %lu whatever type the checksums have.
  char text[32];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(sums.total));
  request.variables.set("crc_total_schema", text);
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(sums.fields));
  request.variables.set("crc_sv_schema", text);
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(sums.structures));
  request.variables.set("crc_ss_schema", text);
  return admin_template(request, "admin/crc.tpl");
}

std::string cmd_crc_replicate(AdminRequest& request, int level) {
  const std::string server(request.variables.get("server").value_or(""));
  if (server.empty()) return cmd_crc(request, level);
  // This shared pointer must live to the end of the function: partner points into the mirror's
  // sender and is still read after the ten-second wait.
  std::shared_ptr<replication::Mirror> mirror = replication::mirror_current();
  replication::PartnerState* partner = nullptr;
  if (mirror && mirror->sender) {
    for (auto& state : mirror->sender->partners()) {
      // Host names are compared without regard to case, and the first match wins if two partners
      // share a host.
      if (foundation::equals_ignore_case(state->partner.host, server)) {
        partner = state.get();
        break;
      }
    }
  }
  if (partner == nullptr) {
    request.variables.set("error", "No replication partner on server {" + html_escape(server, true) + "}");
    return cmd_crc(request, level);
  }
  {
    // Under the partner's busy lock, as a replica grab holding every
    // partner must see no comparison start behind its back.
    std::lock_guard<std::mutex> hold(partner->busy);
    // Zero makes the comparison due at once. The inner block ends right after it, so the lock is
    // free again before the long wait; held through the sleep, it would keep everyone else who
    // needs this partner waiting.
    partner->next_crc.store(0);
  }
  // The sending thread compares at its next step; the page waits for it.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  request.variables.set("msg", "Checksums compared with '" + html_escape(partner->partner.tag, true) +
                                   "': see its checksum log");
  return cmd_crc(request, level);
}

std::string cmd_replicate(AdminRequest& request, int) {
  VariableSet& variables = request.variables;
  std::shared_ptr<replication::Mirror> mirror = replication::mirror_current();
  // A mirror object alone is not enough, its settings must also pass mirror_configured. Otherwise
  // only the tag name is removed and the other replicate variables are left as they are.
  if (mirror && replication::mirror_configured(mirror->settings)) {
    const replication::MirrorSettings& settings = mirror->settings;
    variables.set("replicate_tagname", settings.tag);
    variables.set("replicate_min_send", std::to_string(settings.min_send));
    variables.set("replicate_max_check", std::to_string(settings.max_check));
    variables.set("replicate_crc_time", std::to_string(settings.crc_check));
    // "mailserver address": the page shows whom the reports go to.
    std::istringstream words(setting(request, "replicate_email"));
    std::string server;
    std::string address;
    // "mail1 ops" gives server mail1 and address ops. With a single word the address stays empty
    // and is passed on as such, so a setting that names only the server shows no recipient.
    words >> server >> address;
    set_or_remove(variables, "replicate_email", address);
    // Each counter is read by its own atomic load while replication may go on, so the figures need
    // not belong to the same moment.
    variables.set("replicate_in_touch", std::to_string(mirror->in_applied.load()));
    variables.set("replicate_in_failed", std::to_string(mirror->in_failed.load()));
    variables.set("replicate_in_check",
                  elapsed_text(mirror->in_last_found.load(), static_cast<std::int64_t>(std::time(nullptr))));
  } else {
    variables.remove_exact("replicate_tagname");
  }
  return admin_template(request, "admin/replicate.tpl");
}

// Prepares the same variables and template as the overview; the command has no log handling of its
// own.
std::string cmd_rep_log(AdminRequest& request, int level) { return cmd_replicate(request, level); }

}  // namespace kestrune::web
