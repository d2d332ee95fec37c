// The text of GET /metrics: the server's counters in the Prometheus text
// exposition format (version 0.0.4), one HELP and TYPE line per family.
// Counters come from the process's metrics registry; the gauges (open
// connections, entries, bins, replication queues) are read when asked.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::foundation {
class Metrics;
}

namespace kestrune::web {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The figures read from the running server at the time of the scrape.
struct MetricsGauges {
  struct ModuleFigures {
    std::string type;
    std::string name;
    std::uint64_t current = 0;
    std::uint64_t accepted = 0;
    std::time_t started = 0;
  };
  struct QueueFigures {
    std::string partner;
    std::uint64_t files = 0;
  };
  std::vector<ModuleFigures> modules;
  bool store_loaded = false;
  std::uint64_t entries = 0;
  std::uint64_t bins = 0;
  std::vector<QueueFigures> queues;
  std::time_t now = 0;
};

// Reads the gauges from the server control, the store and the replication
// state in force.
MetricsGauges read_metrics_gauges();

std::string metrics_exposition(const foundation::Metrics& metrics, const MetricsGauges& gauges);

// A label value with "\", the double quote and line feeds escaped.
std::string metrics_label_value(std::string_view text);

}  // namespace kestrune::web
