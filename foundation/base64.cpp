// Base64 (RFC 4648). Decoding gathers sextets while skipping white space and
// accepts the fill only as the last one or two characters of the value.
#include "foundation/base64.h"

#include <cstdint>
#include <cstring>

namespace kestrune::foundation {

namespace {

// Converts between octets and base64 text through two internal routines, one for each direction.
// The public functions wrap them for strings and for caller-supplied areas, and add the size
// checks and the clean-up after a failure. Encoding needs its output sized beforehand, while
// decoding grows a string as it goes.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" as well, so decode_into has to handle the fill before it calls this.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Rounds up to whole groups of three: 4 octets give (4 + 2) / 3 * 4 = 8 characters, and 0 octets
// give 0.
std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes exactly encoded_size(size) characters and no terminating zero; `out` must have room for
// them.
void encode_into(const std::uint8_t* in, std::size_t size, char* out) {
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[o++] = kAlphabet[group >> 18];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = kAlphabet[(group >> 6) & 63];
    out[o++] = kAlphabet[group & 63];
  }
  // One octet left fills two characters, the second padded with four zero bits: "M" becomes
  // "TQ==".
  if (size - i == 1) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16;
    out[o++] = kAlphabet[group >> 18];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (size - i == 2) {
    // Two octets left fill three characters, the last padded with two zero bits: "Ma" becomes
    // "TWE=".
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[group >> 18];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = kAlphabet[(group >> 6) & 63];
    out[o++] = '=';
  }
}

// Decodes into `out` (grown as needed); false on any malformed input.
bool decode_into(std::string_view text, std::string& out) {
  out.clear();
  std::uint32_t group = 0;
  int sextets = 0;
  int fills = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_space(c)) continue;
    if (c == '=') {
      // A fill may only complete a group that already has two or three sextets.
      if (sextets + fills < 2) return false;
      ++fills;
      if (sextets + fills > 4) return false;
      continue;
    }
    const int value = sextet(c);
    // Nothing but white space and further fill may follow a "=", so two padded values joined
    // together, as in "TQ==TQ==", are refused.
    if (value < 0 || fills > 0) return false;
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++sextets == 4) {
      // The casts keep the low eight bits, so the three shifts pick the octets of the 24-bit group
      // from the top down.
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      sextets = 0;
    }
  }
  // Fill that is started must be complete: "TQ==" and "TQ" both decode, "TQ=" does not.
  if (fills > 0 && sextets + fills != 4) return false;
  // Missing fill is tolerated (some peers drop it); a lone sextet holds no octet.
  if (sextets == 1) return false;
  if (sextets == 2) {
    // Two sextets hold 12 bits, of which the upper eight are the octet: "TQ" gives 1232, and 1232
    // >> 4 is 77, "M".
    out.push_back(static_cast<char>(group >> 4));
  } else if (sextets == 3) {
    // Three sextets hold 18 bits, which are two octets and two padding bits.
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return true;
}

}  // namespace

std::string base64_encode(std::string_view octets) {
  std::string text(encoded_size(octets.size()), '\0');
  encode_into(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size(), text.data());
  return text;
}

bool base64_decode(std::string_view text, std::string& octets) {
  if (!decode_into(text, octets)) {
    // Drops the octets decoded before the bad character was met.
    octets.clear();
    return false;
  }
  return true;
}

long base64_encode(const void* octets, std::size_t size, char* output, std::size_t output_size) {
  const std::size_t needed = encoded_size(size);
  // Three octets need an area of 5: four characters and the zero. The returned length leaves the
  // zero out.
  if (output == nullptr || output_size < needed + 1) return -1;
  encode_into(static_cast<const std::uint8_t*>(octets), size, output);
  output[needed] = '\0';
  return static_cast<long>(needed);
}

long base64_decode(std::string_view text, void* output, std::size_t output_size) {
  std::string octets;
  // Decoding goes through a temporary string, so `output` is untouched when the text is bad or too
  // long. No terminating zero is added.
  if (!decode_into(text, octets) || octets.size() > output_size) return -1;
  if (!octets.empty()) std::memcpy(output, octets.data(), octets.size());
  return static_cast<long>(octets.size());
}

}  // namespace kestrune::foundation
