// Base64 with the RFC 4648 alphabet and "=" fill. The decoder skips white
// space (stored values and LDIF fold lines) and refuses anything else outside
// the alphabet, so a damaged value fails instead of decoding to garbage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::foundation {

std::string base64_encode(std::string_view octets);
// False (and `octets` empty) on a character outside the alphabet, a fill
// character before the end, or a lone trailing character.
bool base64_decode(std::string_view text, std::string& octets);

// Into a caller's area: the length written, or -1 when the input is bad or
// the area too small (then nothing usable is written). The encoder also
// writes a terminating zero, which `output_size` must leave room for.
long base64_encode(const void* octets, std::size_t size, char* output, std::size_t output_size);
long base64_decode(std::string_view text, void* output, std::size_t output_size);

}  // namespace kestrune::foundation
