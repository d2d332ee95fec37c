// The /metrics text read back by a small exposition-format reader: every
// sample belongs to a family announced by HELP and TYPE, counters carry the
// registry's figures, the histogram's buckets are cumulative and end in
// +Inf equal to the count, and label values are escaped.
#include "web/http/metrics_exposition.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "foundation/metrics.h"

namespace kestrune::web {
namespace {

// Problems are collected and not asserted on the spot, so a test can judge the whole text at once
// and print the first problem.
struct Exposition {
  std::map<std::string, std::string> types;      // family -> type
  std::map<std::string, double> samples;         // "name{labels}" -> value
  std::vector<std::string> problems;
};

// Reads the text format: "# HELP", "# TYPE", then "name{labels} value".
Exposition read_exposition(const std::string& text) {
  Exposition out;
  std::istringstream lines(text);
  std::string line;
  std::set<std::string> helped;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The 7 used below is the length of "# HELP " and of "# TYPE ".
    if (line.rfind("# HELP ", 0) == 0) {
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      if (!helped.count(name)) out.problems.push_back("TYPE before HELP: " + name);
      out.types[name] = type;
      continue;
    }
    if (line.empty() || line[0] == '#') {
      out.problems.push_back("stray line: " + line);
      continue;
    }
    // Label values may contain blanks, so the value is what follows the last blank.
    const std::size_t space = line.rfind(' ');
    const std::string key = line.substr(0, space);
    // Without labels find() gives npos, and substr() then takes the whole key as the name.
    const std::string name = key.substr(0, key.find('{'));
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string tail = suffix;
      // A suffix is cut only while the name is unknown as a family, so a family whose own name
      // ends in "_count" keeps it. "kestrune_store_write_duration_seconds_bucket" has no TYPE line
      // and is traced back to the histogram.
      if (!out.types.count(family) && family.size() > tail.size() &&
          family.compare(family.size() - tail.size(), tail.size(), tail) == 0) {
        family = family.substr(0, family.size() - tail.size());
      }
    }
    if (!out.types.count(family)) out.problems.push_back("sample without TYPE: " + line);
    out.samples[key] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(MetricsExposition, CountersGaugesAndHistogramReadBack) {
  foundation::Metrics metrics;
  for (int i = 0; i < 3; ++i) metrics.count_result(foundation::MetricOperation::kSearch, 0);
  metrics.count_result(foundation::MetricOperation::kAdd, 68);
  metrics.count_result(foundation::MetricOperation::kBind, 4096);  // beyond the table: "other"
  metrics.count_bytes_in(100);
  metrics.count_bytes_out(250);
  metrics.count_refusal(foundation::MetricRefusal::kAddressRule);
  // In seconds the three writes are 0.0003, 0.007 and 9. Buckets are cumulative, so le="0.0005"
  // and le="0.005" both read 1, le="0.01" up to le="2.5" read 2, and only "+Inf" reaches 3.
  metrics.store_writes().observe(std::chrono::microseconds(300));    // first bucket
  metrics.store_writes().observe(std::chrono::microseconds(7000));   // 0.01
  metrics.store_writes().observe(std::chrono::microseconds(9'000'000));  // only +Inf

  MetricsGauges gauges;
  // The figures are the open connections, the total so far and the start time, as the expected
  // samples show.
  gauges.modules.push_back({"ldap", "main", 2, 40, 1700000000});
  // A quote and a backslash in the name; each must come out with a backslash before it.
  gauges.modules.push_back({"http", "we\"b\\x", 1, 5, 0});
  gauges.store_loaded = true;
  gauges.entries = 12;
  gauges.bins = 4;
  gauges.queues.push_back({"back", 3});
  // Set relative to the start, so the uptime is exactly 42 without waiting for a clock.
  gauges.now = metrics.started() + 42;

  const Exposition read = read_exposition(metrics_exposition(metrics, gauges));
  // gtest evaluates the streamed part only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(read.problems.empty()) << read.problems.front();
  // The keys are compared as text, so the order of the labels is part of what is tested. The
  // refusal reason that never occurred is still listed with 0, unlike an operation that was never
  // answered.
  const std::map<std::string, double> expected = {
      {"kestrune_ldap_operations_total{op=\"search\",code=\"0\"}", 3},
      {"kestrune_ldap_operations_total{op=\"add\",code=\"68\"}", 1},
      {"kestrune_ldap_operations_total{op=\"bind\",code=\"other\"}", 1},
      {"kestrune_connections_current{type=\"ldap\",module=\"main\"}", 2},
      {"kestrune_connections_total{type=\"ldap\",module=\"main\"}", 40},
      {"kestrune_module_start_time_seconds{type=\"ldap\",module=\"main\"}", 1700000000},
      {"kestrune_connections_total{type=\"http\",module=\"we\\\"b\\\\x\"}", 5},
      {"kestrune_received_bytes_total", 100},
      {"kestrune_sent_bytes_total", 250},
      {"kestrune_store_entries", 12},
      {"kestrune_store_bins", 4},
      {"kestrune_admission_refusals_total{reason=\"address_rule\"}", 1},
      {"kestrune_admission_refusals_total{reason=\"module_limit\"}", 0},
      {"kestrune_replication_queue_depth{partner=\"back\"}", 3},
      {"kestrune_uptime_seconds", 42},
      {"kestrune_store_write_duration_seconds_bucket{le=\"0.0005\"}", 1},
      {"kestrune_store_write_duration_seconds_bucket{le=\"0.005\"}", 1},
      {"kestrune_store_write_duration_seconds_bucket{le=\"0.01\"}", 2},
      {"kestrune_store_write_duration_seconds_bucket{le=\"2.5\"}", 2},
      {"kestrune_store_write_duration_seconds_bucket{le=\"+Inf\"}", 3},
      {"kestrune_store_write_duration_seconds_count", 3},
  };
  for (const auto& [key, value] : expected) {
    // Ends the test with the missing key's name; at() in the next line would throw without naming
    // it.
    ASSERT_TRUE(read.samples.count(key)) << key;
    EXPECT_EQ(read.samples.at(key), value) << key;
  }
  // 0.0003 + 0.007 + 9 = 9.0073. The tolerance is there because the sum is a floating-point
  // figure.
  EXPECT_NEAR(read.samples.at("kestrune_store_write_duration_seconds_sum"), 9.0073, 1e-6);
  EXPECT_EQ(read.types.at("kestrune_ldap_operations_total"), "counter");
  EXPECT_EQ(read.types.at("kestrune_connections_current"), "gauge");
  EXPECT_EQ(read.types.at("kestrune_store_write_duration_seconds"), "histogram");
  // Operations never answered are not listed.
  EXPECT_FALSE(read.samples.count("kestrune_ldap_operations_total{op=\"modify\",code=\"0\"}"));
}

// With no store loaded the entries family is left out entirely, since a 0 would read as an empty
// store. The write histogram does not depend on the store and still appears with a count of 0.
TEST(MetricsExposition, NoStoreNoStoreFigures) {
  foundation::Metrics metrics;
  MetricsGauges gauges;
  // The same moment as the start gives an uptime of 0, the lowest regular value.
  gauges.now = metrics.started();
  const Exposition read = read_exposition(metrics_exposition(metrics, gauges));
  EXPECT_TRUE(read.problems.empty());
  EXPECT_FALSE(read.types.count("kestrune_store_entries"));
  EXPECT_EQ(read.samples.at("kestrune_uptime_seconds"), 0);
  EXPECT_EQ(read.samples.at("kestrune_store_write_duration_seconds_count"), 0);
}

}  // namespace
}  // namespace kestrune::web
