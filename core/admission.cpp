// Admission limit table: rules from the settings, counters per address and
// module identifier, and the refusal and unblock log lines.
#include "core/admission.h"

#include <cstdlib>
#include <functional>

#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace kestrune::core {
namespace {

// Collects the tokens split_quoted finds, with space and tab as separators, each copied into its
// own string so the result does not depend on the lifetime of value. A blank line gives an empty
// vector, which admission_rules_from skips.
std::vector<std::string> words(std::string_view value) {
  std::vector<std::string> out;
  foundation::TokenCursor cursor(value);
  while (auto token = foundation::split_quoted(cursor, " \t")) out.emplace_back(*token);
  return out;
}

// A missing field yields otherwise, but a field that is present and not numeric yields 0, because
// atoi reports no error.
int number(const std::vector<std::string>& fields, std::size_t index, int otherwise) {
  if (index >= fields.size()) return otherwise;
  return std::atoi(fields[index].c_str());
}

// Finds or creates the rule, so lines from different settings that name the same identifier, in
// whatever case, fill in one shared rule. The reference points into the vector and is valid only
// until the next call that appends, so use it before looking up another rule.
AdmissionRule& rule_for(std::vector<AdmissionRule>& rules, const std::string& identifier) {
  for (AdmissionRule& rule : rules) {
    if (foundation::equals_ignore_case(rule.identifier, identifier)) return rule;
  }
  rules.push_back(AdmissionRule{});
  rules.back().identifier = identifier;
  return rules.back();
}

std::time_t system_clock() { return std::time(nullptr); }

}  // namespace

// Each setting fills only its own fields of a rule, and a later line for the same identifier
// overwrites the earlier one. A limit of 0 or less switches that check off in admit_connection and
// check_password.
std::vector<AdmissionRule> admission_rules_from(const foundation::IniStore& settings) {
  std::vector<AdmissionRule> rules;
  for (const std::string& line : settings.values("max_ip_connection")) {
    auto fields = words(line);
    if (fields.empty()) continue;
    rule_for(rules, fields[0]).max_connections = number(fields, 1, 0);
  }
  for (const std::string& line : settings.values("max_ip_rate")) {
    auto fields = words(line);
    if (fields.empty()) continue;
    AdmissionRule& rule = rule_for(rules, fields[0]);
    rule.rate_count = number(fields, 1, 0);
    rule.rate_window = number(fields, 2, 0);
    // The block time falls back to the window length: the fields "x 20 10" mean 20 connections in
    // 10 seconds and a block of 10 seconds, while "x 20 10 60" blocks for 60.
    rule.rate_block = number(fields, 3, rule.rate_window);
  }
  for (const std::string& line : settings.values("max_pass_guess")) {
    auto fields = words(line);
    if (fields.empty()) continue;
    AdmissionRule& rule = rule_for(rules, fields[0]);
    rule.pass_count = number(fields, 1, 0);
    rule.pass_window = number(fields, 2, 0);
    rule.pass_block = number(fields, 3, rule.pass_window);
  }
  return rules;
}

AdmissionTable::AdmissionTable(const foundation::IniStore& settings, Clock clock)
    : AdmissionTable(settings.get("allow_ip"), admission_rules_from(settings), std::move(clock)) {}

// An empty clock is replaced by the system time; passing one lets the caller control how windows
// and blocks expire. The bucket vector gets its full size here and is never resized in this file,
// which bucket_of relies on for its indexes.
AdmissionTable::AdmissionTable(std::optional<std::string> allow_list, std::vector<AdmissionRule> rules, Clock clock)
    : allow_list_(std::move(allow_list)),
      rules_(std::move(rules)),
      clock_(clock ? std::move(clock) : Clock(system_clock)),
      buckets_(kAdmissionBuckets) {
  // An empty list is treated as no list, so allowed() never hands an empty pattern to the matcher.
  if (allow_list_ && allow_list_->empty()) allow_list_.reset();
}

std::array<std::uint8_t, 5> AdmissionTable::address_bytes(std::string_view address) {
  std::array<std::uint8_t, 5> bytes{};
  std::size_t part = 0;
  std::size_t position = 0;
  // The comparison is <= so that a trailing dot still yields one last, empty piece, read as 0.
  while (part < bytes.size() && position <= address.size()) {
    std::size_t dot = address.find('.', position);
    std::string piece(address.substr(position, dot == std::string_view::npos ? std::string_view::npos : dot - position));
    bytes[part++] = static_cast<std::uint8_t>(std::atol(piece.c_str()) % 256);
    if (dot == std::string_view::npos) break;
    position = dot + 1;
  }
  return bytes;
}

