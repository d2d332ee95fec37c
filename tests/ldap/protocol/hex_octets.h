// Hex forms of octet strings, so expected BER octets read as the bytes a
// protocol analyser shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/md5.h"

namespace kestrune::ldap::testing {

inline std::string hex(std::string_view text) {
  return foundation::hex_lower(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace kestrune::ldap::testing
