// Octets from the kernel's cryptographic random source, for password salts
// and login tokens that an attacker must not be able to predict.
#pragma once

#include <cstddef>

namespace kestrune::platform {

// Fills `size` octets; false when the source cannot be read.
bool secure_random_fill(void* output, std::size_t size);

}  // namespace kestrune::platform