int AdmissionTable::bucket_of(std::string_view address) {
  // IPv6 texts have no dotted numbers; the dotted formula would put every
  // one of them in bucket 0.
  if (address.find(':') != std::string_view::npos) {
    return static_cast<int>(std::hash<std::string_view>{}(address) % kAdmissionBuckets);
  }
  auto bytes = address_bytes(address);
  return (bytes[0] + 10 * bytes[1] + 100 * bytes[2]) % kAdmissionBuckets;
}

// Runs without lock_, as find_rule does: both read members that no function in this file changes
// after construction.
bool AdmissionTable::allowed(std::string_view address) const {
  return allow_list_ && foundation::pattern_list_match(*allow_list_, address);
}

const AdmissionRule* AdmissionTable::find_rule(std::string_view identifier) const {
  for (const AdmissionRule& rule : rules_) {
    if (foundation::equals_ignore_case(rule.identifier, identifier)) return &rule;
  }
  return nullptr;
}

// Records are told apart by their whole address text, not only the five
// dotted numbers: every IPv6 client would otherwise share one record and one
// client's block would refuse them all.
AddressRecord* AdmissionTable::find_record(std::string_view identifier, std::string_view address) {
  for (AddressRecord& record : buckets_[bucket_of(address)]) {
    // The identifier must match exactly here, although find_rule ignores case. A release therefore
    // has to pass the same spelling as the admission it undoes.
    if (record.identifier == identifier && foundation::equals_ignore_case(record.address, address)) return &record;
  }
  return nullptr;
}

// Does not look for an existing record, so callers call find_record first and hold lock_ across
// both steps; otherwise two threads could add the same address twice.
AddressRecord& AdmissionTable::add_record(std::string_view identifier, std::string_view address) {
  auto& bucket = buckets_[bucket_of(address)];
  bucket.push_back(AddressRecord{});
  AddressRecord& record = bucket.back();
  record.address = std::string(address);
  record.bytes = address_bytes(address);
  record.identifier = std::string(identifier);
  return record;
}

// Checks run in a fixed order: allow list, rule, running block, connection limit, then rate. The
// second flag of the result is true only on the paths that raised current_connections, the count
// release_connection lowers.
net::AdmissionLimits::Admission AdmissionTable::admit_connection(std::string_view identifier,
                                                                 std::string_view address) {
  if (allowed(address)) return {true, false};
  const AdmissionRule* rule = find_rule(identifier);
  if (rule == nullptr || (rule->max_connections <= 0 && rule->rate_count <= 0)) return {true, false};
  std::lock_guard guard(lock_);
  std::time_t now = clock_();
  // The log calls use %s, which needs a terminated string; a string_view does not promise one.
  std::string text(address);
  AddressRecord* record = find_record(identifier, address);
  // The first connection from an address needs no limit check, since an active limit is at least 1
  // and nothing has been counted yet.
  if (record == nullptr) {
    AddressRecord& fresh = add_record(identifier, address);
    fresh.current_connections = 1;
    fresh.accepted = 1;
    fresh.window_start = now;
    fresh.window_count = 1;
    return {true, true};
  }
  if (record->block_until != 0) {
    if (now >= record->block_until) {
      foundation::log_info("IP: '%s' UnBlocked : %d Rejected Attempts", text.c_str(), record->refused_while_blocked);
      // Only the block ends here. The window start and count stay as they were, so the rate check
      // below still judges this attempt against the old window unless that has run out too.
      record->block_until = 0;
      record->refused_while_blocked = 0;
    } else {
      // Every attempt while blocked is refused; only every tenth is logged,
      // so a flood does not flood the log.
      if (record->refused_while_blocked % 10 == 0) {
        foundation::log_info("IP: '%s' Refused : IP Blocked for %dsec (%d)", text.c_str(),
                             static_cast<int>(record->block_until - now), record->refused_while_blocked);
      }
      record->refused_while_blocked += 1;
      record->refused += 1;
      return {false, false};
    }
  }
  // Tested before the rate, so an attempt refused for too many open connections neither uses up
  // the rate window nor starts a block.
  if (rule->max_connections > 0 && record->current_connections >= rule->max_connections) {
    foundation::log_info("IP: '%s' Refused : Max IP Connections (%d)", text.c_str(), rule->max_connections);
    record->refused += 1;
    return {false, false};
  }
  if (rule->rate_count > 0) {
    if (now - record->window_start > rule->rate_window) {
      record->window_start = now;
      record->window_count = 0;
      record->refused_while_blocked = 0;
    }
    // With a rate of 5 in 10 seconds, five attempts are admitted and the sixth within the window
    // starts the block. That sixth one is added to refused but not to refused_while_blocked, which
    // counts only later attempts.
    if (record->window_count >= rule->rate_count) {
      foundation::log_info("IP: '%s' Refused : Hit Max IP Rate (%d in %dsec)", text.c_str(), rule->rate_count,
                           rule->rate_window);
      record->block_until = now + rule->rate_block;
      record->refused_while_blocked = 0;
      record->refused += 1;
      return {false, false};
    }
  }
  record->window_count += 1;
  record->current_connections += 1;
  record->accepted += 1;
  return {true, true};
}

