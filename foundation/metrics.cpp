// The monitoring counters; see metrics.h.
#include "foundation/metrics.h"

namespace kestrune::foundation {
namespace {

constexpr std::array<std::string_view, kMetricOperationCount> kOperationNames = {
    "bind", "search", "modify", "add", "delete", "modrdn", "compare", "extended"};

constexpr std::array<std::string_view, kMetricRefusalCount> kRefusalNames = {"module_limit", "address_rule"};

int code_slot(int result_code) {
  return result_code >= 0 && result_code < kMetricResultCodes - 1 ? result_code : kMetricResultCodes - 1;
}

}  // namespace

std::string_view metric_operation_name(MetricOperation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}

std::string_view metric_refusal_name(MetricRefusal reason) { return kRefusalNames[static_cast<std::size_t>(reason)]; }

void Histogram::observe(std::chrono::microseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e6;
  std::size_t slot = 0;
  while (slot < kStoreWriteBuckets.size() && seconds > kStoreWriteBuckets[slot]) ++slot;
  buckets[slot].fetch_add(1, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
  sum_microseconds.fetch_add(static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count()),
                             std::memory_order_relaxed);
}

Metrics::Metrics() : started_(std::time(nullptr)) {}

void Metrics::count_result(MetricOperation operation, int result_code) {
  results_[static_cast<std::size_t>(operation)][static_cast<std::size_t>(code_slot(result_code))].fetch_add(
      1, std::memory_order_relaxed);
}

std::uint64_t Metrics::results(MetricOperation operation, int result_code) const {
  return results_[static_cast<std::size_t>(operation)][static_cast<std::size_t>(code_slot(result_code))].load(
      std::memory_order_relaxed);
}

void Metrics::count_refusal(MetricRefusal reason) {
  refusals_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Metrics::refusals(MetricRefusal reason) const {
  return refusals_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
}

Metrics& metrics() {
  static Metrics* registry = new Metrics();
  return *registry;
}

}  // namespace kestrune::foundation
