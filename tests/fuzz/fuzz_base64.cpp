// Base64 decoding of outside text (stored passwords, LDIF values, mirror
// salts): any input either fails or decodes to octets that encode back to the
// same sextets, and the password check over it never crashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base64.h"
#include "foundation/password_schemes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::foundation;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string octets;
  if (base64_decode(text, octets)) {
    std::string again;
    if (!base64_decode(base64_encode(octets), again) || again != octets) std::abort();
    char area[64];
    const long n = base64_decode(text, area, sizeof area);
    if (octets.size() <= sizeof area ? n != static_cast<long>(octets.size()) : n != -1) std::abort();
  }
  password_check("secret", "{SSHA}" + text);
  password_check("secret", "{crypt}" + text);
  std::string form;
  make_ssha("secret", text, form);
  return 0;
}
