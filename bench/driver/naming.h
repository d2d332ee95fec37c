// Names of the benchmark directory's entries, derived from a person's index
// exactly as bench/gen_ldif.py writes them; the two must change together or
// every workload would ask for entries that do not exist.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

inline constexpr int kPeoplePerUnit = 1000;

inline std::string uid_of(long index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%06ld", index);
  return buf;
}

inline std::string unit_dn(long unit, const std::string& suffix) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ou=unit%03ld", unit);
  return std::string(buf) + ",ou=people," + suffix;
}

inline std::string person_dn(long index, const std::string& suffix) {
  return "uid=" + uid_of(index) + "," + unit_dn(index / kPeoplePerUnit, suffix);
}

inline std::string password_of(long index) { return "pw-" + uid_of(index); }

inline std::string mail_of(long index, const std::string& domain) { return uid_of(index) + "@" + domain; }

// The number written into every cn; unique as a substring below 1,000,000 people.
inline std::string cn_number(long index) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06ld", index);
  return buf;
}

// "dc=example,dc=com" -> "example.com", the domain of the generated mail values.
inline std::string domain_of(const std::string& suffix) {
  std::string out;
  size_t pos = 0;
  while (pos < suffix.size()) {
    size_t comma = suffix.find(',', pos);
    if (comma == std::string::npos) comma = suffix.size();
    std::string rdn = suffix.substr(pos, comma - pos);
    size_t eq = rdn.find('=');
    if (eq != std::string::npos) {
      if (!out.empty()) out += '.';
      out += rdn.substr(eq + 1);
    }
    pos = comma + 1;
  }
  return out;
}

}  // namespace bench
