// The machine's name as mail reports and templates show it.
#pragma once

#include <string>

namespace kestrune::foundation {

// The host name, or "NONAME" when it cannot be read (at most 64 bytes).
// Cached after the first good read; read again while the cache is empty or
// holds "NONAME".
std::string computer_name();

}  // namespace kestrune::foundation
