// Connection admission limits: per module identifier and per client address,
// a ceiling on simultaneous connections, on new connections within a window
// (exceeding it blocks the address for a while) and on password attempts
// within a window. Addresses matching "allow_ip" are exempt from all of them.
// Rebuilt at every start-up, so a reload forgets every block and count.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"
#include "net/server_control.h"

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::core {

inline constexpr int kAdmissionBuckets = 1000;

// One rule per module identifier (net/server_control.h, where the layers
// below core read it too).
using AdmissionRule = net::AdmissionRule;

// Counters of one address for one module identifier.
struct AddressRecord {
  std::string address;  // the text it was seen as
  std::array<std::uint8_t, 5> bytes{};
  std::string identifier;
  int current_connections = 0;
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
  std::time_t block_until = 0;
  int refused_while_blocked = 0;
  std::time_t window_start = 0;
  int window_count = 0;
  std::time_t pass_block_until = 0;
  int pass_refused_while_blocked = 0;
  std::time_t pass_window_start = 0;
  int pass_window_count = 0;
};

class AdmissionTable : public net::AdmissionLimits {
 public:
  using Clock = std::function<std::time_t()>;

  // Reads "allow_ip", "max_ip_connection", "max_ip_rate" and "max_pass_guess".
  explicit AdmissionTable(const foundation::IniStore& settings, Clock clock = nullptr);
  // For tests and callers that build the rules themselves.
  AdmissionTable(std::optional<std::string> allow_list, std::vector<AdmissionRule> rules, Clock clock = nullptr);

  Admission admit_connection(std::string_view identifier, std::string_view address) override;
  void release_connection(std::string_view identifier, std::string_view address) override;
  bool check_password(std::string_view identifier, std::string_view address, net::PasswordOutcome outcome) override;

  // Copies for the status pages.
  std::vector<AdmissionRule> rules() const;
  std::vector<AddressRecord> records() const;

  // The five address numbers: dot-separated, each modulo 256, missing ones 0.
  static std::array<std::uint8_t, 5> address_bytes(std::string_view address);
  static int bucket_of(std::string_view address);

 private:
  const AdmissionRule* find_rule(std::string_view identifier) const;
  AddressRecord* find_record(std::string_view identifier, std::string_view address);
  AddressRecord& add_record(std::string_view identifier, std::string_view address);
  bool allowed(std::string_view address) const;

  std::optional<std::string> allow_list_;
  std::vector<AdmissionRule> rules_;
  Clock clock_;
  // Connection threads release and check passwords while the accept thread
  // admits: one lock over the counters.
  mutable std::mutex lock_;
  std::vector<std::vector<AddressRecord>> buckets_;
};

// Parses the three limit settings into rules (a later line for the same
// identifier overwrites the fields it gives).
std::vector<AdmissionRule> admission_rules_from(const foundation::IniStore& settings);

}  // namespace kestrune::core