void AdmissionTable::release_connection(std::string_view identifier, std::string_view address) {
  std::lock_guard guard(lock_);
  AddressRecord* record = find_record(identifier, address);
  // Connections admitted through the allow list or without a rule may have no record, so a missing
  // one is ignored, and the count never drops below zero.
  if (record != nullptr && record->current_connections > 0) record->current_connections -= 1;
}

// Returns whether the client may go on, not whether the password was right: a failure below the
// limit still returns true. It shares the address record with admit_connection but uses separate
// pass_ fields, so a password block and a connection block run independently.
bool AdmissionTable::check_password(std::string_view identifier, std::string_view address,
                                    net::PasswordOutcome outcome) {
  if (allowed(address)) return true;
  const AdmissionRule* rule = find_rule(identifier);
  if (rule == nullptr || rule->pass_count <= 0) return true;
  const bool failure = outcome == net::PasswordOutcome::kFailure;
  std::lock_guard guard(lock_);
  std::time_t now = clock_();
  std::string text(address);
  AddressRecord* record = find_record(identifier, address);
  if (record == nullptr) {
    AddressRecord& fresh = add_record(identifier, address);
    fresh.pass_window_start = now;
    // Only a real failed attempt counts; a successful bind must not bring a
    // client closer to being blocked.
    fresh.pass_window_count = failure ? 1 : 0;
    return true;
  }
  if (record->pass_block_until != 0) {
    if (now >= record->pass_block_until) {
      foundation::log_info("IP: '%s' PassCheck UnBlocked : %d Rejected Attempts", text.c_str(),
                           record->pass_refused_while_blocked);
      record->pass_block_until = 0;
      record->pass_refused_while_blocked = 0;
    } else {
      if (record->pass_refused_while_blocked % 10 == 0) {
        foundation::log_info("IP: '%s' PassCheck Refused : IP Blocked for %dsec (%d)", text.c_str(),
                             static_cast<int>(record->pass_block_until - now), record->pass_refused_while_blocked);
      }
      record->pass_refused_while_blocked += 1;
      return false;
    }
  }
  if (now - record->pass_window_start > rule->pass_window) {
    record->pass_window_start = now;
    record->pass_window_count = 0;
    record->pass_refused_while_blocked = 0;
  }
  // The limit is tested before this outcome is counted. With a limit of 3, three failures return
  // true, and the next call in the same window starts the block even if its password was correct.
  if (record->pass_window_count >= rule->pass_count) {
    foundation::log_info("IP: '%s' PassCheck Refused : Hit Max IP Rate (%d in %dsec)", text.c_str(),
                         rule->pass_count, rule->pass_window);
    record->pass_block_until = now + rule->pass_block;
    record->pass_refused_while_blocked = 0;
    return false;
  }
  // Successes leave the count unchanged and do not reset it; only an expired window does.
  if (failure) record->pass_window_count += 1;
  return true;
}

std::vector<AdmissionRule> AdmissionTable::rules() const { return rules_; }

// Returns copies made under the lock, so the caller can read them while other threads keep
// counting. They come in bucket order, not by time or address.
std::vector<AddressRecord> AdmissionTable::records() const {
  std::lock_guard guard(lock_);
  std::vector<AddressRecord> out;
  for (const auto& bucket : buckets_) out.insert(out.end(), bucket.begin(), bucket.end());
  return out;
}

}  // namespace kestrune::core
