// The process's counters for monitoring: LDAP results by operation and
// result code, bytes through the sockets, refused connections and the time
// store changes take. Every counter is a relaxed atomic, so the hot paths
// that bump them (each LDAP result, each socket read and write) pay one
// uncontended add and take no lock; the /metrics page reads them all.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace kestrune::foundation {

// The LDAP operations counted, by the response they are answered with.
enum class MetricOperation : int {
  kBind,
  kSearch,
  kModify,
  kAdd,
  kDelete,
  kModifyDn,
  kCompare,
  kExtended,
  kCount
};
inline constexpr int kMetricOperationCount = static_cast<int>(MetricOperation::kCount);
// The name of the `op` label.
std::string_view metric_operation_name(MetricOperation operation);

// Result codes 0..126 are counted one by one; anything else under 127.
inline constexpr int kMetricResultCodes = 128;

// Why the accept loop turned a connection away.
enum class MetricRefusal : int { kModuleLimit, kAddressRule, kCount };
inline constexpr int kMetricRefusalCount = static_cast<int>(MetricRefusal::kCount);
std::string_view metric_refusal_name(MetricRefusal reason);

// Upper bounds (seconds) of the store write histogram; the last bucket is +Inf.
inline constexpr std::array<double, 12> kStoreWriteBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                              0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

struct Histogram {
  std::array<std::atomic<std::uint64_t>, kStoreWriteBuckets.size() + 1> buckets{};  // not cumulative
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> sum_microseconds{0};

  void observe(std::chrono::microseconds elapsed);
};

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void count_result(MetricOperation operation, int result_code);
  std::uint64_t results(MetricOperation operation, int result_code) const;

  void count_bytes_in(std::uint64_t bytes) { bytes_in_.fetch_add(bytes, std::memory_order_relaxed); }
  void count_bytes_out(std::uint64_t bytes) { bytes_out_.fetch_add(bytes, std::memory_order_relaxed); }
  std::uint64_t bytes_in() const { return bytes_in_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_out() const { return bytes_out_.load(std::memory_order_relaxed); }

  void count_refusal(MetricRefusal reason);
  std::uint64_t refusals(MetricRefusal reason) const;

  Histogram& store_writes() { return store_writes_; }
  const Histogram& store_writes() const { return store_writes_; }

  // When the process started counting (its first use, early in start-up).
  std::time_t started() const { return started_; }

 private:
  std::array<std::array<std::atomic<std::uint64_t>, kMetricResultCodes>, kMetricOperationCount> results_{};
  std::atomic<std::uint64_t> bytes_in_{0};
  std::atomic<std::uint64_t> bytes_out_{0};
  std::array<std::atomic<std::uint64_t>, kMetricRefusalCount> refusals_{};
  Histogram store_writes_;
  std::time_t started_;
};

// The process's registry, made on first use and never destroyed.
Metrics& metrics();

// Times a scope into a histogram.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& histogram) : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() {
    histogram_.observe(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_));
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kestrune::foundation
