// The "-crc_check" command: the checksum self-test, then the schema and data
// checksums of the store as the "ldap" module would load it, printed so an
// administrator can compare two servers line by line before replicating.
#pragma once

#include <cstdio>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::exchange {

// Prints to `out`; the store is loaded without background threads and
// released again. False when the store could not be loaded (the self-test and
// the failure banner are printed even then).
bool crc_check(foundation::IniStore& settings, std::FILE* out);

}  // namespace kestrune::exchange
