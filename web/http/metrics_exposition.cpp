// The /metrics text; see metrics_exposition.h.
#include "web/http/metrics_exposition.h"

#include <cstdio>
#include <memory>

#include "foundation/file_utils.h"
#include "foundation/metrics.h"
#include "ldap/service/ldap_setup.h"
#include "net/server_control.h"
#include "replication/change_file_format.h"
#include "replication/mirror.h"
#include "store/data_bank.h"

namespace kestrune::web {
namespace {

// Builds the metrics text in two steps: read_metrics_gauges copies figures of the running server
// into plain values, then metrics_exposition formats them together with the registry's counters.
// Each family call writes the HELP and TYPE lines and has to come before the samples it describes.
// Everything is appended to one string, and module and partner names pass through
// metrics_label_value on the way. The counters are read one after another while the server runs,
// so the text is not a snapshot of a single instant.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// Six decimals keep the microsecond resolution of the stored sum: 1500 microseconds arrive as
// 0.0015 and are written "0.001500".
std::string seconds_text(double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

// The %g form drops trailing zeros, so a bound of 0.5 becomes the label "0.5" and not "0.500000".
std::string bound_text(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

void store_write_histogram(std::string& out, const foundation::Histogram& histogram) {
  constexpr const char* kName = "kestrune_store_write_duration_seconds";
  family(out, kName, "histogram", "Time one store change (add, modify, delete, rename) took.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < histogram.buckets.size(); ++i) {
    // The registry holds a separate count for each bucket, while the format wants running totals:
    // counts of 2, 3 and 1 are written as 2, 5 and 6.
    cumulative += histogram.buckets[i].load(std::memory_order_relaxed);
    // A bucket past the end of the bounds table has no upper bound and gets the "+Inf" label.
    const std::string bound = i < foundation::kStoreWriteBuckets.size()
                                  ? bound_text(foundation::kStoreWriteBuckets[i])
                                  : std::string("+Inf");
    sample(out, std::string(kName) + "_bucket", "le=\"" + bound + "\"", cumulative);
  }
  // The sum is loaded apart from the buckets, so a change recorded during the scrape may show in
  // one and not yet in the other.
  const double sum = static_cast<double>(histogram.sum_microseconds.load(std::memory_order_relaxed)) / 1e6;
  out += std::string(kName) + "_sum " + seconds_text(sum) + "\n";
  // The count is the +Inf bucket, so the two always agree within a scrape.
  sample(out, std::string(kName) + "_count", "", cumulative);
}

// Counts the files whose names end in the final extension, so a file under any other extension
// does not add to the depth. An empty directory name gives 0 without listing anything.
std::uint64_t queued_files(const std::string& directory) {
  if (directory.empty()) return 0;
  const std::string pattern = std::string("*") + replication::change_file::kFinalExtension;
  return foundation::list_directory(directory, pattern, foundation::kListFiles, true).size();
}

}  // namespace

// Works in a single pass over the input, so a backslash added by one escape is not escaped again:
// a"b becomes a\"b, and a\b becomes a\\b.
std::string metrics_label_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Each source may be absent, and its part of the result then keeps its defaults: no modules,
// store_loaded false, no queues. The local shared pointers keep the store and the mirror alive
// while they are read.
MetricsGauges read_metrics_gauges() {
  MetricsGauges gauges;
  gauges.now = std::time(nullptr);
  if (net::ServerControl* control = net::server_control()) {
    for (const net::ModuleSnapshot& module : control->modules()) {
      gauges.modules.push_back(
          {module.type, module.name, module.connections.size(), module.accepted, module.start_time});
    }
  }
  std::shared_ptr<ldap::LdapShared> shared = ldap::ldap_shared();
  if (shared && shared->bank && shared->bank->ready()) {
    gauges.store_loaded = true;
    gauges.entries = shared->bank->access().entry_count();
    gauges.bins = shared->bank->access().bins().size();
  }
  if (std::shared_ptr<replication::Mirror> mirror = replication::mirror_current()) {
    for (const replication::MirrorPartner& partner : mirror->settings.partners) {
      // A partner is listed even without a journal, with a depth of 0, so its series does not
      // vanish from the scrape.
      gauges.queues.push_back(
          {partner.tag, mirror->journal ? queued_files(mirror->journal->partner_directory(partner)) : 0});
    }
  }
  return gauges;
}

// Reads nothing from the server beyond its two arguments, so the same counters and gauges give the
// same text. The order of the families is fixed by the code.
std::string metrics_exposition(const foundation::Metrics& metrics, const MetricsGauges& gauges) {
  using foundation::MetricOperation;
  std::string out;
  family(out, "kestrune_ldap_operations_total", "counter", "LDAP operations answered, by operation and result code.");
  for (int op = 0; op < foundation::kMetricOperationCount; ++op) {
    const auto operation = static_cast<MetricOperation>(op);
    for (int code = 0; code < foundation::kMetricResultCodes; ++code) {
      const std::uint64_t count = metrics.results(operation, code);
      // A pair of operation and code that has not occurred gets no line, which keeps the table of
      // operations times codes out of the text.
      if (count == 0) continue;
      const std::string labels = "op=\"" + std::string(foundation::metric_operation_name(operation)) + "\",code=\"" +
                                 (code == foundation::kMetricResultCodes - 1 ? std::string("other")
                                                                              : std::to_string(code)) +
                                 "\"";
      sample(out, "kestrune_ldap_operations_total", labels, count);
    }
  }

  family(out, "kestrune_connections_current", "gauge", "Connections open now, by listener module.");
  for (const auto& module : gauges.modules) {
    sample(out, "kestrune_connections_current",
           "type=\"" + metrics_label_value(module.type) + "\",module=\"" + metrics_label_value(module.name) + "\"",
           module.current);
  }
  family(out, "kestrune_connections_total", "counter", "Connections accepted since the module started.");
  for (const auto& module : gauges.modules) {
    sample(out, "kestrune_connections_total",
           "type=\"" + metrics_label_value(module.type) + "\",module=\"" + metrics_label_value(module.name) + "\"",
           module.accepted);
  }

  // Changes at every reload: a scraper (and the reload page) can tell a
  // restarted run from the same one.
  family(out, "kestrune_module_start_time_seconds", "gauge", "When the module was set up, in seconds since 1970.");
  for (const auto& module : gauges.modules) {
    // A negative time is written as 0, because the cast to unsigned would turn -1 into an enormous
    // number.
    sample(out, "kestrune_module_start_time_seconds",
           "type=\"" + metrics_label_value(module.type) + "\",module=\"" + metrics_label_value(module.name) + "\"",
           static_cast<std::uint64_t>(module.started < 0 ? 0 : module.started));
  }

  family(out, "kestrune_received_bytes_total", "counter", "Bytes read from sockets.");
  sample(out, "kestrune_received_bytes_total", "", metrics.bytes_in());
  family(out, "kestrune_sent_bytes_total", "counter", "Bytes written to sockets.");
  sample(out, "kestrune_sent_bytes_total", "", metrics.bytes_out());

  // Without a store both families are left out, so a scraper can tell "not loaded" from a store
  // with 0 entries.
  if (gauges.store_loaded) {
    family(out, "kestrune_store_entries", "gauge", "Entries in the directory store.");
    sample(out, "kestrune_store_entries", "", gauges.entries);
    family(out, "kestrune_store_bins", "gauge", "Bin files of the directory store.");
    sample(out, "kestrune_store_bins", "", gauges.bins);
  }
  store_write_histogram(out, metrics.store_writes());

  family(out, "kestrune_admission_refusals_total", "counter",
         "Connections refused at accept: the module's limit or an address rule.");
  // Unlike the operations above, refusals are written for every reason, including those still at
  // 0.
  for (int reason = 0; reason < foundation::kMetricRefusalCount; ++reason) {
    const auto why = static_cast<foundation::MetricRefusal>(reason);
    sample(out, "kestrune_admission_refusals_total",
           "reason=\"" + std::string(foundation::metric_refusal_name(why)) + "\"", metrics.refusals(why));
  }

  family(out, "kestrune_replication_queue_depth", "gauge", "Change files waiting for delivery, by partner.");
  for (const auto& queue : gauges.queues) {
    sample(out, "kestrune_replication_queue_depth", "partner=\"" + metrics_label_value(queue.partner) + "\"",
           queue.files);
  }

  family(out, "kestrune_uptime_seconds", "gauge", "Seconds since the process started.");
  // If the clock was set back, now can lie before the start; 90 against 100 gives 0 here instead
  // of a wrapped unsigned value.
  sample(out, "kestrune_uptime_seconds", "",
         static_cast<std::uint64_t>(gauges.now > metrics.started() ? gauges.now - metrics.started() : 0));
  return out;
}

}  // namespace kestrune::web
